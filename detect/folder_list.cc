#include <cstring>

#include "base/record_alloc.h"
#include "detect/run.h"

namespace corvane {

void FillFolderList(const DriveKey& key, const std::vector<std::string>& folders,
                    PATH_NODE* folderHead) {
  PATH_NODE* current = folderHead;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& folder = folders[i];
    if (folder.size() < 3 || !IsOnDrive(key, folder.c_str())) continue;
    PATH_NODE* next = NewRecord<PATH_NODE>();
    const std::size_t length = strnlen(folder.c_str(), sizeof current->szPath - 1);
    std::memcpy(current->szPath, folder.c_str(), length);
    current->szPath[length] = '\0';
    current->pNext = next;
    current = next;
  }
}

}  // namespace corvane
