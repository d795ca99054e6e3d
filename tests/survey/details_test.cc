// Version 2 of the result: who the holders are (start time, parent, the
// handles and access behind each use), the process identity kept across the
// run, and why an answer is incomplete.
#include <windows.h>
#include <lm.h>
#include <wtsapi32.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/file_holder.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/survey_result.h"
#include "tests/support/test_service.h"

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
    // The host itself, through its own pseudo handle: never unnamed.
    EXPECT_STRNE(selfProcess->pszImageName, L"");
    EXPECT_STRNE(self->pszUserName, L"");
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

// The file system's list of a file's openers, scripted at the DLL's
// NtQueryInformationFile (FileProcessIdsUsingFileInformation, class 47):
// the layout the platform documents, a count and then one ULONG_PTR per
// process. A helper that holds another file is listed as an opener of the
// scope (as after a handle was handed on), and so are this process (whose
// own handle asks) and a pid that no process has: only the helper comes
// back, with CORVANE_KIND_OPEN alone.
std::vector<ULONG_PTR>* g_openers = nullptr;
LONG g_openersStatus = 0;
int g_openersAsked = 0;

LONG NTAPI ScriptedOpeners(HANDLE file, PVOID io, PVOID information, ULONG length,
                           ULONG informationClass) {
  if (informationClass != 47) {
    return ProcAddressScript::RealQueryInformationFile()(file, io, information, length,
                                                         informationClass);
  }
  ++g_openersAsked;
  if (g_openersStatus < 0) return g_openersStatus;
  const ULONG needed = static_cast<ULONG>(sizeof(ULONG_PTR) * (1 + g_openers->size()));
  if (length < needed) return static_cast<LONG>(0xC0000004);  // STATUS_INFO_LENGTH_MISMATCH
  auto* list = static_cast<ULONG_PTR*>(information);
  list[0] = 0;
  *reinterpret_cast<ULONG*>(list) = static_cast<ULONG>(g_openers->size());
  for (size_t i = 0; i < g_openers->size(); ++i) list[1 + i] = (*g_openers)[i];
  return 0;
}

TEST_F(SurveyDetails, TheFileSystemsOpenersOfAFileAreListedAsOpens) {
  FileHolder other({dir_->At("b.txt")});
  ASSERT_TRUE(other.ready());
  std::vector<ULONG_PTR> openers = {other.pid(), GetCurrentProcessId(), 0x7FFFFFF9};
  g_openers = &openers;
  const std::wstring file = root_ + L"\\a.txt";
  struct Case {
    LONG status;  // of the scripted query
    bool listed;
  } cases[] = {{0, true}, {static_cast<LONG>(0xC0000003), false}};  // STATUS_INVALID_INFO_CLASS
  for (const Case& c : cases) {
    g_openersStatus = c.status;
    g_openersAsked = 0;
    ProcAddressScript script;
    script.Replace("NtQueryInformationFile", reinterpret_cast<void*>(&ScriptedOpeners));
    const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
    SurveyResult result(file, &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ(BlockProblems(*result.get()), "");
    EXPECT_EQ(g_openersAsked, 1);
    EXPECT_EQ(result->cProcesses, c.listed ? 1u : 0u) << result.Describe();
    if (c.listed) {
      EXPECT_EQ(result.Uses(other.pid()), (UseMap{{file, CORVANE_KIND_OPEN}}));
      const CORVANE_PROCESS_DETAIL* detail = DetailOf(result, other.pid());
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->pUseDetails[0].cHandles, 0u);
      EXPECT_TRUE(Same(detail->ftStartTime, StartOf(other.process())));
    }
    EXPECT_EQ(result->dwIncomplete & CORVANE_INCOMPLETE_KERNEL, 0u);
  }
  // A folder scope does not ask.
  g_openersAsked = 0;
  {
    ProcAddressScript script;
    script.Replace("NtQueryInformationFile", reinterpret_cast<void*>(&ScriptedOpeners));
    const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
    SurveyResult result(root_, &options);
    ASSERT_EQ(result.hr(), S_OK);
    EXPECT_EQ(g_openersAsked, 0);
  }
  g_openers = nullptr;
}

