/*
 * Calls CreateProcessW in a loop that success or any error but ERROR_INTERNAL_ERROR ends at once,
 * so a missing program is tried only once.
 */
#include "tests/support/process_start.h"

namespace corvane_test {

BOOL StartProcess(LPWSTR command, BOOL inherit, DWORD flags, STARTUPINFOW* si,
                  PROCESS_INFORMATION* pi) {
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    started = CreateProcessW(nullptr, command, nullptr, nullptr, inherit, flags, nullptr, nullptr,
                             si, pi);
    if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  return started;
}

}  // namespace corvane_test
