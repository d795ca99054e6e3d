/*
 * Loads Corvane.dll from the test executable's folder and resolves its six exports into one table
 * that the whole process shares. BesideExe builds the path, and Corvane keeps the table in a
 * function-local static, so threads that race on the first call wait for a single load. A missing
 * DLL or export aborts the process, which is why callers can use the function pointers without
 * null checks.
 */
#include "tests/support/corvane_module.h"

#include <cstdio>
#include <cstdlib>

namespace corvane_test {

std::string BesideExe(const char* name) {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path = self;
  // The + 1 keeps the backslash: C:\t\a.exe with x.dll gives C:\t\x.dll. Without a backslash npos
  // + 1 wraps to 0, which leaves the name alone.
  return path.substr(0, path.find_last_of('\\') + 1) + name;
}

const CorvaneDll& Corvane() {
  static const CorvaneDll kDll = [] {
    const std::string path = BesideExe("Corvane.dll");
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
      std::fprintf(stderr, "cannot load %s (error %lu)\n", path.c_str(), GetLastError());
      std::abort();
    }
    CorvaneDll loaded = {
        module,
        reinterpret_cast<PFN_DETECTFILEUSED>(
            reinterpret_cast<void*>(GetProcAddress(module, "DetectFileUsed"))),
        reinterpret_cast<PFN_FREEALLOCBUFF>(
            reinterpret_cast<void*>(GetProcAddress(module, "FreeAllocBuff"))),
        reinterpret_cast<PFN_DETECTFILEUSEDEXW>(
            reinterpret_cast<void*>(GetProcAddress(module, "DetectFileUsedExW"))),
        reinterpret_cast<PFN_FREEDETECTRESULT>(
            reinterpret_cast<void*>(GetProcAddress(module, "FreeDetectResult"))),
        reinterpret_cast<PFN_RELEASEFILEUSERSW>(
            reinterpret_cast<void*>(GetProcAddress(module, "ReleaseFileUsersW"))),
        reinterpret_cast<PFN_FREERELEASERESULT>(
            reinterpret_cast<void*>(GetProcAddress(module, "FreeReleaseResult"))),
    };
    if (loaded.DetectFileUsed == nullptr || loaded.FreeAllocBuff == nullptr ||
        loaded.DetectFileUsedExW == nullptr || loaded.FreeDetectResult == nullptr ||
        loaded.ReleaseFileUsersW == nullptr || loaded.FreeReleaseResult == nullptr) {
      std::fprintf(stderr, "%s lacks its exports\n", path.c_str());
      std::abort();
    }
    return loaded;
  }();
  return kDll;
}

}  // namespace corvane_test
