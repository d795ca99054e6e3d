// corvane: reports what keeps a drive busy.
#include <windows.h>

#include <cstdio>
#include <string>

#include "detect/corvane.h"

int main(int argc, char** argv) {
  const char* target = argc > 1 ? argv[1] : "C:";
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dll = self;
  dll = dll.substr(0, dll.find_last_of('\\') + 1) + "Corvane.dll";
  HMODULE module = LoadLibraryA(dll.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "corvane: cannot load %s (error %lu)\n", dll.c_str(), GetLastError());
    return 2;
  }
  auto detect = reinterpret_cast<PFN_DETECTFILEUSED>(
      reinterpret_cast<void*>(GetProcAddress(module, "DetectFileUsed")));
  auto release = reinterpret_cast<PFN_FREEALLOCBUFF>(
      reinterpret_cast<void*>(GetProcAddress(module, "FreeAllocBuff")));
  if (detect == nullptr || release == nullptr) {
    std::fprintf(stderr, "corvane: %s does not export DetectFileUsed and FreeAllocBuff\n",
                 dll.c_str());
    return 2;
  }
  USED_PROCESS processes = {};
  PATH_NODE folders = {};
  const BOOL ok = detect(target, &processes, &folders);
  if (processes.dwProcessId != 0) {
    for (const USED_PROCESS* p = &processes; p != nullptr; p = p->pNext) {
      std::printf("%lu %s\n", p->dwProcessId, p->szImageName);
      for (const PATH_NODE* f = p->pFileList; f != nullptr; f = f->pNext) {
        std::printf("    %s\n", f->szPath);
      }
    }
  }
  for (const PATH_NODE* f = &folders; f != nullptr && f->szPath[0] != '\0'; f = f->pNext) {
    std::printf("folder %s\n", f->szPath);
  }
  release(&processes, &folders);
  return ok ? 0 : 2;
}
