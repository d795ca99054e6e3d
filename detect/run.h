// The phases of a detection run, in the order DetectFileUsed calls them.
#ifndef CORVANE_DETECT_RUN_H_
#define CORVANE_DETECT_RUN_H_

#include "base/path_array.h"
#include "include/corvane.h"
#include "detect/drive_key.h"

namespace corvane {

// Writes the folders that lie on the key's drive into the list at
// `folderHead` (cleared by the caller), in the order of `folders`, each node
// followed by a new all-zero one, so that the list always ends with an empty
// node. A node is allocated before the path is written into its predecessor,
// so when an allocation fails the list still ends with an empty node; the
// result is then false.
bool FillFolderList(const DriveKey& key, const PathArray& folders, PATH_NODE* folderHead);

// Enables the debug, take-ownership, security and audit privileges, in this
// order; false at the first that fails (the later ones are not tried).
// Privileges enabled stay enabled.
bool PassPrivilegeGate();

// Walks the system's handle snapshot and files every file handle of a
// process above id 4 whose path lies on the key's drive under that process in
// the list at `processHead` (cleared by the caller). Writes a progress line
// for every entry, the lines of each examined handle, then
// "DetectFileUsed Debug 3" and "DetectFileUsed OUT", on every path. Returns
// ERROR_SUCCESS after a walk of the whole snapshot (an empty one included).
// Otherwise returns the Win32 error that stopped it: the file type number
// could not be learnt (GetFileObjectType's error; no scan snapshot is then
// taken), the scan's snapshot could not be taken (its status as a Win32
// error), or a record could not be allocated (ERROR_NOT_ENOUGH_MEMORY; the
// walk stops there and the lists are well formed). Every process handle,
// duplicate and the snapshot are given back on every path.
DWORD ScanHandles(const DriveKey& key, USED_PROCESS* processHead);

}  // namespace corvane

#endif  // CORVANE_DETECT_RUN_H_
