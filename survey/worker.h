// One long-lived, watched worker thread per survey run, fed job after job.
//
// Some system queries can block for ever: on Windows the name query of a
// synchronous pipe with a pending read waits for that read, and so does any
// further request on the same file object. Such queries run on the worker;
// the caller stays the watchdog and ends the worker only while it is inside
// one of them.
//
// TerminateThread ends a thread wherever it is, and a thread ended inside the
// heap, the loader or any other user-mode lock leaves that lock held for ever.
// A thread waiting inside a system call holds no user-mode lock. So a job
// brackets every query that may hang with WorkerGate::EnterQuery, naming the
// system-call stub it calls, and LeaveQuery, does nothing else that might
// take a lock (no heap, no loader, no debugger output, no formatting), and
// the worker and its caller agree on its whereabouts through one state word:
//
//   kIdle --Post--> kBusy --EnterQuery--> kInQuery --LeaveQuery--> kBusy
//     ^               |                     |caller                  |
//     +---job done----+                     v                        |caller
//                                       kTerminating             kAbandoned
//
// The high bits of the word count the queries, so that the caller terminates
// exactly the query that it saw start more than a time-out ago, never the
// next one.
//
// - A query that outlives the time-out: the caller moves the word from
//   kInQuery to kTerminating and stops the thread to look where it is
//   (survey/forced_end.h). Waiting in the kernel inside the stub it entered,
//   it is terminated and waited for; the job's area and cursor then belong
//   to the caller, which reads what the job answered before the hung query
//   and starts a new thread on the same state (Restart). Anywhere else (a
//   hook's code, the WoW64 layer, a wait that cannot be suspended; and
//   always in the 32-bit DLL) it is given up where it is: the word goes to
//   kAbandoned, and the thread leaves by itself, from LeaveQuery, once its
//   query returns. A worker that finished its query just as the caller moved
//   in sees the word changed in LeaveQuery and waits there, in a system
//   call, for the caller's decision.
// - Any other worker that must be left (the run ends while a job is running
//   outside a query, a thread that will not start): the caller moves the
//   word to kAbandoned and lets go; the worker stops at its next gate or at
//   the end of its job and frees the shared state itself.
// - The module: the caller takes a module reference before CreateThread, and
//   the worker always leaves through FreeLibraryAndExitThread with it. Only
//   for a worker it terminated does the caller release that reference, once
//   the thread has signalled. Unloading the DLL right after a run is safe.
//   A terminated thread that does not signal within kExitWaitMs (a wait in a
//   driver that holds off termination) keeps the state and its reference
//   until it has gone; the run goes on with a new Worker.
// - Lost workers (given up in a query, or terminated without signalling)
//   are kept on one list of the process, which frees what each held once its
//   thread has ended. While kMaxLostWorkers of them still run, no worker
//   starts (kWorkersExhausted): a dead network share or a wedged driver
//   costs a few threads, never one per handle.
//
// - The parked worker: a thread costs about a millisecond to start and join
//   under Wine, and as much as a small scan. So a worker that ends idle is
//   parked for the process's next run instead of leaving, unless another is
//   parked already (one slot, taken with an interlocked exchange). It first
//   lets go of its state, which the caller frees before the run returns:
//   parked, it holds only its stack and its module reference, and waits
//   alertable. Start and Restart take it (OpenThread, then QueueUserAPC
//   with the new state) rather than start a thread. Nobody taking it for
//   kParkedMs (2 s), it leaves through FreeLibraryAndExitThread: the module
//   stays mapped that long after the last run.
//
// Nothing else is global: every run has its own worker, so runs overlap
// freely and a run nested in a progress callback has its own.
#ifndef CORVANE_SURVEY_WORKER_H_
#define CORVANE_SURVEY_WORKER_H_

#include <windows.h>

#include <cstddef>

#include "base/unique_resource.h"

