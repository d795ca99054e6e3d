/*
 * Runs the helper process and steers it through two named events: the constructor returns once the
 * helper signals ready, exits or 120 s pass, and the destructor signals quit and waits for the
 * exit.
 */
#include "bench/holder.h"

#include <cstdio>

namespace corvane_bench {

Holder::Holder(const std::string& dir, unsigned count) : count_(count), dir_(dir) {
  static LONG counter = 0;
  char readyName[64], quitName[64];
  // The number keeps several holders of one process apart, and the process id keeps programs
  // apart: the second holder of process 1234 uses "corvane-bench-ready-1234-2".
  const LONG n = InterlockedIncrement(&counter);
  std::snprintf(readyName, sizeof readyName, "corvane-bench-ready-%lu-%ld", GetCurrentProcessId(),
                n);
  std::snprintf(quitName, sizeof quitName, "corvane-bench-quit-%lu-%ld", GetCurrentProcessId(), n);
  // Both events must exist before the helper starts, because it only opens them by name.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, readyName);
  quit_ = CreateEventA(nullptr, TRUE, FALSE, quitName);
  std::string command = "\"" + BesideExe("bench_holder.exe") + "\" " + readyName + " " + quitName +
                        " \"" + dir + "\" " + std::to_string(count);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    HANDLE waits[2] = {ready, process_};
    // Waiting on the process as well ends the wait early when the helper exits without signalling;
    // that yields index 1, so ready_ stays false.
    ready_ = WaitForMultipleObjects(2, waits, FALSE, 120000) == WAIT_OBJECT_0;
  }
  CloseHandle(ready);
}

Holder::~Holder() {
  SetEvent(quit_);
  if (process_ != nullptr) {
    WaitForSingleObject(process_, 120000);
    CloseHandle(process_);
  }
  CloseHandle(quit_);
}

}  // namespace corvane_bench
