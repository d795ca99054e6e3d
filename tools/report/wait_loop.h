// The scans of one report and what they print: one scan, or with --wait
// a scan at least a second after the start of the one before, until the
// scope is free or the time is up, showing what still holds it meanwhile
// (redrawn in place on a console, a line per change otherwise).
#ifndef CORVANE_TOOLS_REPORT_WAIT_LOOP_H_
#define CORVANE_TOOLS_REPORT_WAIT_LOOP_H_

#include <string>

#include "tools/report/arguments.h"
#include "tools/report/progress_bar.h"
#include "tools/report/scanner.h"
#include "tools/report/trace_file.h"

namespace corvane_report {

// Runs the scans and prints the report of the last one on standard output
// (errors on standard error). `label` names the scope in the waiting line;
// `trace` is the --trace file or null. Returns the exit status, after
// AllowInterruptedExit (the interrupt handler must be installed).
int ScanAndReport(const Arguments& arguments, Scanner* scanner, ProgressBar* bar, bool barShown,
                  const std::string& label, TraceFile* trace);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_WAIT_LOOP_H_
