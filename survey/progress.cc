/*
 * Counts work done against work announced and decides when the host's routine is called: on a
 * further whole percent, or when enough time has passed since the last call. Both ways go through
 * Call, which restarts the clock and latches a cancel, after which the routine is not called
 * again.
 */
#include "survey/progress.h"

namespace corvane {
namespace survey {

Progress::Progress(CORVANE_PROGRESS_ROUTINE routine, PVOID context, Clock clock)
    : routine_(routine), context_(context), clock_(clock), lastCall_(clock()) {}

void Progress::AddWork(ULONG units) {
  total_ = units > 0xFFFFFFFFu - total_ ? 0xFFFFFFFFu : total_ + units;
}

bool Progress::Call() {
  if (cancelled_) return false;
  lastCall_ = clock_();
  if (routine_ == nullptr) return true;
  const ULONG total = total_ == 0 ? 1 : total_;
  const ULONG done = done_ > total ? total : done_;
  if (hooks_ != nullptr && hooks_->before != nullptr) hooks_->before(hooks_->context);
  const BOOL more = routine_(done, total, context_);
  if (hooks_ != nullptr && hooks_->after != nullptr) hooks_->after(hooks_->context);
  if (!more) cancelled_ = true;
  return !cancelled_;
}

bool Progress::Advance(ULONG units) {
  if (cancelled_) return false;
  // Clamped to the total without letting the sum wrap.
  done_ = units > total_ - (done_ > total_ ? total_ : done_) ? total_ : done_ + units;
  const ULONG percent =
      total_ == 0 ? 100 : static_cast<ULONG>(static_cast<ULONGLONG>(done_) * 100 / total_);
  // Added work can lower the percentage: 50 of 100 is 50%, but of 200 only 25%. Until 102 are done
  // (51%), only Tick makes calls.
  if (percent > lastPercent_) {
    lastPercent_ = percent;
    return Call();
  }
  return Tick();
}

// Due a little before the promised 100 ms: a wait ends up to a timer tick
// late (about 1 ms under Wine, up to 15.6 ms on Windows).
constexpr ULONGLONG kTickDueMs = 80;

DWORD Progress::NextTickIn() const {
  const ULONGLONG since = clock_() - lastCall_;
  return since >= kTickDueMs ? 0 : static_cast<DWORD>(kTickDueMs - since);
}

bool Progress::Tick() {
  if (cancelled_) return false;
  if (clock_() - lastCall_ < kTickDueMs) return true;
  return Call();
}

void Progress::Finish() {
  if (cancelled_) return;
  done_ = total_;
  Call();
}

}  // namespace survey
}  // namespace corvane
