// AwaitJob, the wait for a worker's job on the calling thread: the host's
// routine is called while the job runs; once the host cancels, the job is
// asked to stop, the routine is called no more, and the wait lasts until the
// job has ended.
#include <windows.h>

#include "gtest/gtest.h"
#include "survey/progress.h"
#include "survey/worker.h"
#include "survey/worker_wait.h"

namespace corvane_test {
namespace {

using corvane::survey::AwaitJob;
using corvane::survey::Progress;
using corvane::survey::Worker;
using corvane::survey::WorkerGate;

// Every reading is 100 ms after the one before: a progress call is always due.
ULONGLONG g_now = 0;
ULONGLONG WINAPI RacingClock() { return g_now += 100; }

struct Calls {
  int count = 0;
  int cancelAt = -1;  // the call that answers FALSE
};

BOOL CALLBACK Count(ULONG, ULONG, PVOID context) {
  Calls* calls = static_cast<Calls*>(context);
  return ++calls->count == calls->cancelAt ? FALSE : TRUE;
}

struct Job {
  LONG queries;  // limit, then how many ran
  bool stopped;  // the gate refused a query
};

// Queries of 5 ms each, up to `queries` of them (0: until asked to stop).
void Query(WorkerGate* gate, void* area) {
  Job* job = static_cast<Job*>(area);
  const LONG limit = job->queries;
  job->queries = 0;
  while (limit == 0 || job->queries < limit) {
    if (!gate->EnterQuery()) {
      job->stopped = true;
      return;
    }
    Sleep(5);
    gate->LeaveQuery();
    ++job->queries;
  }
}

TEST(WorkerWait, CallsTheHostWhileTheJobRunsAndStopsItOnCancel) {
  struct Case {
    const char* name;
    LONG queries;  // 0: the job runs until it is stopped
    int cancelAt;
    bool cancelled;
  };
  const Case cases[] = {
      {"a job that ends by itself", 20, -1, false},
      {"a job stopped at the host's cancel", 0, 3, true},
  };
  for (const Case& c : cases) {
    Calls calls;
    calls.cancelAt = c.cancelAt;
    Progress progress(&Count, &calls, &RacingClock);
    Worker worker;
    ASSERT_EQ(worker.Start(sizeof(Job), 5000), S_OK) << c.name;
    Job* job = static_cast<Job*>(worker.area());
    job->queries = c.queries;
    worker.Post(&Query);
    bool cancelled = !c.cancelled;
    EXPECT_EQ(AwaitJob(&worker, &progress, &cancelled), Worker::kDone) << c.name;
    EXPECT_EQ(cancelled, c.cancelled) << c.name;
    job = static_cast<Job*>(worker.area());
    EXPECT_EQ(job->stopped, c.cancelled) << c.name;
    if (c.cancelled) {
      EXPECT_EQ(calls.count, c.cancelAt) << c.name << ": called after the cancel";
    } else {
      EXPECT_EQ(job->queries, c.queries) << c.name;
      EXPECT_GE(calls.count, 1) << c.name << ": the routine was not called during the wait";
    }
  }
}

}  // namespace
}  // namespace corvane_test
