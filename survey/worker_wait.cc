/*
 * Waits in short slices, so one thread both watches the worker and serves the host's progress
 * routine.
 */
#include "survey/worker_wait.h"

namespace corvane {
namespace survey {

Worker::WaitResult AwaitJob(Worker* worker, Progress* progress, bool* cancelled) {
  constexpr DWORD kSliceMs = 50;
  *cancelled = false;
  Worker::WaitResult result = Worker::kRunning;
  while (result == Worker::kRunning) {
    const DWORD due = progress->NextTickIn();
    result = worker->Wait(due < kSliceMs ? due : kSliceMs);
    // After a cancel the short-circuit skips Tick, so RequestStop runs once.
    if (!*cancelled && !progress->Tick()) {
      *cancelled = true;
      worker->RequestStop();
    }
  }
  return result;
}

}  // namespace survey
}  // namespace corvane
