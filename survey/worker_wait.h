// Waiting for a worker's job on the calling thread while the host's progress
// routine keeps being called on time.
#ifndef CORVANE_SURVEY_WORKER_WAIT_H_
#define CORVANE_SURVEY_WORKER_WAIT_H_

#include <windows.h>

#include "survey/progress.h"
#include "survey/worker.h"

namespace corvane {
namespace survey {

// Waits for the job posted to `worker` to end: in slices of at most 50 ms,
// each cut short when the next progress call is due, with progress->Tick()
// after each slice, also the last (after a forced end too: hung queries in a
// row must not hold the host's routine back for longer than its 100 ms).
// Once the host cancels, asks the job to stop, ticks no more and still waits
// for it to end, which the worker's time-out bounds. Returns the worker's
// result, never kRunning. Sets `*cancelled` to whether the host cancelled
// during the wait.
Worker::WaitResult AwaitJob(Worker* worker, Progress* progress, bool* cancelled);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_WORKER_WAIT_H_
