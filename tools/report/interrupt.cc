#include "tools/report/interrupt.h"

#include "tools/report/progress_bar.h"

namespace corvane_report {
namespace {

// Manual-reset events, made once and kept for the life of the process: the
// handler runs on a thread of its own at any time until the process ends.
HANDLE g_interrupted = nullptr;
HANDLE g_exiting = nullptr;
ProgressBar* volatile g_bar = nullptr;
volatile LONG g_classic = 0;

// The system gives a close about 5 s before it ends the process.
constexpr DWORD kCloseGraceMs = 4000;

BOOL WINAPI OnControl(DWORD type) {
  SetEvent(g_interrupted);
  if (InterlockedCompareExchange(&g_classic, 0, 0) != 0) {
    if (ProgressBar* bar = g_bar) bar->Finish(true);
    TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(g_exiting, kCloseGraceMs);
  }
  return TRUE;
}

}  // namespace

bool InstallInterruptHandler() {
  g_interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_exiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_interrupted == nullptr || g_exiting == nullptr) return false;
  // A process started in a new process group begins with Ctrl-C ignored;
  // Ctrl-Break still reaches the handler.
  return SetConsoleCtrlHandler(OnControl, TRUE) != FALSE;
}

bool Interrupted() {
  return g_interrupted != nullptr && WaitForSingleObject(g_interrupted, 0) == WAIT_OBJECT_0;
}

bool SleepUnlessInterrupted(DWORD milliseconds) {
  if (g_interrupted == nullptr) {
    Sleep(milliseconds);
    return false;
  }
  return WaitForSingleObject(g_interrupted, milliseconds) == WAIT_OBJECT_0;
}

void SetInterruptTarget(ProgressBar* bar, bool classic) {
  g_bar = bar;
  InterlockedExchange(&g_classic, classic ? 1 : 0);
  // An interruption that came before the classic run began ends it now.
  if (classic && Interrupted()) OnControl(CTRL_C_EVENT);
}

void AllowInterruptedExit() {
  if (g_exiting != nullptr) SetEvent(g_exiting);
}

}  // namespace corvane_report
