// The shipping Corvane.dll, loaded from the folder of the running program.
#ifndef CORVANE_BENCH_CORVANE_DLL_H_
#define CORVANE_BENCH_CORVANE_DLL_H_

#include <windows.h>

#include <cstddef>

#include "detect/corvane.h"
#include "tests/support/corvane_module.h"

namespace corvane_bench {

// Loads the DLL on first use; ends the program when it cannot.
using corvane_test::Corvane;
using corvane_test::CorvaneDll;

// Files listed under `pid` in a process list.
size_t FilesOf(const USED_PROCESS& head, DWORD pid);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_CORVANE_DLL_H_
