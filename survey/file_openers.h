// For a file scope: the file system's own list of the processes that have
// the file open (NtQueryInformationFile, FileProcessIdsUsingFileInformation,
// Windows 7 on). It names protected processes and the system process too,
// which the handle survey cannot examine.
#ifndef CORVANE_SURVEY_FILE_OPENERS_H_
#define CORVANE_SURVEY_FILE_OPENERS_H_

#include <windows.h>

#include "survey/progress.h"
#include "survey/result_builder.h"
#include "survey/run_processes.h"
#include "survey/scope.h"

namespace corvane {
namespace survey {

// Asks once, on a watched worker bounded by `timeoutMs`, through a handle of
// the scope opened for reading attributes only. The list names the process
// recorded for each open, that is the opener: after inheritance and an
// exit that pid may be another process's now, so a pid that the run's
// process snapshot does not list, or that RunProcesses::Admit refuses, is
// dropped, and so is the calling process (its own handle is the one asked
// through; the survey examines the host's handles itself). Each remaining
// pid that `results` does not list with a use yet gets the scope's path
// with CORVANE_KIND_OPEN. counts().fOpenersListed tells whether the file
// system answered; a file system that refuses the class, a time-out or a
// scope that cannot be opened leave it false and are no error. Returns
// S_OK or E_OUTOFMEMORY. `*progress` is ticked while the worker is awaited;
// a cancel stops the wait (progress->cancelled() then holds).
HRESULT ListFileOpeners(const Scope& scope, DWORD timeoutMs, Progress* progress,
                        ResultBuilder* results);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_FILE_OPENERS_H_
