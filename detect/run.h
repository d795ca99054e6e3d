// The phases of a detection run, in the order DetectFileUsed calls them.
#ifndef CORVANE_DETECT_RUN_H_
#define CORVANE_DETECT_RUN_H_

#include <string>
#include <vector>

#include "detect/corvane.h"
#include "detect/drive_key.h"

namespace corvane {

// Writes the folders that lie on the key's drive into the list at
// `folderHead` (cleared by the caller), in the order of `folders`, each node
// followed by a new all-zero one, so that the list always ends with an empty
// node. A node is allocated before the path is written into its predecessor:
// when AllocRecord throws, the list still ends with an empty node.
void FillFolderList(const DriveKey& key, const std::vector<std::string>& folders,
                    PATH_NODE* folderHead);

// Enables the debug, take-ownership, security and audit privileges, in this
// order; false at the first that fails (the later ones are not tried).
// Privileges enabled stay enabled.
bool PassPrivilegeGate();

// Walks the system's handle snapshot and files every file handle of a
// process above id 4 whose path lies on the key's drive under that process in
// the list at `processHead` (cleared by the caller). Writes a progress line
// for every entry, the lines of each examined handle, then
// "DetectFileUsed Debug 3" and "DetectFileUsed OUT". Every process handle,
// duplicate and the snapshot are given back on every path, also when
// std::bad_alloc passes through from the record allocator.
void ScanHandles(const DriveKey& key, USED_PROCESS* processHead);

}  // namespace corvane

#endif  // CORVANE_DETECT_RUN_H_
