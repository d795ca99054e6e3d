// Version 2 of the result: who the holders are (start time, parent, the
// handles and access behind each use), the process identity kept across the
// run, and why an answer is incomplete.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/file_holder.h"
#include "tests/support/import_patch.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

FILETIME StartOf(HANDLE process) {
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  GetProcessTimes(process, &created, &exited, &kernel, &user);
  return created;
}

bool Same(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

const CORVANE_PROCESS_DETAIL* DetailOf(const SurveyResult& result, DWORD pid) {
  for (ULONG p = 0; p < result->cProcesses; ++p) {
    if (result->pProcesses[p].dwProcessId == pid) return &result->pProcessDetails[p];
  }
  return nullptr;
}

class SurveyDetails : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "details"));
    root_ = Wide(dir_->path());
    for (const char* name : {"a.txt", "b.txt"}) dir_->MakeFile(name);
  }

  std::unique_ptr<ScratchDir> dir_;
  std::wstring root_;
};

TEST_F(SurveyDetails, StartTimeParentAndTheHandlesBehindEachUse) {
  FileHolder holder({dir_->At("b.txt")});
  ASSERT_TRUE(holder.ready());
  // Two read-only handles of this process to one file: one use, two handles.
  HANDLE own[2];
  for (HANDLE& handle : own) {
    handle = CreateFileA(dir_->At("a.txt").c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }

  ResourceLedger ledger;
  {
    const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
    SurveyResult result(root_, &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ(BlockProblems(*result.get()), "");
    EXPECT_EQ(result->cbSize, static_cast<DWORD>(CORVANE_RESULT_V2_SIZE));
    // The 32-bit DLL cannot read the modules of the prefix's 64-bit processes.
    EXPECT_EQ(result->dwIncomplete, result->cModulesUnread != 0
                                         ? static_cast<DWORD>(CORVANE_INCOMPLETE_MODULES_UNREAD)
                                         : 0u);
    EXPECT_EQ(result->cRemoteOpens, 0u);

    const CORVANE_PROCESS_DETAIL* held = DetailOf(result, holder.pid());
    ASSERT_NE(held, nullptr) << result.Describe();
    EXPECT_TRUE(Same(held->ftStartTime, StartOf(holder.process())));
    EXPECT_EQ(held->dwParentProcessId, GetCurrentProcessId());
    // Its version resource's FileDescription; a console program without windows.
    EXPECT_STREQ(held->pszAppName, L"Corvane test file holder");
    EXPECT_EQ(held->dwAppType, static_cast<DWORD>(CORVANE_APP_CONSOLE));
    EXPECT_EQ(held->cServices, 0u);
    const CORVANE_PROCESS* holderProcess = result.Find(holder.pid());
    ASSERT_EQ(holderProcess->cUses, 1u);
    EXPECT_EQ(held->pUseDetails[0].cHandles, 1u);
    EXPECT_NE(held->pUseDetails[0].dwAccess & FILE_WRITE_DATA, 0u);
    EXPECT_EQ(held->dwFlagsKnown & CORVANE_PROCESS_OTHER_SESSION,
              static_cast<DWORD>(CORVANE_PROCESS_OTHER_SESSION));
    EXPECT_EQ(held->dwFlags & CORVANE_PROCESS_OTHER_SESSION, 0u);

    const CORVANE_PROCESS_DETAIL* self = DetailOf(result, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(Same(self->ftStartTime, StartOf(GetCurrentProcess())));
    const CORVANE_PROCESS* selfProcess = result.Find(GetCurrentProcessId());
    ULONG a = selfProcess->cUses;
    for (ULONG u = 0; u < selfProcess->cUses; ++u) {
      if (std::wstring(selfProcess->pUses[u].pszPath) == root_ + L"\\a.txt") a = u;
    }
    ASSERT_LT(a, selfProcess->cUses);
    EXPECT_EQ(self->pUseDetails[a].cHandles, 2u);
    EXPECT_NE(self->pUseDetails[a].dwAccess & FILE_READ_DATA, 0u);
    EXPECT_EQ(self->pUseDetails[a].dwAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE), 0u);
  }
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  for (HANDLE handle : own) CloseHandle(handle);
}

// Pid reuse: the process that the run's snapshot listed under a pid ended,
// and another one took that pid before the run opened it. Scripted at the
// DLL's GetProcessTimes, which answers a later start time for the helper,
// as it would for the new process: the helper is then absent (never listed
// under the old process's name), in both halves of the survey.
DWORD g_reusedPid = 0;
decltype(&::GetProcessTimes) g_processTimes = nullptr;

BOOL WINAPI LaterStart(HANDLE process, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel,
                       LPFILETIME user) {
  const BOOL ok = g_processTimes(process, created, exited, kernel, user);
  if (ok && GetProcessId(process) == g_reusedPid) {
    ULARGE_INTEGER time;
    time.LowPart = created->dwLowDateTime;
    time.HighPart = created->dwHighDateTime;
    time.QuadPart += 10000000;  // one second later
    created->dwLowDateTime = time.LowPart;
    created->dwHighDateTime = time.HighPart;
  }
  return ok;
}

TEST_F(SurveyDetails, AProcessWhoseStartTimeChangedSinceTheSnapshotIsAbsent) {
  FileHolder reused({dir_->At("a.txt")}, dir_->path());
  FileHolder kept({dir_->At("b.txt")});
  ASSERT_TRUE(reused.ready() && kept.ready());
  g_reusedPid = reused.pid();
  Interpose<decltype(&::GetProcessTimes)> patch("kernel32.dll", "GetProcessTimes", &LaterStart);
  g_processTimes = patch.original();
  for (DWORD flags : {DWORD{CORVANE_FLAG_NO_FOLDERS},
                      DWORD{CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY}}) {
    const CORVANE_OPTIONS options = SurveyOptions(flags);
    SurveyResult result(root_, &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ(result.Find(reused.pid()), nullptr) << result.Describe();
    EXPECT_EQ(result.FindUnseen(reused.pid()), nullptr);
    EXPECT_NE(result.Find(kept.pid()), nullptr) << result.Describe();
  }
}

}  // namespace
}  // namespace corvane_test
