// Whether a worker whose query outlived the time-out may be ended by force.
//
// A worker may be terminated only while it waits in the kernel inside the
// very system-call stub that its gate entered: then it holds no user-mode
// lock. "Between EnterQuery and LeaveQuery" is not enough: with inline hooks
// on ntdll the window also covers a vendor's user-mode code, and under WoW64
// the 64-bit thunk layer, which uses the heap around the real call. A
// thread-state snapshot is stale by the time TerminateThread runs, and
// "waiting" also covers user-mode lock waits, so the thread is stopped first
// and looked at while it cannot move:
//   0. The entry must be a stub of a known form, and the system must show
//      thread states at all (the watchdog's own thread as running; Wine
//      shows none, so there no worker is ever suspended).
//   1. SuspendThread, then up to kSuspendPollMs for the system to show it
//      suspended (SystemProcessInformation: waiting, wait reason Suspended).
//      A thread in a wait that holds off kernel APCs (common in redirector
//      and driver waits) never gets there.
//   2. GetThreadContext: its user-mode instruction pointer must be a return
//      point of the stub that the gate entered (survey/syscall_stub.h).
//   3. Otherwise ResumeThread: the caller gives the worker up instead.
// While the worker is suspended the watchdog makes system calls only (it
// takes no heap, loader or other user-mode lock that the worker might hold):
// the process list is read into a block allocated before the suspension.
// The 32-bit DLL never terminates: under WoW64 its 32-bit context cannot
// show where the 64-bit thunk is, and on 32-bit Windows every stub returns
// through one shared point, so the context cannot show which one it is in.
#ifndef CORVANE_SURVEY_FORCED_END_H_
#define CORVANE_SURVEY_FORCED_END_H_

#include <windows.h>

namespace corvane {
namespace survey {

constexpr DWORD kSuspendPollMs = 50;

// True with `thread` (of this process, id `threadId`; opened with at least
// THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT) left suspended exactly where
// it waits inside the stub at `entry`: terminate it now. False with the
// thread running again (or never suspended): give it up. Keeps the last
// error. Runs on the watchdog's thread; may allocate.
bool SuspendInsideStub(HANDLE thread, DWORD threadId, const void* entry);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_FORCED_END_H_
