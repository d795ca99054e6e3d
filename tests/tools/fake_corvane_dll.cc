// A stand-in Corvane.dll for corvane.exe, built to bin/fake/Corvane.dll: it
// gives the lists and results that the environment asks for, so that the
// tool's handling of them can be checked exactly.
//   CORVANE_FAKE_MODE  "found" (fixed lists, TRUE), "privileges" (FALSE,
//                      ERROR_ACCESS_DENIED, as when the process token
//                      cannot be opened), "memory" (FALSE,
//                      ERROR_NOT_ENOUGH_MEMORY), "invalid" (FALSE,
//                      ERROR_INVALID_PARAMETER, heads untouched); "found"
//                      when unset
//   CORVANE_FAKE_LOG   a file that receives one line per call:
//                      "detect PATH PROCESS-HEAD FOLDER-HEAD",
//                      "free PROCESS-HEAD FOLDER-HEAD FREED-RECORDS"
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "detect/corvane.h"

namespace {

int g_records = 0;  // records handed out and not yet freed

std::string Env(const char* name) {
  char value[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? value : "";
}

void Log(const std::string& line) {
  const std::string path = Env("CORVANE_FAKE_LOG");
  if (path.empty()) return;
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

PATH_NODE* Node(const char* path) {
  auto* node = new PATH_NODE();
  ++g_records;
  std::strncpy(node->szPath, path, CORVANE_PATH_CHARS - 1);
  return node;
}

void Fill(USED_PROCESS* p, DWORD pid, const char* image, std::initializer_list<const char*> files) {
  p->dwProcessId = pid;
  std::strncpy(p->szImageName, image, CORVANE_PATH_CHARS - 1);
  PATH_NODE** tail = &p->pFileList;
  for (const char* file : files) {
    *tail = Node(file);
    tail = &(*tail)->pNext;
  }
}

USED_PROCESS* Append(USED_PROCESS* last) {
  last->pNext = new USED_PROCESS();
  ++g_records;
  return last->pNext;
}

}  // namespace

extern "C" BOOL WINAPI DetectFileUsed(LPCSTR path, USED_PROCESS* processHead,
                                      PATH_NODE* folderHead) {
  Log(std::string("detect ") + path + " " + Pointer(processHead) + " " + Pointer(folderHead));
  const std::string mode = Env("CORVANE_FAKE_MODE");
  // As the DLL does with a NULL argument: nothing written, nothing cleared.
  if (mode == "invalid") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(processHead, 0, sizeof *processHead);
  std::memset(folderHead, 0, sizeof *folderHead);
  // Folder windows: the head, an allocated node, the empty end node.
  std::strcpy(folderHead->szPath, "M:\\photos");
  folderHead->pNext = Node("m:\\Album");
  folderHead->pNext->pNext = Node("");
  if (mode == "privileges") {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Fill(processHead, 30, "zeta.exe", {"M:\\b.txt", "M:\\A.txt"});
  USED_PROCESS* p = Append(processHead);
  Fill(p, 20, "Alpha.exe", {"M:\\tab\there.txt", "M:\\quote\"d.txt", "M:\\caf\xe9.txt"});
  p = Append(p);
  Fill(p, GetCurrentProcessId(), "corvane.exe", {"M:\\trace.txt"});
  p = Append(p);
  Fill(p, 40, "", {"M:\\nameless.txt"});
  p = Append(p);
  Fill(p, 10, "alpha.exe", {"M:\\x.txt"});
  if (mode == "memory") {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI FreeAllocBuff(USED_PROCESS* processHead, PATH_NODE* folderHead) {
  int freed = 0;
  for (USED_PROCESS* p = processHead; p != nullptr;) {
    for (PATH_NODE* f = p->pFileList; f != nullptr;) {
      PATH_NODE* next = f->pNext;
      delete f;
      ++freed;
      f = next;
    }
    USED_PROCESS* next = p->pNext;
    p->pFileList = nullptr;
    if (p != processHead) delete p, ++freed;
    p = next;
  }
  if (processHead != nullptr) processHead->pNext = nullptr;
  for (PATH_NODE* f = folderHead; f != nullptr;) {
    PATH_NODE* next = f->pNext;
    if (f != folderHead) delete f, ++freed;
    f = next;
  }
  if (folderHead != nullptr) folderHead->pNext = nullptr;
  g_records -= freed;
  Log("free " + Pointer(processHead) + " " + Pointer(folderHead) + " " + std::to_string(freed) +
      " left " + std::to_string(g_records));
  return TRUE;
}

// The modern entry points are not scripted yet: every call fails.
extern "C" HRESULT WINAPI DetectFileUsedExW(LPCWSTR, const CORVANE_OPTIONS*,
                                            CORVANE_RESULT** ppResult) {
  if (ppResult != nullptr) *ppResult = nullptr;
  return E_NOTIMPL;
}

extern "C" void WINAPI FreeDetectResult(CORVANE_RESULT*) {}
