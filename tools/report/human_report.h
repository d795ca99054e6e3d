// The report for a person: a table of the processes with their files, the
// folder windows, and a one-line summary; one plain sentence when nothing
// uses the drive.
#ifndef CORVANE_TOOLS_REPORT_HUMAN_REPORT_H_
#define CORVANE_TOOLS_REPORT_HUMAN_REPORT_H_

#include <string>

#include "tools/report/findings.h"

namespace corvane_report {

// The whole report as UTF-8 text, each line ending with "\n".
std::string HumanReport(const Findings& findings);

// The summary line without its line break, e.g. "3 processes hold 7 files
// on D:; 2 folder windows show D:".
std::string Summary(const Findings& findings);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_HUMAN_REPORT_H_
