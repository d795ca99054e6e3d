// One DetectFileUsedExW run and its result block, for tests of the modern
// entry point.
#ifndef CORVANE_TESTS_SUPPORT_SURVEY_RESULT_H_
#define CORVANE_TESTS_SUPPORT_SURVEY_RESULT_H_

#include <windows.h>

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "include/corvane.h"

namespace corvane_test {

// A path and its kinds.
using UseMap = std::map<std::wstring, DWORD>;

// Runs DetectFileUsedExW(path, options) once (the result pointer pre-filled
// with a sentinel) and frees the block with FreeDetectResult when it goes.
class SurveyResult {
 public:
  SurveyResult(const std::wstring& path, const CORVANE_OPTIONS* options);
  SurveyResult(const SurveyResult&) = delete;
  SurveyResult& operator=(const SurveyResult&) = delete;
  ~SurveyResult();

  HRESULT hr() const { return hr_; }
  // Null unless the run gave S_OK.
  const CORVANE_RESULT* get() const { return result_; }
  const CORVANE_RESULT* operator->() const { return result_; }

  // The process `pid`, or null.
  const CORVANE_PROCESS* Find(DWORD pid) const;
  // Its uses (empty when it is not listed).
  UseMap Uses(DWORD pid) const;
  // The entry of `pid` in pUnseen, or null.
  const CORVANE_UNSEEN* FindUnseen(DWORD pid) const;
  // The HRESULT and the block; after a failed run of a drive-letter path,
  // also what the system said of the drive and the path right after it.
  std::string Describe() const;

 private:
  HRESULT hr_;
  CORVANE_RESULT* result_ = nullptr;
  std::string pathState_;
};

// The rules every result block keeps, as a list of the broken ones (empty
// when all hold): cbSize, strings never null, an array null exactly when
// its count is 0, processes by image name then pid, each one's uses by path
// with one entry per path (ordinal, no regard to case).
std::string BlockProblems(const CORVANE_RESULT& result);

// This process's uses in one run of `scope` that reads handles only
// (CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY), those whose path
// contains `part` (ordinal, without regard to case; L"" keeps them all), in
// `*uses`. A failure when the run fails or its block breaks a rule.
::testing::AssertionResult OwnUses(const std::wstring& scope, const std::wstring& part,
                                   UseMap* uses);

// One "path 0xKINDS" line per use.
std::string Describe(const UseMap& uses);

// CORVANE_OPTIONS of the current size with these flags.
CORVANE_OPTIONS SurveyOptions(DWORD flags, DWORD timeoutMs = 0);

std::string Narrow(const std::wstring& text);
std::wstring Wide(const std::string& text);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_SURVEY_RESULT_H_
