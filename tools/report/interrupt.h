// Ctrl-C, Ctrl-Break and a console close. The handler asks the modern run
// to stop (its progress callback then answers FALSE) and wakes any wait
// between scans. During a classic run, which cannot be cancelled, it
// clears the bar and ends the process at once with kInterruptedStatus.
#ifndef CORVANE_TOOLS_REPORT_INTERRUPT_H_
#define CORVANE_TOOLS_REPORT_INTERRUPT_H_

#include <windows.h>

namespace corvane_report {

class ProgressBar;

constexpr int kInterruptedStatus = 130;  // 128 + SIGINT, as a Unix shell reports it

// Installs the handler for the rest of the process. False when the system
// refused it (the tool then runs on, without Ctrl-C handling of its own).
bool InstallInterruptHandler();

// True once Ctrl-C, Ctrl-Break or a close arrived.
bool Interrupted();

// Waits `milliseconds` or until an interruption, whichever comes first.
// True when interrupted.
bool SleepUnlessInterrupted(DWORD milliseconds);

// The bar to clear and the mode of the run in progress: with `classic`, an
// interruption ends the process; otherwise it only asks the run to stop.
void SetInterruptTarget(ProgressBar* bar, bool classic);

// Called just before the process ends: a console close waits for it (for
// at most a few seconds, as the system allows), so that the process ends
// with its own status.
void AllowInterruptedExit();

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_INTERRUPT_H_
