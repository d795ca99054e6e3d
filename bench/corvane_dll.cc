#include "bench/corvane_dll.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/holder.h"

namespace corvane_bench {

const CorvaneDll& Corvane() {
  static const CorvaneDll dll = [] {
    const std::string path = BesideExe("Corvane.dll");
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
      std::fprintf(stderr, "cannot load %s (error %lu)\n", path.c_str(), GetLastError());
      std::exit(2);
    }
    CorvaneDll loaded = {
        module,
        reinterpret_cast<PFN_DETECTFILEUSED>(
            reinterpret_cast<void*>(GetProcAddress(module, "DetectFileUsed"))),
        reinterpret_cast<PFN_FREEALLOCBUFF>(
            reinterpret_cast<void*>(GetProcAddress(module, "FreeAllocBuff"))),
    };
    if (loaded.DetectFileUsed == nullptr || loaded.FreeAllocBuff == nullptr) {
      std::fprintf(stderr, "%s lacks its exports\n", path.c_str());
      std::exit(2);
    }
    return loaded;
  }();
  return dll;
}

size_t FilesOf(const USED_PROCESS& head, DWORD pid) {
  if (head.dwProcessId == 0) return 0;
  for (const USED_PROCESS* p = &head; p != nullptr; p = p->pNext) {
    if (p->dwProcessId != pid) continue;
    size_t n = 0;
    for (const PATH_NODE* f = p->pFileList; f != nullptr; f = f->pNext) ++n;
    return n;
  }
  return 0;
}

}  // namespace corvane_bench