namespace corvane {
namespace survey {

struct WorkerShared;

// Lost workers that may still run in this process before no new one starts.
constexpr std::size_t kMaxLostWorkers = 8;
// Start and Restart while kMaxLostWorkers lost workers still run: the run
// asks no further queries and counts what is left as unresolved.
constexpr HRESULT kWorkersExhausted = HRESULT_FROM_WIN32(ERROR_MAX_THRDS_REACHED);

// What a job sees of its worker. Only for use on the worker thread.
class WorkerGate {
 public:
  explicit WorkerGate(WorkerShared* shared) : shared_(shared) {}
  // Before a query that may hang; `entry` is the system-call stub about to
  // be called (null: unknown, so the worker is never terminated in it, only
  // given up). False when the caller asked the job to stop or gave the
  // worker up: the job then returns at once without the query.
  bool EnterQuery(const void* entry = nullptr);
  // After the query. Does not return when the caller is terminating the
  // thread or gave it up while the query ran (the thread then leaves).
  void LeaveQuery();

 private:
  WorkerShared* shared_;
};

// A job: runs on the worker over the job area, which the caller filled
// before Post. It records in the area how far it got, so that after a forced
// end the caller knows which query hung. It must not allocate, format, load
// or write debugger lines.
using WorkerRoutine = void (*)(WorkerGate* gate, void* area);

class Worker {
 public:
  enum WaitResult {
    kDone,        // the job returned; the area is the caller's
    kRunning,     // still running after the wait
    kTerminated,  // a query outlived the time-out and the worker was ended;
                  // the area is the caller's (the job's cursor names the hung
                  // query); Restart before the next Post
    kLost,        // as kTerminated, but the thread was given up where it
                  // was, or did not signal its end (it keeps the old state
                  // until it has gone): the area may be read, and Restart
                  // moves a copy of it to new state
  };

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Ends the worker: an idle one is parked, or leaves at once (waited for)
  // when another is parked; a busy one is given up.
  ~Worker();

  // Allocates the shared state with a job area of `areaBytes` (zero-filled,
  // 16-byte aligned) and starts the thread. `queryTimeoutMs` bounds each
  // query. Returns S_OK, E_OUTOFMEMORY (also when the system lacked the
  // memory for the thread or its events), kWorkersExhausted, or the HRESULT
  // of another error. Takes the parked worker, if any, for the thread.
  HRESULT Start(SIZE_T areaBytes, DWORD queryTimeoutMs);
  // After kTerminated: a new thread on the same state. After kLost: new
  // state holding a copy of the area, and a new thread. Returns as Start;
  // after kWorkersExhausted the area may still be read.
  HRESULT Restart();

  // The job area: the caller's while the worker is idle (before Post, after
  // kDone, kTerminated or kLost).
  void* area() const;

  // Whether a thread runs and waits for a job, with a job area of at least
  // `areaBytes` and queries bounded by `queryTimeoutMs`: a later phase of a
  // run then posts its jobs to this worker instead of starting a thread.
  bool Ready(SIZE_T areaBytes, DWORD queryTimeoutMs) const;

  // Hands the area's job to the worker.
  void Post(WorkerRoutine routine);
  // Waits at most `ms` for the job, ending the worker when a query has run
  // for longer than the time-out (the wait is cut short at its deadline).
  WaitResult Wait(DWORD ms);
  // Asks the running job to stop at its next query; Wait then sees it end.
  void RequestStop();

  // Wait over several workers, each with a job posted: waits at most `ms`
  // (cut short at the deadline of the earliest query now running) for any
  // of them, and gives the index of one whose job is no longer running with
  // its result in `*result`, as Wait would have given it; `count` when all
  // still run. At most MAXIMUM_WAIT_OBJECTS workers.
  static std::size_t WaitAny(Worker* const* workers, std::size_t count, DWORD ms,
                             WaitResult* result);

 private:
  HRESULT Allocate(SIZE_T areaBytes, DWORD queryTimeoutMs);
  HRESULT StartThread();
  // Hands the state to the parked worker of the process, if there is one.
  bool AdoptParked();
  // Parks the idle worker for the process's next run, unless another is
  // parked; the state is freed once the worker has let go of it.
  bool Park();
  void Release();

  WorkerShared* shared_ = nullptr;
  UniqueHandle thread_;
  DWORD threadId_ = 0;
  SIZE_T areaBytes_ = 0;
  bool lost_ = false;  // shared_ is kept by a thread that did not end
};

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_WORKER_H_
