// The shipping Corvane.dll, loaded once per test process from the folder of
// the test executable and kept loaded until the process ends.
#ifndef CORVANE_TESTS_SUPPORT_CORVANE_MODULE_H_
#define CORVANE_TESTS_SUPPORT_CORVANE_MODULE_H_

#include <windows.h>

#include <string>

#include "include/corvane.h"

namespace corvane_test {

struct CorvaneDll {
  HMODULE module;
  PFN_DETECTFILEUSED DetectFileUsed;
  PFN_FREEALLOCBUFF FreeAllocBuff;
  PFN_DETECTFILEUSEDEXW DetectFileUsedExW;
  PFN_FREEDETECTRESULT FreeDetectResult;
  PFN_RELEASEFILEUSERSW ReleaseFileUsersW;
  PFN_FREERELEASERESULT FreeReleaseResult;
};

// Loads the DLL on first use; aborts the test process when it cannot.
const CorvaneDll& Corvane();

// Full path of a file next to the test executable.
std::string BesideExe(const char* name);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_CORVANE_MODULE_H_
