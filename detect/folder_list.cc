/*
 * Copies the folders on the run's drive into a linked list that starts in the caller's head node.
 */
#include <cstring>

#include "base/record_alloc.h"
#include "detect/run.h"

namespace corvane {

bool FillFolderList(const DriveKey& key, const PathArray& folders, PATH_NODE* folderHead) {
  PATH_NODE* current = folderHead;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const char* folder = folders.at(i);
    if (!IsOnDrive(key, folder)) continue;
    // Allocating the following node before filling the current one keeps a spare node at the end:
    // two matches give three nodes.
    PATH_NODE* next = NewRecord<PATH_NODE>();
    if (next == nullptr) return false;
    const std::size_t length = strnlen(folder, sizeof current->szPath - 1);
    std::memcpy(current->szPath, folder, length);
    current->szPath[length] = '\0';
    current->pNext = next;
    current = next;
  }
  return true;
}

}  // namespace corvane