// What Wine answers for the openers of a real file, for the notes.
TEST_F(SurveyDetails, WhatThePlatformAnswersForTheOpenersOfAFile) {
  HANDLE file = CreateFileA(dir_->At("a.txt").c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ULONG_PTR list[64] = {};
  ULONG_PTR io[2] = {};
  const LONG status =
      ProcAddressScript::RealQueryInformationFile()(file, io, list, sizeof list, 47);
  std::printf("FileProcessIdsUsingFileInformation: status 0x%08lx, %lu pids\n",
              static_cast<unsigned long>(status), static_cast<unsigned long>(list[0] & 0xFFFFFFFF));
  CloseHandle(file);
  // And a real survey of the file, whatever the platform answers, succeeds.
  const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
  SurveyResult result(Wide(dir_->At("a.txt")), &options);
  EXPECT_EQ(result.hr(), S_OK) << result.Describe();
}

// A real service of the prefix's service manager, created, started, listed
// and deleted here: its process hosts it, and the survey names it.
TEST_F(SurveyDetails, ARealServiceIsNamedUnderItsHostProcess) {
  // A service name may hold a comma.
  const std::wstring name = L"CorvaneTest," + std::to_wstring(GetCurrentProcessId());
  const std::wstring display = L"Corvane test service " + std::to_wstring(GetCurrentProcessId());
  const std::wstring held = root_ + L"\\service.txt";
  TestService service(name, display, held);
  ASSERT_TRUE(service.ok()) << service.error();
  const CORVANE_OPTIONS options =
      SurveyOptions(CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY);
  SurveyResult result(root_, &options);
  ASSERT_EQ(result.hr(), S_OK) << result.Describe();
  EXPECT_EQ(BlockProblems(*result.get()), "");
  EXPECT_EQ(result.Uses(service.pid()), (UseMap{{held, CORVANE_KIND_FILE}})) << result.Describe();
  const CORVANE_PROCESS_DETAIL* detail = DetailOf(result, service.pid());
  ASSERT_NE(detail, nullptr);
  ASSERT_EQ(detail->cServices, 1u);
  EXPECT_EQ(std::wstring(detail->ppszServiceNames[0]), name);
  EXPECT_EQ(std::wstring(detail->ppszServiceDisplayNames[0]), display);
  EXPECT_EQ(detail->dwAppType, static_cast<DWORD>(CORVANE_APP_SERVICE));
  std::printf("service host: user \"%s\", parent %lu\n", Narrow(detail->pszUserName).c_str(),
              static_cast<unsigned long>(detail->dwParentProcessId));
}

// Other machines' opens, scripted at the DLL's netapi32 imports with the
// answers the platform documents: one session of client PC7 (level 10),
// whose opens (level 3, asked with the scope as the base path and \\PC7 as
// the user name) are one file of the scope and one outside it; then access
// denied; then no server.
struct NetScript {
  NET_API_STATUS sessions = NERR_Success;
  NET_API_STATUS files = NERR_Success;
  std::wstring base, user;  // what NetFileEnum was asked
  std::wstring inside, outside;
  int buffers = 0;  // handed out and not yet freed
};
NetScript* g_net = nullptr;

NET_API_STATUS WINAPI FakeSessions(LMSTR, LMSTR, LMSTR, DWORD level, LPBYTE* buffer, DWORD,
                                   LPDWORD read, LPDWORD total, LPDWORD) {
  *buffer = nullptr;
  *read = *total = 0;
  if (g_net->sessions != NERR_Success) return g_net->sessions;
  if (level != 10) return ERROR_INVALID_LEVEL;
  static wchar_t client[] = L"PC7";
  static wchar_t user[] = L"ann";
  auto* info = static_cast<SESSION_INFO_10*>(std::malloc(sizeof(SESSION_INFO_10)));
  info[0] = {client, user, 60, 0};
  *buffer = reinterpret_cast<LPBYTE>(info);
  ++g_net->buffers;
  *read = *total = 1;
  return NERR_Success;
}

NET_API_STATUS WINAPI FakeFiles(LMSTR, LMSTR base, LMSTR user, DWORD level, LPBYTE* buffer, DWORD,
                                LPDWORD read, LPDWORD total, PDWORD_PTR) {
  *buffer = nullptr;
  *read = *total = 0;
  g_net->base = base != nullptr ? base : L"";
  g_net->user = user != nullptr ? user : L"";
  if (g_net->files != NERR_Success) return g_net->files;
  if (level != 3) return ERROR_INVALID_LEVEL;
  static wchar_t account[] = L"ann";
  auto* info = static_cast<FILE_INFO_3*>(std::malloc(2 * sizeof(FILE_INFO_3)));
  info[0] = {12, PERM_FILE_READ | PERM_FILE_WRITE, 1, &g_net->inside[0], account};
  info[1] = {13, PERM_FILE_READ, 0, &g_net->outside[0], account};
  *buffer = reinterpret_cast<LPBYTE>(info);
  ++g_net->buffers;
  *read = *total = 2;
  return NERR_Success;
}

NET_API_STATUS WINAPI FakeFree(LPVOID buffer) {
  --g_net->buffers;
  std::free(buffer);
  return NERR_Success;
}

TEST_F(SurveyDetails, OtherMachinesOpensThroughThisServer) {
  NetScript net;
  net.inside = root_ + L"\\a.txt";
  net.outside = L"C:\\windows\\win.ini";
  g_net = &net;
  Interpose<decltype(&::NetSessionEnum)> sessions("netapi32.dll", "NetSessionEnum", &FakeSessions);
  Interpose<decltype(&::NetFileEnum)> files("netapi32.dll", "NetFileEnum", &FakeFiles);
  Interpose<decltype(&::NetApiBufferFree)> release("netapi32.dll", "NetApiBufferFree", &FakeFree);
  const CORVANE_OPTIONS options =
      SurveyOptions(CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY);
  {
    SurveyResult result(root_, &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ(BlockProblems(*result.get()), "");
    EXPECT_EQ(net.base, root_);
    EXPECT_EQ(net.user, L"\\\\PC7");
    ASSERT_EQ(result->cRemoteOpens, 1u);
    const CORVANE_REMOTE_OPEN& open = result->pRemoteOpens[0];
    EXPECT_EQ(std::wstring(open.pszPath), net.inside);
    EXPECT_STREQ(open.pszUserName, L"ann");
    EXPECT_STREQ(open.pszClient, L"\\\\PC7");
    EXPECT_EQ(open.dwOpenId, 12u);
    EXPECT_EQ(open.dwPermissions, static_cast<DWORD>(PERM_FILE_READ | PERM_FILE_WRITE));
    EXPECT_EQ(open.cLocks, 1u);
    EXPECT_EQ(result->dwIncomplete & CORVANE_INCOMPLETE_REMOTE, 0u);
  }
  // Not an administrator: on a fixed volume every root is a share, so the
  // answer says it could not list them. No server: nothing to list.
  const bool fixed = GetDriveTypeW(L"M:\\") == DRIVE_FIXED;
  struct Case {
    NET_API_STATUS sessions, files;
    bool incomplete;
  } cases[] = {{ERROR_ACCESS_DENIED, NERR_Success, fixed},
               {NERR_Success, ERROR_ACCESS_DENIED, fixed},
               {NERR_ServerNotStarted, NERR_Success, false}};
  for (const Case& c : cases) {
    net.sessions = c.sessions;
    net.files = c.files;
    SurveyResult result(root_, &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ(result->cRemoteOpens, 0u);
    EXPECT_EQ((result->dwIncomplete & CORVANE_INCOMPLETE_REMOTE) != 0, c.incomplete)
        << c.sessions << " " << c.files;
  }
  EXPECT_EQ(net.buffers, 0);
  g_net = nullptr;
}

// Not an administrator, on a volume that is not fixed (scripted removable):
// only a share of this machine at or above the scope can hold its files.
// NetShareCheck (scripted; Wine 8 does not implement it) is asked for the
// scope, each folder above it and the drive.
struct ShareScript {
  std::vector<std::wstring> asked;
  std::wstring shared;  // the one path that answers shared
  NET_API_STATUS otherwise = NERR_DeviceNotShared;
};
ShareScript* g_share = nullptr;

NET_API_STATUS WINAPI FakeShareCheck(LMSTR, LMSTR device, LPDWORD type) {
  const std::wstring asked = device != nullptr ? device : L"";
  g_share->asked.push_back(asked);
  if (asked == g_share->shared) {
    *type = STYPE_DISKTREE;
    return NERR_Success;
  }
  return g_share->otherwise;
}

UINT WINAPI Removable(LPCWSTR) { return DRIVE_REMOVABLE; }

TEST_F(SurveyDetails, AFolderUnderAShareOnAVolumeThatIsNotFixed) {
  NetScript net;
  net.sessions = ERROR_ACCESS_DENIED;
  g_net = &net;
  ShareScript share;
  g_share = &share;
  Interpose<decltype(&::NetSessionEnum)> sessions("netapi32.dll", "NetSessionEnum", &FakeSessions);
  Interpose<decltype(&::NetFileEnum)> files("netapi32.dll", "NetFileEnum", &FakeFiles);
  Interpose<decltype(&::NetApiBufferFree)> release("netapi32.dll", "NetApiBufferFree", &FakeFree);
  Interpose<decltype(&::NetShareCheck)> check("netapi32.dll", "NetShareCheck", &FakeShareCheck);
  Interpose<decltype(&::GetDriveTypeW)> type("kernel32.dll", "GetDriveTypeW", &Removable);
  const CORVANE_OPTIONS options =
      SurveyOptions(CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY);
  // The scope's folders, deepest first: root_ is M:\...\details.
  std::vector<std::wstring> chain;
  for (std::wstring at = root_; at.size() > 3; at = at.substr(0, at.rfind(L'\\'))) {
    chain.push_back(at);
  }
  chain.push_back(L"M:\\");
  chain.push_back(L"M:");
  struct Case {
    std::wstring shared;
    NET_API_STATUS otherwise;
    bool incomplete;
  } cases[] = {{L"", NERR_DeviceNotShared, false},     {root_, NERR_DeviceNotShared, true},
               {chain[1], NERR_DeviceNotShared, true}, {L"M:\\", NERR_DeviceNotShared, true},
               {L"", ERROR_ACCESS_DENIED, true},       {L"", NERR_ServerNotStarted, false}};
  for (const Case& c : cases) {
    share = ShareScript();
    share.shared = c.shared;
    share.otherwise = c.otherwise;
    SurveyResult result(root_, &options);
    ASSERT_EQ(result.hr(), S_OK) << result.Describe();
    EXPECT_EQ((result->dwIncomplete & CORVANE_INCOMPLETE_REMOTE) != 0, c.incomplete)
        << Narrow(c.shared) << " " << c.otherwise;
    if (c.shared.empty() && c.otherwise == NERR_DeviceNotShared) {
      EXPECT_EQ(share.asked, chain);
    }
  }
  EXPECT_EQ(net.buffers, 0);
  g_share = nullptr;
  g_net = nullptr;
}

// What Wine answers, for the notes.
TEST_F(SurveyDetails, WhatThePlatformAnswersForServerOpens) {
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0, resume = 0;
  const NET_API_STATUS status = NetSessionEnum(nullptr, nullptr, nullptr, 10, &buffer,
                                               MAX_PREFERRED_LENGTH, &read, &total, &resume);
  std::printf("NetSessionEnum: %lu, %lu sessions; M: drive type %u\n",
              static_cast<unsigned long>(status), static_cast<unsigned long>(read),
              GetDriveTypeW(L"M:\\"));
  if (buffer != nullptr) NetApiBufferFree(buffer);
}

// What Wine answers for the sources of the details, for the notes.
TEST_F(SurveyDetails, WhatThePlatformAnswersForTheDetails) {
  WTS_PROCESS_INFOW* list = nullptr;
  DWORD count = 0;
  const BOOL listed = WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count);
  DWORD withSid = 0;
  for (DWORD i = 0; listed && i < count; ++i) withSid += list[i].pUserSid != nullptr ? 1 : 0;
  std::printf("WTSEnumerateProcessesW: %d (error %lu), %lu processes, %lu with a user\n", listed,
              static_cast<unsigned long>(listed ? 0 : GetLastError()),
              static_cast<unsigned long>(count), static_cast<unsigned long>(withSid));
  if (list != nullptr) WTSFreeMemory(list);
  using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  auto critical = reinterpret_cast<IsProcessCriticalFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsProcessCritical")));
  BOOL value = FALSE;
  std::printf("IsProcessCritical: %s, %d\n", critical != nullptr ? "present" : "absent",
              critical != nullptr ? critical(GetCurrentProcess(), &value) : -1);
  const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
  FileHolder holder({dir_->At("a.txt")});
  ASSERT_TRUE(holder.ready());
  SurveyResult result(root_, &options);
  ASSERT_EQ(result.hr(), S_OK);
  const CORVANE_PROCESS_DETAIL* detail = DetailOf(result, holder.pid());
  ASSERT_NE(detail, nullptr);
  std::printf("helper: user \"%s\", flags 0x%lx of known 0x%lx, type %lu\n",
              Narrow(detail->pszUserName).c_str(), static_cast<unsigned long>(detail->dwFlags),
              static_cast<unsigned long>(detail->dwFlagsKnown),
              static_cast<unsigned long>(detail->dwAppType));
  // The helper runs as this test's user, in this session, not critical.
  EXPECT_EQ(detail->dwFlags & (CORVANE_PROCESS_OTHER_SESSION | CORVANE_PROCESS_CRITICAL), 0u);
}

}  // namespace
}  // namespace corvane_test
