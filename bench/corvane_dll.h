// The shipping Corvane.dll, loaded from the folder of the running program.
#ifndef CORVANE_BENCH_CORVANE_DLL_H_
#define CORVANE_BENCH_CORVANE_DLL_H_

#include <windows.h>

#include <cstddef>

#include "detect/corvane.h"

namespace corvane_bench {

struct CorvaneDll {
  HMODULE module;
  PFN_DETECTFILEUSED DetectFileUsed;
  PFN_FREEALLOCBUFF FreeAllocBuff;
};

// Loads the DLL on first use; exits the program when it cannot.
const CorvaneDll& Corvane();

// Files listed under `pid` in a process list.
size_t FilesOf(const USED_PROCESS& head, DWORD pid);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_CORVANE_DLL_H_
