// No hard-error boxes on a thread for a scope.
//
// A query of a name on removable media that has been pulled (or a drive
// without a medium) can raise the system's "no disk" box, and the thread that
// asked blocks in it until someone answers. With SEM_FAILCRITICALERRORS in
// its thread error mode the call fails at once with the error instead
// (SetThreadErrorMode, Windows 7 and later; the thread's mode only, never the
// process's, so other threads of the host keep theirs).
#ifndef CORVANE_BASE_THREAD_ERROR_MODE_H_
#define CORVANE_BASE_THREAD_ERROR_MODE_H_

#include <windows.h>

namespace corvane {

// Adds SEM_FAILCRITICALERRORS to the calling thread's error mode for its
// lifetime and puts the previous mode back at its end. Keeps the last error.
class NoCriticalErrorBoxes {
 public:
  NoCriticalErrorBoxes() noexcept {
    const DWORD error = GetLastError();
    const DWORD mode = GetThreadErrorMode();
    set_ = SetThreadErrorMode(mode | SEM_FAILCRITICALERRORS, &previous_) != FALSE;
    SetLastError(error);
  }
  NoCriticalErrorBoxes(const NoCriticalErrorBoxes&) = delete;
  NoCriticalErrorBoxes& operator=(const NoCriticalErrorBoxes&) = delete;
  ~NoCriticalErrorBoxes() {
    if (!set_) return;
    const DWORD error = GetLastError();
    SetThreadErrorMode(previous_, nullptr);
    SetLastError(error);
  }

 private:
  DWORD previous_ = 0;
  bool set_ = false;
};

}  // namespace corvane

#endif  // CORVANE_BASE_THREAD_ERROR_MODE_H_
