// The exit statuses of corvane.exe (one table, in --help and the README);
// an interruption's is kInterruptedStatus (interrupt.h).
#ifndef CORVANE_TOOLS_REPORT_EXIT_STATUS_H_
#define CORVANE_TOOLS_REPORT_EXIT_STATUS_H_

namespace corvane_report {

constexpr int kFree = 0;        // nothing uses the scope, and the scan was complete
constexpr int kHeld = 1;        // something uses it
constexpr int kError = 2;       // bad arguments, no library, a failed run
constexpr int kIncomplete = 3;  // nothing found, but the scan could not see everything

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_EXIT_STATUS_H_
