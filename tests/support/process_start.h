// Starting a helper process in the tests.
#ifndef CORVANE_TESTS_SUPPORT_PROCESS_START_H_
#define CORVANE_TESTS_SUPPORT_PROCESS_START_H_

#include <windows.h>

namespace corvane_test {

// CreateProcessW(nullptr, command, nullptr, nullptr, inherit, flags, nullptr,
// nullptr, si, pi), started again when the platform failed to start it.
// Wine 8 now and then does (about 1 start in 2,000 here, loaded or not):
// CreateProcessW fails with ERROR_INTERNAL_ERROR when the new process died
// before its start-up was done, so none of its code ran. Up to three tries;
// the last error is that of the last one.
BOOL StartProcess(LPWSTR command, BOOL inherit, DWORD flags, STARTUPINFOW* si,
                  PROCESS_INFORMATION* pi);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_PROCESS_START_H_
