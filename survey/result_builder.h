// Collects what a survey finds and lays it out as the one result block that
// DetectFileUsedExW hands to the host and FreeDetectResult frees.
#ifndef CORVANE_SURVEY_RESULT_BUILDER_H_
#define CORVANE_SURVEY_RESULT_BUILDER_H_

#include <windows.h>

#include "base/wide_text.h"
#include "include/corvane.h"

namespace corvane {
namespace survey {

// The counts of a run, in CORVANE_RESULT's terms.
struct SurveyCounts {
  ULONG cHandles = 0;
  ULONG cFileHandles = 0;
  ULONG cNotDuplicated = 0;
  ULONG cTimedOut = 0;
  ULONG cUnresolved = 0;
  ULONG cModulesUnread = 0;
  BOOL fDebugPrivilege = FALSE;
};

// Not thread-safe: the calling thread alone uses it. Every Add returns false
// when memory ran out (what was added before stays).
class ResultBuilder {
 public:
  ResultBuilder();
  ResultBuilder(const ResultBuilder&) = delete;
  ResultBuilder& operator=(const ResultBuilder&) = delete;
  ~ResultBuilder();

  // Files `path` (drive-letter form, `length` units) under process `pid`
  // with `kinds`; a path already filed for that process (compared ordinal,
  // without regard to case) gains the kinds instead.
  bool AddUse(DWORD pid, const wchar_t* path, std::size_t length, DWORD kinds);
  // The image path of process `pid`, when the caller knows it already (the
  // builder asks the system itself for processes without one).
  bool SetImagePath(DWORD pid, const wchar_t* path, std::size_t length);
  // A process that holds file handles but could not be opened, or whose
  // handles could not be duplicated; once per pid (the first error stays).
  bool AddUnseen(DWORD pid, DWORD error);
  bool AddFolder(const wchar_t* path, std::size_t length);

  SurveyCounts& counts() { return counts_; }

  // Lays everything out as one block: processes sorted by image name and
  // then pid, each one's uses sorted by path; image paths, names, sessions
  // and the unseen's protection asked here. Strings are never NULL; an array
  // is NULL exactly when its count is 0. Null when memory ran out.
  CORVANE_RESULT* Finish();

 private:
  struct Impl;
  Impl* impl_;
  SurveyCounts counts_;
};

// Frees a block of ResultBuilder::Finish; null is ignored.
void FreeResultBlock(CORVANE_RESULT* result);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_RESULT_BUILDER_H_
