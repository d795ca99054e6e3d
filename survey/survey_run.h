// One survey as DetectFileUsedExW runs it, for the rooms that act on what it
// finds (release/). Nothing here calls those rooms.
#ifndef CORVANE_SURVEY_SURVEY_RUN_H_
#define CORVANE_SURVEY_SURVEY_RUN_H_

#include <windows.h>

#include "include/corvane.h"

namespace corvane {
namespace survey {

// Told of each handle that the survey files as a use of the scope (FILE,
// DIRECTORY or VOLUME), on the survey's calling thread, while the survey
// still holds its duplicate of it: `duplicate` names the same object as the
// holder's `value` (it has no access rights, and stays the survey's); `path`
// (`length` units) is the use's drive-letter path. False stops the survey
// with E_OUTOFMEMORY.
class HandleSink {
 public:
  virtual bool OnHandle(DWORD pid, ULONG_PTR value, DWORD kind, HANDLE duplicate,
                        const wchar_t* path, size_t length) = 0;

 protected:
  ~HandleSink() = default;
};

// Validates `options` and surveys `path` exactly as DetectFileUsedExW does
// (its contract in include/corvane.h), telling `sink` (may be null) of each
// handle in scope. *result is written only on S_OK; FreeResultBlock frees it.
HRESULT RunSurvey(LPCWSTR path, const CORVANE_OPTIONS* options, HandleSink* sink,
                  CORVANE_RESULT** result);

// Whether `options` is one that DetectFileUsedExW accepts (NULL is).
bool SurveyOptionsValid(const CORVANE_OPTIONS* options);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_SURVEY_RUN_H_
