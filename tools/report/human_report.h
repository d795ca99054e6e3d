// The report for a person: a table of the processes with what each uses,
// the folder windows, the protected processes, a one-line summary, and
// what the scan could not see; one plain sentence when nothing uses the
// scope.
#ifndef CORVANE_TOOLS_REPORT_HUMAN_REPORT_H_
#define CORVANE_TOOLS_REPORT_HUMAN_REPORT_H_

#include <windows.h>

#include <string>

#include "tools/report/findings.h"

namespace corvane_report {

// The whole report as UTF-8 text, each line ending with "\n".
std::string HumanReport(const Findings& findings);

// The summary line without its line break, e.g. "3 processes use 7 paths
// on D:; 2 folder windows show D:".
std::string Summary(const Findings& findings);

// The lines that say why a modern scan is incomplete and what to do, each
// ending with "\n"; empty when it is complete.
std::string IncompleteLines(const Findings& findings);

// The kind letters of `kinds` in the order f d e l m v ("fm").
std::string KindLetters(DWORD kinds);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_HUMAN_REPORT_H_
