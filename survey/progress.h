// Progress and cancel of one survey, reported to the host's routine on the
// calling thread only.
#ifndef CORVANE_SURVEY_PROGRESS_H_
#define CORVANE_SURVEY_PROGRESS_H_

#include <windows.h>

#include "include/corvane.h"

namespace corvane {
namespace survey {

// Every phase adds its units of work before it starts and advances through
// them; the host sees one growing count (uDone never decreases, uTotal is at
// least 1 and covers the phases added so far). The routine is called after
// each further 1% and at most 100 ms apart while the run waits (Tick), never
// after the survey returns, and with no lock of the library held. Once the
// routine returned FALSE every call here returns false and the run unwinds.
// Not thread-safe: the calling thread alone uses it.
class Progress {
 public:
  // Put around each call of the host's routine (the run's thread token is
  // taken off for the host's code, for example). Both may be null.
  struct HostCallHooks {
    void (*before)(void* context);
    void (*after)(void* context);
    void* context;
  };

  // The milliseconds since some fixed start (GetTickCount64's, for a run).
  using Clock = ULONGLONG(WINAPI*)();

  Progress(CORVANE_PROGRESS_ROUTINE routine, PVOID context, Clock clock = &GetTickCount64);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void AddWork(ULONG units);
  // Marks `units` done; false once the host cancelled.
  bool Advance(ULONG units);
  // For waits: calls the routine when 100 ms went by since the last call.
  // False once the host cancelled.
  bool Tick();
  // How long a wait may last before the next Tick is due (0: due now), so
  // that waits end in time for it.
  DWORD NextTickIn() const;
  // The last call, with uDone == uTotal (unless cancelled).
  void Finish();
  bool cancelled() const { return cancelled_; }
  // Hooks for the calls from now on; null for none. The caller keeps them
  // alive while they are set.
  void SetHostCallHooks(const HostCallHooks* hooks) { hooks_ = hooks; }

 private:
  bool Call();

  CORVANE_PROGRESS_ROUTINE routine_;
  PVOID context_;
  ULONG total_ = 0;
  ULONG done_ = 0;
  ULONG lastPercent_ = 0;
  Clock clock_;
  ULONGLONG lastCall_ = 0;
  bool cancelled_ = false;
  const HostCallHooks* hooks_ = nullptr;
};

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_PROGRESS_H_
