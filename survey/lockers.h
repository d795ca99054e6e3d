// The lockers half of a survey: what ties a process to a file in the scope
// without a file handle (its executable, a loaded DLL, a mapped view or a
// file-backed section).
#ifndef CORVANE_SURVEY_LOCKERS_H_
#define CORVANE_SURVEY_LOCKERS_H_

#include <windows.h>

#include "survey/handle_survey.h"
#include "survey/progress.h"
#include "survey/result_builder.h"
#include "survey/scope.h"

namespace corvane {
namespace survey {

// Reads every process above id 4 (see survey/locker_read.h) on one watched
// worker, with the calling thread as its watchdog, and files into `*results`
// a use per path in the scope: CORVANE_KIND_IMAGE for the executable,
// _MODULE for a loaded DLL (the executable's own image excepted), _MAPPED for
// a view of a file or a file-backed section handle (the type of section
// handles is learnt on a section of the caller's own, in a snapshot of its
// own). A call of the reading that takes longer than
// `settings.dwQueryTimeoutMs` ends the worker there; that process counts in
// cModulesUnread and a new worker reads on from the next. Processes whose
// image, modules or memory could not all be read (access refused, the other
// width, a process created suspended) count in cModulesUnread too; processes
// that ended meanwhile are left out and not counted. Adds one unit of
// progress per process.
// Returns S_OK; E_OUTOFMEMORY; or HRESULT_FROM_WIN32(ERROR_CANCELLED) when
// `*progress` was cancelled, within one query time-out (a worker not inside a
// query is given up: it stops at its next query and frees what it holds).
// Leaves no handle, view or block behind on any path, but for the given-up
// worker's until it stops. Writes no debugger line.
HRESULT SurveyLockers(const VolumeMap& volumes, const SurveySettings& settings, Progress* progress,
                      ResultBuilder* results);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_LOCKERS_H_
