#include "survey/worker.h"

#include <cstring>
#include <utility>

#include "base/module_thread.h"
#include "base/stopwatch.h"
#include "base/thread_error_mode.h"
#include "survey/forced_end.h"

namespace corvane {
namespace survey {

namespace {

enum Phase : ULONG {
  kIdle,
  kBusy,
  kInQuery,
  kTerminating,
  kAbandoned,
  kParking,   // the caller asked an idle worker to wait for the next run
  kParked,    // the worker let go of the state: the caller frees it
  kUnparked,  // the caller stopped waiting: the worker frees its share itself
};

// A terminated thread is given this long to signal its end.
constexpr DWORD kExitWaitMs = 50;
// An idle worker asked to leave is waited for this long (it only frees and
// exits); one that has not left by then leaves on its own.
constexpr DWORD kIdleExitWaitMs = 5000;
// The worker runs no deep code: a small stack, so that the stack a forced
// end leaves behind on Windows stays small.
constexpr SIZE_T kStackReserve = 64 * 1024;
// A parked worker waits this long for the next run of the process, and
// leaves if none comes.
constexpr DWORD kParkedMs = 2000;
// A parked worker that a run took waits this long for that run's state (the
// run queues it right away; only a run that could not reach the thread
// never does).
constexpr DWORD kAdoptWaitMs = 5000;
// A thread of the process that sits parked, or 0. Thread ids are never 0.
volatile LONG g_parkedThread = 0;

ULONG PhaseOf(LONG state) { return static_cast<ULONG>(state) & 0xF; }
ULONG CountOf(LONG state) { return static_cast<ULONG>(state) >> 4; }
LONG MakeState(ULONG count, ULONG phase) {
  return static_cast<LONG>(((count & 0x0FFFFFFFu) << 4) | phase);
}

}  // namespace

// The state a caller and its worker share. Freed by whichever of them lets go
// last (refs); a worker lost in termination keeps its reference for ever.
struct WorkerShared {
  volatile LONG state;  // MakeState(queries, phase)
  volatile LONG stop;   // the caller asks the job to stop
  volatile LONG refs;   // the caller's and the running thread's
  // CounterNow() at the current query's start. Read only between two reads
  // of `state` that agree (a new query writes it before it changes `state`),
  // so that a read torn by a 32-bit build is never used.
  volatile LONGLONG queryStart;
  const void* volatile queryEntry;  // the stub the current query entered (or null)
  WorkerRoutine routine;
  HANDLE wake;  // auto-reset: a job was posted, or the worker is to leave
  HANDLE done;  // auto-reset: the job returned
  HMODULE pin;  // the running thread's module reference
  HANDLE heap;
  DWORD timeoutMs;
  void* area;
};

namespace {

void FreeShared(WorkerShared* shared) {
  LastErrorKeeper keep;
  if (shared->wake != nullptr) CloseHandle(shared->wake);
  if (shared->done != nullptr) CloseHandle(shared->done);
  HeapFree(shared->heap, 0, shared);
}

void ReleaseShared(WorkerShared* shared) {
  if (InterlockedDecrement(&shared->refs) == 0) FreeShared(shared);
}

// The workers of this process that were let go while they still ran. Each
// keeps a thread, its stack and its state until it has ended, so no new
// worker starts while kMaxLostWorkers of them are alive:
// - given up inside a query: counted in g_givenUpAlive, they leave by
//   themselves once the query returns (LeaveGivenUp), freeing their own;
// - terminated without signalling their end: kept on g_lost, which releases
//   the thread's claim on its state and its module reference once the thread
//   has gone (reaped when a worker starts).
struct LostWorker {
  HANDLE thread;
  WorkerShared* shared;  // the terminated thread's claim on its state
  HMODULE pin;           // and its module reference
};
constexpr std::size_t kLostSlots = 2 * kMaxLostWorkers;
SRWLOCK g_lostLock = SRWLOCK_INIT;
LostWorker g_lost[kLostSlots];
std::size_t g_lostCount = 0;
volatile LONG g_givenUpAlive = 0;

// Frees what the terminated lost workers that have gone held. Returns how
// many lost workers of either kind still run.
std::size_t ReapLostWorkers() {
  LostWorker ended[kLostSlots];
  std::size_t endedCount = 0;
  AcquireSRWLockExclusive(&g_lostLock);
  for (std::size_t i = 0; i < g_lostCount;) {
    if (WaitForSingleObject(g_lost[i].thread, 0) == WAIT_OBJECT_0) {
      ended[endedCount++] = g_lost[i];
      g_lost[i] = g_lost[--g_lostCount];
    } else {
      ++i;
    }
  }
  const std::size_t alive = g_lostCount + static_cast<std::size_t>(g_givenUpAlive);
  ReleaseSRWLockExclusive(&g_lostLock);
  LastErrorKeeper keep;
  for (std::size_t i = 0; i < endedCount; ++i) {
    CloseHandle(ended[i].thread);
    if (ended[i].shared != nullptr) ReleaseShared(ended[i].shared);
    if (ended[i].pin != nullptr) FreeLibrary(ended[i].pin);
  }
  return alive;
}

// Takes over a terminated thread that has not gone, with its claims. With
// every slot taken (overlapping runs past the bound), the claims stay for
// good and only the handle is closed.
void KeepLostWorker(HANDLE thread, WorkerShared* shared, HMODULE pin) {
  AcquireSRWLockExclusive(&g_lostLock);
  const bool kept = g_lostCount < kLostSlots;
  if (kept) g_lost[g_lostCount++] = {thread, shared, pin};
  ReleaseSRWLockExclusive(&g_lostLock);
  if (!kept) {
    LastErrorKeeper keep;
    CloseHandle(thread);
  }
}

// Leaves the thread from inside a job: given up in a query, it frees its
// share of the state and its module reference itself.
[[noreturn]] void LeaveGivenUp(WorkerShared* shared) {
  const HMODULE pin = shared->pin;
  ReleaseShared(shared);
  InterlockedDecrement(&g_givenUpAlive);
  FreeLibraryAndExitThread(pin, 0);
}

// Runs the jobs posted for `shared` until the caller lets the worker go.
// Returns true when the worker is parked (it then holds nothing of
// `shared`); otherwise it has given back its share of `shared` and is to
// leave.
bool RunJobs(WorkerShared* shared) {
  for (;;) {
    WaitForSingleObject(shared->wake, INFINITE);
    const LONG woken = shared->state;
    if (PhaseOf(woken) == kParking) {
      // The acknowledgement is the last touch of the state: the caller, which
      // waits for it, then frees the state with this thread's share.
      const HANDLE done = shared->done;
      if (InterlockedCompareExchange(&shared->state, MakeState(CountOf(woken), kParked), woken) ==
          woken) {
        SetEvent(done);
      } else {
        ReleaseShared(shared);  // kUnparked: the caller no longer waits
      }
      return true;
    }
    if (PhaseOf(woken) != kBusy) break;  // asked to leave
    WorkerGate gate(shared);
    shared->routine(&gate, shared->area);
    const LONG state = shared->state;
    if (PhaseOf(state) != kBusy ||
        InterlockedCompareExchange(&shared->state, MakeState(CountOf(state), kIdle), state) !=
            state) {
      break;  // given up while it ran
    }
    SetEvent(shared->done);
  }
  ReleaseShared(shared);
  return false;
}

// A parked worker: waits, alertable, for a run to hand it new state through
// Adopt, and leaves once nobody has taken it for kParkedMs. Holds nothing but
// its stack and its module reference meanwhile.
[[noreturn]] void WaitParked(HMODULE pin) {
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  for (;;) {
    // An APC that returns means the worker ran a run's jobs and is parked
    // again.
    if (SleepEx(kParkedMs, TRUE) == WAIT_IO_COMPLETION) continue;
    if (InterlockedCompareExchange(&g_parkedThread, 0, self) == self) break;
    // A run took it just now: its state follows.
    if (SleepEx(kAdoptWaitMs, TRUE) != WAIT_IO_COMPLETION) break;
  }
  FreeLibraryAndExitThread(pin, 0);
}

// The APC through which a run hands its state to a parked worker.
void CALLBACK Adopt(ULONG_PTR parameter) {
  WorkerShared* shared = reinterpret_cast<WorkerShared*>(parameter);
  const HMODULE pin = shared->pin;
  SetEvent(shared->done);  // taken
  if (!RunJobs(shared)) FreeLibraryAndExitThread(pin, 0);
}

DWORD WINAPI WorkerMain(LPVOID parameter) {
  WorkerShared* shared = static_cast<WorkerShared*>(parameter);
  const HMODULE pin = shared->pin;
  // A query of a name on pulled media fails rather than wait in a box.
  NoCriticalErrorBoxes noBoxes;
  if (RunJobs(shared)) WaitParked(pin);
  FreeLibraryAndExitThread(pin, 0);
  return 0;
}

}  // namespace

bool WorkerGate::EnterQuery(const void* entry) {
  if (shared_->stop != 0) return false;
  const LONG state = shared_->state;
  if (PhaseOf(state) != kBusy) return false;
  // Written before the state names the new query, so that a caller that
  // reads the same state before and after reading them reads these.
  shared_->queryStart = CounterNow();
  shared_->queryEntry = entry;
  return InterlockedCompareExchange(&shared_->state, MakeState(CountOf(state) + 1, kInQuery),
                                    state) == state;
}

void WorkerGate::LeaveQuery() {
  const LONG state = shared_->state;
  if (PhaseOf(state) == kInQuery &&
      InterlockedCompareExchange(&shared_->state, MakeState(CountOf(state), kBusy), state) ==
          state) {
    return;
  }
  // The caller is deciding about this thread: it terminates it while it
  // waits here, in a system call, or gives it up and wakes it.
  for (;;) {
    if (PhaseOf(shared_->state) == kAbandoned) LeaveGivenUp(shared_);
    WaitForSingleObject(shared_->wake, INFINITE);
  }
}

Worker::~Worker() { Release(); }

HRESULT Worker::Allocate(SIZE_T areaBytes, DWORD queryTimeoutMs) {
  const HANDLE heap = GetProcessHeap();
  const SIZE_T head = (sizeof(WorkerShared) + 15) & ~static_cast<SIZE_T>(15);
  if (areaBytes > static_cast<SIZE_T>(-1) - head - 16) return E_OUTOFMEMORY;
  void* block = HeapAlloc(heap, HEAP_ZERO_MEMORY, head + areaBytes + 16);
  if (block == nullptr) return E_OUTOFMEMORY;
  WorkerShared* shared = static_cast<WorkerShared*>(block);
  shared->heap = heap;
  shared->refs = 1;
  shared->timeoutMs = queryTimeoutMs;
  const ULONG_PTR area =
      (reinterpret_cast<ULONG_PTR>(block) + head + 15) & ~static_cast<ULONG_PTR>(15);
  shared->area = reinterpret_cast<void*>(area);
  shared->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  shared->done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (shared->wake == nullptr || shared->done == nullptr) {
    const DWORD error = GetLastError();
    FreeShared(shared);
    return FromCreationError(error);
  }
  shared_ = shared;
  areaBytes_ = areaBytes;
  lost_ = false;
  return S_OK;
}

HRESULT Worker::Start(SIZE_T areaBytes, DWORD queryTimeoutMs) {
  Release();
  if (ReapLostWorkers() >= kMaxLostWorkers) return kWorkersExhausted;
  HRESULT hr = Allocate(areaBytes, queryTimeoutMs);
  if (SUCCEEDED(hr)) hr = StartThread();
  if (FAILED(hr)) Release();
  return hr;
}

HRESULT Worker::Restart() {
  if (shared_ == nullptr) return E_UNEXPECTED;
  if (thread_) return S_OK;
  if (ReapLostWorkers() >= kMaxLostWorkers) return kWorkersExhausted;
  if (lost_) {
    // The old state stays with the thread that would not end; the job goes
    // on from a copy of its area.
    WorkerShared* old = shared_;
    shared_ = nullptr;
    const HRESULT hr = Allocate(areaBytes_, old->timeoutMs);
    if (SUCCEEDED(hr)) std::memcpy(shared_->area, old->area, areaBytes_);
    ReleaseShared(old);
    if (FAILED(hr)) return hr;
  }
  shared_->state = MakeState(CountOf(shared_->state), kIdle);
  shared_->stop = 0;
  ResetEvent(shared_->wake);
  ResetEvent(shared_->done);
  return StartThread();
}

HRESULT Worker::StartThread() {
  InterlockedIncrement(&shared_->refs);  // the thread's
  if (AdoptParked()) return S_OK;
  const HRESULT hr =
      StartModuleThread(&WorkerMain, shared_, kStackReserve, &shared_->pin, &thread_, &threadId_);
  if (FAILED(hr)) InterlockedDecrement(&shared_->refs);
  return hr;
}

bool Worker::AdoptParked() {
  const DWORD id = static_cast<DWORD>(InterlockedExchange(&g_parkedThread, 0));
  if (id == 0) return false;
  // From here on the parked thread waits for this run (for kAdoptWaitMs); a
  // thread that cannot be reached leaves by itself.
  UniqueHandle thread(OpenThread(THREAD_ALL_ACCESS, FALSE, id));
  HMODULE module = nullptr;
  if (!thread || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                     reinterpret_cast<LPCWSTR>(&WorkerMain), &module)) {
    return false;
  }
  // The parked thread's own module reference.
  shared_->pin = module;
  if (!QueueUserAPC(&Adopt, thread.get(), reinterpret_cast<ULONG_PTR>(shared_))) return false;
  // The thread takes the state, or has left (its wait ran out before the
  // APC came): then the APC never runs and the state stays this run's.
  const HANDLE waits[] = {shared_->done, thread.get()};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
  thread_ = std::move(thread);
  threadId_ = id;
  return true;
}

bool Worker::Park() {
  const LONG state = shared_->state;
  if (PhaseOf(state) != kIdle ||
      InterlockedCompareExchange(&g_parkedThread, static_cast<LONG>(threadId_), 0) != 0) {
    return false;  // another worker is parked
  }
  // An idle worker never writes the word: nothing can move it meanwhile.
  const LONG parking = MakeState(CountOf(state), kParking);
  InterlockedExchange(&shared_->state, parking);
  SetEvent(shared_->wake);
  thread_.reset();
  // The worker acknowledges once it no longer touches the state; the state
  // and its share are then freed here, before the run returns.
  bool acknowledged = WaitForSingleObject(shared_->done, kIdleExitWaitMs) == WAIT_OBJECT_0;
  if (!acknowledged &&
      InterlockedCompareExchange(&shared_->state, MakeState(CountOf(state), kUnparked), parking) !=
          parking) {
    // kParked: its acknowledgement is on its way.
    WaitForSingleObject(shared_->done, INFINITE);
    acknowledged = true;
  }
  if (acknowledged) InterlockedDecrement(&shared_->refs);  // the worker's share
  return true;
}

void* Worker::area() const { return shared_ != nullptr ? shared_->area : nullptr; }

bool Worker::Ready(SIZE_T areaBytes, DWORD queryTimeoutMs) const {
  return shared_ != nullptr && thread_ && !lost_ && areaBytes_ >= areaBytes &&
         shared_->timeoutMs == queryTimeoutMs && PhaseOf(shared_->state) == kIdle;
}

void Worker::Post(WorkerRoutine routine) {
  shared_->routine = routine;
  shared_->stop = 0;
  shared_->state = MakeState(CountOf(shared_->state), kBusy);
  SetEvent(shared_->wake);
}

void Worker::RequestStop() {
  if (shared_ != nullptr) InterlockedExchange(&shared_->stop, 1);
}

Worker::WaitResult Worker::Wait(DWORD ms) {
  WorkerShared* shared = shared_;
  const DWORD timeout = shared->timeoutMs;
  // The wait ends no later than the deadline of the query now running.
  DWORD wait = ms;
  LONG state = shared->state;
  if (PhaseOf(state) == kInQuery) {
    const LONGLONG start = shared->queryStart;
    if (shared->state == state) {
      const DWORD left = MillisecondsLeft(start, timeout);
      if (left < wait) wait = left;
    }
  }
  if (WaitForSingleObject(shared->done, wait) == WAIT_OBJECT_0) return kDone;

  state = shared->state;
  if (PhaseOf(state) != kInQuery) return kRunning;
  const LONGLONG start = shared->queryStart;
  if (shared->state != state || MillisecondsLeft(start, timeout) != 0) return kRunning;
  if (InterlockedCompareExchange(&shared->state, MakeState(CountOf(state), kTerminating), state) !=
      state) {
    return kRunning;  // the query ended just now
  }
  // Written before the state named this query, and the query cannot change
  // while the word says kTerminating.
  const void* entry = shared->queryEntry;
  if (!SuspendInsideStub(thread_.get(), threadId_, entry)) {
    // Not waiting where it may be ended: given up. It leaves by itself once
    // its query returns (LeaveQuery), and keeps the state until then.
    InterlockedIncrement(&g_givenUpAlive);
    InterlockedExchange(&shared->state, MakeState(CountOf(state), kAbandoned));
    SetEvent(shared->wake);
    thread_.reset();
    lost_ = true;
    return kLost;
  }
  TerminateThread(thread_.get(), 0);
  const bool gone = WaitForSingleObject(thread_.get(), kExitWaitMs) == WAIT_OBJECT_0;
  if (!gone) {
    // The thread may still touch the state word: the lost list keeps its
    // claim on the state and its module reference until it has gone.
    KeepLostWorker(thread_.release(), shared, shared->pin);
    lost_ = true;
    return kLost;
  }
  thread_.reset();
  // The thread is gone, and with it its claim on the state and the module.
  const HMODULE pin = shared->pin;
  shared->pin = nullptr;
  InterlockedDecrement(&shared->refs);
  FreeLibrary(pin);
  return kTerminated;
}

std::size_t Worker::WaitAny(Worker* const* workers, std::size_t count, DWORD ms,
                            WaitResult* result) {
  HANDLE done[MAXIMUM_WAIT_OBJECTS] = {};
  if (count > MAXIMUM_WAIT_OBJECTS) count = MAXIMUM_WAIT_OBJECTS;
  DWORD wait = ms;
  for (std::size_t i = 0; i < count; ++i) {
    WorkerShared* shared = workers[i]->shared_;
    done[i] = shared->done;
    const LONG state = shared->state;
    if (PhaseOf(state) != kInQuery) continue;
    const LONGLONG start = shared->queryStart;
    if (shared->state != state) continue;
    const DWORD left = MillisecondsLeft(start, shared->timeoutMs);
    if (left < wait) wait = left;
  }
  const DWORD signalled = WaitForMultipleObjects(static_cast<DWORD>(count), done, FALSE, wait);
  if (signalled < WAIT_OBJECT_0 + count) {
    // The event is consumed here: that job is done.
    *result = kDone;
    return signalled - WAIT_OBJECT_0;
  }
  for (std::size_t i = 0; i < count; ++i) {
    *result = workers[i]->Wait(0);
    if (*result != kRunning) return i;
  }
  return count;
}

void Worker::Release() {
  if (shared_ == nullptr) return;
  LastErrorKeeper keep;
  if (thread_ && !lost_) {
    // A job still running is asked to stop; a query that hangs ends at its
    // deadline, and a job busy outside a query for longer than a time-out is
    // given up.
    RequestStop();
    const LONGLONG begin = CounterNow();
    while (thread_ && PhaseOf(shared_->state) != kIdle) {
      const WaitResult result = Wait(10);
      if (result != kRunning) break;
      const LONG state = shared_->state;
      if (PhaseOf(state) == kBusy && MillisecondsLeft(begin, shared_->timeoutMs) == 0 &&
          InterlockedCompareExchange(&shared_->state, MakeState(CountOf(state), kAbandoned),
                                     state) == state) {
        thread_.reset();
      }
    }
  }
  if (shared_ != nullptr && thread_ && !Park()) {
    // Idle, and another worker is parked: asked to leave, and waited for,
    // so that no thread of the run outlives it.
    const LONG state = shared_->state;
    if (InterlockedCompareExchange(&shared_->state, MakeState(CountOf(state), kAbandoned), state) ==
        state) {
      SetEvent(shared_->wake);
      WaitForSingleObject(thread_.get(), kIdleExitWaitMs);
    }
    thread_.reset();
  }
  if (shared_ != nullptr) ReleaseShared(shared_);
  shared_ = nullptr;
}

}  // namespace survey
}  // namespace corvane
