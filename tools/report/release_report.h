// corvane --close and the options that add steps to it: the plan, the
// confirmations, the run of ReleaseFileUsersW and what it did.
#ifndef CORVANE_TOOLS_REPORT_RELEASE_REPORT_H_
#define CORVANE_TOOLS_REPORT_RELEASE_REPORT_H_

#include <string>

#include "tools/report/arguments.h"
#include "tools/report/corvane_library.h"
#include "tools/report/progress_bar.h"

namespace corvane_report {

// Frees the scope `path` as `arguments` ask:
//  1. a plan (CORVANE_RELEASE_PLAN_ONLY), which also gives the start times
//     of the processes named with --pid (a pid that does not hold the scope
//     is an error);
//  2. --dry-run: prints the plan and the survey, and exits as the plain
//     report would;
//  3. before a step that can lose work (--end, --close-handles once per
//     program, --stop-services, --remote) prints what it would do and asks
//     on the console, [y/N]; without a console each needs --yes, and the
//     tool refuses (exit 2) without it; a step declined is left out;
//  4. the run, then each action and its outcome, then the remaining survey
//     as the plain report prints it (JSON: the report's document with
//     "actions" added).
// Returns the exit status: 0 free and complete, 1 still held, 2 an error or
// a refusal to run, 3 free but incomplete, 130 interrupted (the actions
// taken so far are printed).
int RunRelease(const Arguments& arguments, const CorvaneLibrary& library, const std::wstring& path,
               ProgressBar* bar);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_RELEASE_REPORT_H_
