/*
 * Walks both result lists and frees the records linked behind the caller's heads; the heads
 * themselves are only unlinked, so a second call finds nothing left to free.
 */
#include <windows.h>

#include "base/record_alloc.h"
#include "include/corvane.h"

namespace corvane {
namespace {

void FreeFileList(PATH_NODE* node) noexcept {
  while (node != nullptr) {
    // The link is read first because the node is gone after FreeRecord.
    PATH_NODE* next = node->pNext;
    FreeRecord(node);
    node = next;
  }
}

}  // namespace
}  // namespace corvane

extern "C" BOOL WINAPI FreeAllocBuff(USED_PROCESS* processHead, PATH_NODE* folderHead) {
  OutputDebugStringA("FreeAllocBuff IN");
  if (processHead == nullptr && folderHead == nullptr) return TRUE;
  if (processHead != nullptr) {
    USED_PROCESS* record = processHead;
    while (record != nullptr) {
      // The head can hold a process too, so its file list is freed although the head itself is
      // kept.
      corvane::FreeFileList(record->pFileList);
      USED_PROCESS* next = record->pNext;
      record->pFileList = nullptr;
      if (record != processHead) corvane::FreeRecord(record);
      record = next;
    }
    processHead->pNext = nullptr;
  }
  if (folderHead != nullptr) {
    PATH_NODE* node = folderHead;
    while (node != nullptr) {
      PATH_NODE* next = node->pNext;
      if (node != folderHead) corvane::FreeRecord(node);
      node = next;
    }
    folderHead->pNext = nullptr;
  }
  OutputDebugStringA("FreeAllocBuff OUT");
  return TRUE;
}
