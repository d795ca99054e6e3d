/*
 * Runs DetectFileUsed and copies its two linked lists into strings and vectors, so that tests
 * never walk the DLL's memory themselves. ReadLists does the copying and collects every shape
 * fault as text instead of stopping at the first. DetectRun owns the two heads, calls ReadLists
 * once in its constructor and gives the lists back through Free; the copies stay usable after
 * that. DescribeProcesses prints a raw list directly, without those checks.
 */
#include "tests/support/detect_run.h"

#include <cstring>
#include <set>

#include "tests/support/corvane_module.h"

namespace corvane_test {
namespace {

constexpr int kLongestList = 100000;  // a walk that goes further has a loop

std::string Text(const char* field, size_t size, std::string* faults) {
  // The search stops at the field's size, so a text that fills its array is reported and still
  // copied without reading past it.
  const size_t length = strnlen(field, size);
  if (length == size) *faults += "a text without terminator; ";
  return std::string(field, length);
}

}  // namespace

ListsRead ReadLists(const USED_PROCESS& processHead, const PATH_NODE& folderHead) {
  ListsRead read;
  std::string& faults = read.faults;
  // An empty result is a head with pid 0 and both pointers null; it yields no processes and no
  // fault. A head with pid 0 but a file list is walked and reported as an empty record.
  if (processHead.dwProcessId != 0 || processHead.pNext != nullptr ||
      processHead.pFileList != nullptr) {
    std::set<DWORD> seen;
    int records = 0;
    for (const USED_PROCESS* p = &processHead; p != nullptr; p = p->pNext) {
      // The count is tested before the record is read, so a list of exactly 100000 records passes
      // and the next one ends the walk.
      if (++records > kLongestList) {
        faults += "the process list does not end; ";
        break;
      }
      if (p->dwProcessId == 0) faults += "an empty record in the list; ";
      if (!seen.insert(p->dwProcessId).second) {
        faults += "pid " + std::to_string(p->dwProcessId) + " twice; ";
      }
      ListsRead::Process process{
          p->dwProcessId, Text(p->szImageName, sizeof p->szImageName, &faults), {}};
      int nodes = 0;
      for (const PATH_NODE* n = p->pFileList; n != nullptr; n = n->pNext) {
        if (++nodes > kLongestList) {
          faults += "a file list does not end; ";
          break;
        }
        process.files.push_back(Text(n->szPath, sizeof n->szPath, &faults));
      }
      // Kept apart from the faults, so the caller decides whether a record without files is
      // acceptable; DetectRun turns it into a fault.
      if (process.files.empty()) read.withoutFiles.push_back(p->dwProcessId);
      read.processes.push_back(process);
    }
  }
  int nodes = 0;
  for (const PATH_NODE* n = &folderHead; n != nullptr; n = n->pNext) {
    if (++nodes > kLongestList) {
      faults += "the folder list does not end; ";
      break;
    }
    read.folders.push_back(Text(n->szPath, sizeof n->szPath, &faults));
  }
  if (read.folders.empty() || !read.folders.back().empty()) {
    faults += "the folder list does not end with an empty node; ";
  }
  return read;
}

DetectRun::DetectRun(const char* path) {
  // Filled with nonzero bytes, so that a head the call leaves untouched has pid 0x5A5A5A5A and
  // does not pass for an empty list.
  std::memset(&processHead_, 0x5A, sizeof processHead_);
  std::memset(&folderHead_, 0x5A, sizeof folderHead_);
  SetLastError(0xDEAD);
  result_ = Corvane().DetectFileUsed(path, &processHead_, &folderHead_);
  // Taken before ReadLists, whose allocations may change the thread's last error.
  error_ = GetLastError();
  read_ = ReadLists(processHead_, folderHead_);
  for (DWORD pid : read_.withoutFiles) {
    read_.faults += "pid " + std::to_string(pid) + " has no files; ";
  }
}

DetectRun::~DetectRun() { Free(); }

BOOL DetectRun::Free() {
  if (freed_) return TRUE;
  // Set before the call, so that the lists are handed back at most once, even if the call reports
  // failure.
  freed_ = true;
  return Corvane().FreeAllocBuff(&processHead_, &folderHead_);
}

const DetectRun::Process* DetectRun::Find(DWORD pid) const {
  for (const Process& p : read_.processes) {
    // Points into read_, so it is valid only as long as this DetectRun.
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

std::string DetectRun::Describe() const {
  if (read_.processes.empty()) return "(empty)";
  std::string text;
  for (const Process& p : read_.processes) {
    if (!text.empty()) text += "; ";
    text += std::to_string(p.pid) + " '" + p.image + "' [";
    for (size_t i = 0; i < p.files.size(); ++i) text += (i != 0 ? " | " : "") + p.files[i];
    text += "]";
  }
  return text;
}

std::string DescribeProcesses(const USED_PROCESS& head) {
  if (head.dwProcessId == 0 && head.pFileList == nullptr && head.pNext == nullptr &&
      head.szImageName[0] == '\0') {
    return "(empty)";
  }
  std::string text;
  int records = 0;
  // At most 64 records with 64 files each are shown; the rest is cut off without a mark, which
  // also ends a looping list.
  for (const USED_PROCESS* p = &head; p != nullptr && records < 64; p = p->pNext, ++records) {
    if (!text.empty()) text += "; ";
    text += std::to_string(p->dwProcessId) + " '" +
            std::string(p->szImageName, strnlen(p->szImageName, sizeof p->szImageName)) + "' [";
    int nodes = 0;
    for (const PATH_NODE* n = p->pFileList; n != nullptr && nodes < 64; n = n->pNext, ++nodes) {
      if (nodes != 0) text += " | ";
      text += std::string(n->szPath, strnlen(n->szPath, sizeof n->szPath));
    }
    text += "]";
  }
  return text;
}

}  // namespace corvane_test
