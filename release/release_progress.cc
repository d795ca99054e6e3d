/*
 * Maps surveys and waits onto one count for the host's routine. Each phase owns 1000 units from
 * phaseStart_ on; Relay and Tick add the share done within the phase and pass the sum to Call,
 * which keeps the count from falling, limits how often the routine runs and remembers a cancel.
 */
#include "release/release_progress.h"

namespace corvane {
namespace release {

ReleaseProgress::ReleaseProgress(CORVANE_PROGRESS_ROUTINE routine, PVOID context, ULONG phases)
    : routine_(routine), context_(context), total_((phases == 0 ? 1 : phases) * kUnits) {}

// The first call only marks the start. With three phases, successive calls give 0, 1000 and 2000,
// and further calls stay at 2000.
void ReleaseProgress::NextPhase() {
  if (started_) phaseStart_ += kUnits;
  started_ = true;
  if (phaseStart_ + kUnits > total_) phaseStart_ = total_ - kUnits;
}

CORVANE_OPTIONS ReleaseProgress::SurveyOptions(const CORVANE_OPTIONS* host) const {
  CORVANE_OPTIONS options = {};
  if (host != nullptr) {
    // Only the fields that the host's size covers; the rest keep their
    // defaults, as DetectFileUsedExW reads them.
    options.cbSize = host->cbSize;
    if (CORVANE_HAS_FIELD(host, dwFlags)) options.dwFlags = host->dwFlags;
    if (CORVANE_HAS_FIELD(host, dwQueryTimeoutMs))
      options.dwQueryTimeoutMs = host->dwQueryTimeoutMs;
  }
  options.cbSize = CORVANE_OPTIONS_V1_SIZE;
  options.pfnProgress = routine_ != nullptr ? &Relay : nullptr;
  // Relay changes this object through the context pointer, so it must outlive the survey that uses
  // these options.
  options.pvContext = const_cast<ReleaseProgress*>(this);
  return options;
}

BOOL CALLBACK ReleaseProgress::Relay(ULONG done, ULONG total, PVOID context) {
  auto* self = static_cast<ReleaseProgress*>(context);
  // 30 of 120 gives 250, so in the second phase the count becomes 1250. The product is taken in 64
  // bits because `done` times 1000 can exceed 32.
  const ULONG share =
      total == 0 ? 0 : static_cast<ULONG>(static_cast<ULONGLONG>(done) * kUnits / total);
  return self->Call(self->phaseStart_ + (share > kUnits ? kUnits : share), true) ? TRUE : FALSE;
}

bool ReleaseProgress::Tick(ULONG permille) {
  if (permille > kUnits) permille = kUnits;
  return Call(phaseStart_ + permille, false);
}

bool ReleaseProgress::Call(ULONG done, bool force) {
  if (cancelled_) return false;
  if (routine_ == nullptr) return true;
  if (done > done_) done_ = done;
  const ULONGLONG now = GetTickCount64();
  // Surveys force their calls through; ticks of a wait are dropped within 100 ms of the last call.
  if (!force && now - lastCall_ < 100) return true;
  lastCall_ = now;
  if (!routine_(done_, total_, context_)) cancelled_ = true;
  return !cancelled_;
}

void ReleaseProgress::Finish() {
  if (cancelled_ || routine_ == nullptr) return;
  done_ = total_;
  // The answer is ignored, as nothing is left to cancel.
  routine_(done_, total_, context_);
}

}  // namespace release
}  // namespace corvane
