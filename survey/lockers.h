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

// Reads every process above id 4, the caller's own included, and files into
// `*results` a use per path in the scope: CORVANE_KIND_IMAGE for the
// executable (QueryFullProcessImageNameW), _MODULE for an image mapped in its
// address space (its own executable excepted), _MAPPED for a view of a file
// or a section handle backed by a file. The walks of the address spaces and
// the section names run as jobs of up to four watched workers at once
// (survey/locker_read.h, survey/worker.h), one process each, with the
// calling thread as their watchdog; opening processes, the image
// path, duplicating section handles, placing names and filing run on the
// calling thread. Section handles are found in a snapshot of the phase's
// own, their type learnt on a section of its own listed in it.
// Counted in cModulesUnread: a process opened for less than reading (access
// refused), a 64-bit process seen by the 32-bit DLL (image path only), one
// whose walk the system refuses (its module list is read instead), one with a
// section that could not be named, and one whose query outlived
// `settings.dwQueryTimeoutMs` (the worker is ended there, what the process
// answered before is kept, and a new worker reads on). Every process counts
// when the section type could not be learnt. A process that ended meanwhile
// is left out and not counted. Enables SeDebugPrivilege for the phase as the
// handle survey does (survey/run_privilege.h). Adds one unit of progress per
// process.
// Returns S_OK; E_OUTOFMEMORY; the HRESULT of a worker that could not start;
// or HRESULT_FROM_WIN32(ERROR_CANCELLED) when `*progress` was cancelled, once
// the job has stopped at its next query or been ended at the time-out.
// Leaves no handle, view, thread or block behind on any path. Writes no
// debugger line.
HRESULT SurveyLockers(const VolumeMap& volumes, const SurveySettings& settings, Progress* progress,
                      ResultBuilder* results);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_LOCKERS_H_
