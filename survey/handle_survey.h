// The handle half of a survey: every handle of the system that names a file,
// a directory or a volume in the scope.
#ifndef CORVANE_SURVEY_HANDLE_SURVEY_H_
#define CORVANE_SURVEY_HANDLE_SURVEY_H_

#include <windows.h>

#include "survey/progress.h"
#include "survey/result_builder.h"
#include "survey/scope.h"

namespace corvane {
namespace survey {

struct SurveySettings {
  DWORD dwFlags = 0;           // CORVANE_FLAG_* (TRACE: one line per examined handle)
  DWORD dwQueryTimeoutMs = 200;
};

// Enables SeDebugPrivilege for the run where the token holds it (never a
// lasting change to the process token), takes the full-width snapshot, learns
// the file type, and examines every file handle of every process above id 4
// on one watched worker. Files uses, unseen processes and counts into
// `*results`. Returns S_OK; E_OUTOFMEMORY; HRESULT_FROM_WIN32(ERROR_CANCELLED)
// when `*progress` was cancelled; or an error HRESULT when no snapshot could
// be taken or the file type could not be learnt (never S_OK with nothing
// seen). Leaves no handle, thread or block behind on any path.
HRESULT SurveyHandles(const Scope& scope, const VolumeMap& volumes,
                      const SurveySettings& settings, Progress* progress,
                      ResultBuilder* results);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_HANDLE_SURVEY_H_
