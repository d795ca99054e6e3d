// Progress and cancel over a whole release call: its surveys and its waits
// report to the host's routine as one growing count.
#ifndef CORVANE_RELEASE_RELEASE_PROGRESS_H_
#define CORVANE_RELEASE_RELEASE_PROGRESS_H_

#include <windows.h>

#include "include/corvane.h"

namespace corvane {
namespace release {

// The call is cut into phases of kUnits each (the first survey, each step
// with its wait, the last survey); a survey's own progress is mapped into
// its phase, a wait's elapsed time into the rest of it. uDone never
// decreases. Not thread-safe: the calling thread alone uses it.
class ReleaseProgress {
 public:
  static constexpr ULONG kUnits = 1000;

  ReleaseProgress(CORVANE_PROGRESS_ROUTINE routine, PVOID context, ULONG phases);

  // Enters the next phase.
  void NextPhase();
  // Options for a survey of this phase, its routine relaying to the host's.
  CORVANE_OPTIONS SurveyOptions(const CORVANE_OPTIONS* host) const;
  // During a wait: `fraction` of the phase (0 to 1000) done; calls the
  // routine when 100 ms went by. False once the host cancelled.
  bool Tick(ULONG permille);
  bool cancelled() const { return cancelled_; }
  // The last call, with uDone == uTotal (unless cancelled).
  void Finish();

 private:
  static BOOL CALLBACK Relay(ULONG done, ULONG total, PVOID context);
  bool Call(ULONG done, bool force);

  CORVANE_PROGRESS_ROUTINE routine_;
  PVOID context_;
  ULONG total_;
  ULONG phaseStart_ = 0;
  ULONG done_ = 0;
  bool started_ = false;
  ULONGLONG lastCall_ = 0;
  bool cancelled_ = false;
};

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_RELEASE_PROGRESS_H_
