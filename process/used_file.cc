/*
 * Groups file paths by process in singly linked lists, one record for a process id with its own
 * list of paths. AppendUsedFile gets the record first, then walks its paths and links a new node
 * at the end if none matches. Nothing here locks, so a list must not be changed by two threads at
 * once.
 */
#include "process/used_file.h"

#include <cstring>

#include "base/ansi_compare.h"
#include "base/record_alloc.h"
#include "process/image_name.h"

namespace corvane {
namespace {

PATH_NODE* NewPathNode(const char* path) {
  PATH_NODE* node = NewRecord<PATH_NODE>();
  if (node == nullptr) return nullptr;
  // Copies no terminator: the node must arrive zeroed, and the cap leaves its last byte alone.
  const std::size_t length = strnlen(path, sizeof node->szPath - 1);
  std::memcpy(node->szPath, path, length);
  return node;
}

USED_PROCESS* FindOrAddProcess(DWORD processId, USED_PROCESS* processHead) {
  USED_PROCESS* last = processHead;
  for (USED_PROCESS* record = processHead; record != nullptr; record = record->pNext) {
    if (record->dwProcessId == processId) return record;
    last = record;
  }
  USED_PROCESS* record = last;
  // An id of 0 marks the head as unused, so the first process fills it without an allocation.
  if (last->dwProcessId != 0) {
    record = NewRecord<USED_PROCESS>();
    if (record == nullptr) return nullptr;
    last->pNext = record;
  }
  record->dwProcessId = processId;
  char name[MAX_PATH];
  std::memset(name, 0, sizeof name);
  // The result is ignored: on failure the zeroed buffer files the process under an empty name.
  GetProcessImageName(processId, name);
  name[MAX_PATH - 1] = '\0';
  std::memcpy(record->szImageName, name, std::strlen(name) + 1);
  return record;
}

}  // namespace

BOOL AppendUsedFile(DWORD processId, USED_PROCESS* processHead, const char* filePath) {
  USED_PROCESS* record = FindOrAddProcess(processId, processHead);
  if (record == nullptr) return 0;
  if (record->pFileList == nullptr) {
    record->pFileList = NewPathNode(filePath);
    return record->pFileList != nullptr;
  }
  PATH_NODE* last = nullptr;
  for (PATH_NODE* node = record->pFileList; node != nullptr; node = node->pNext) {
    if (AnsiEqualNoCase(node->szPath, filePath)) return 1;
    last = node;
  }
  // The list has at least one node here, so last is set; a failed allocation stores null and the
  // list ends as before.
  last->pNext = NewPathNode(filePath);
  return last->pNext != nullptr;
}

}  // namespace corvane
