// The handle survey of DetectFileUsedExW, end to end against real holder
// processes on M:, with the platform's answers scripted at the DLL's imports
// where Wine cannot produce them (a process that refuses to open, a name
// query that hangs, a refused snapshot).
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/debug_capture.h"
#include "tests/support/file_holder.h"
#include "tests/support/path_limit.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

CORVANE_RESULT* const kSentinel =
    reinterpret_cast<CORVANE_RESULT*>(static_cast<ULONG_PTR>(0x5A5A5A50));

std::wstring Long(const std::wstring& path) { return L"\\\\?\\" + path; }

// A folder of M: for wide and long names, removed with all it holds.
class WideTree {
 public:
  explicit WideTree(const std::wstring& name)
      : root_(L"M:\\" + name + L"-" + std::to_wstring(GetCurrentProcessId())) {
    RemoveTree(root_);
    CreateDirectoryW(Long(root_).c_str(), nullptr);
  }
  ~WideTree() { RemoveTree(root_); }
  const std::wstring& root() const { return root_; }

  // Creates the folders on the way to `relative` and the file itself.
  std::wstring File(const std::wstring& relative) const {
    const std::wstring full = Folder(relative.substr(0, relative.rfind(L'\\') + 1)) +
                              relative.substr(relative.rfind(L'\\') + 1);
    HANDLE file = CreateFileW(Long(full).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return full;
  }
  // Creates the folders of `relative` (ending in a backslash, or empty) and
  // gives the full path with its backslash.
  std::wstring Folder(const std::wstring& relative) const {
    std::wstring path = root_ + L"\\";
    for (size_t start = 0, end; (end = relative.find(L'\\', start)) != std::wstring::npos;
         start = end + 1) {
      path += relative.substr(start, end - start) + L"\\";
      CreateDirectoryW(Long(path).c_str(), nullptr);
    }
    return path;
  }

 private:
  std::wstring root_;
};

// One call of DetectFileUsedExW (tests/support/survey_result.h), whose
// block, when there is one, must keep the rules of every result block.
class Survey {
 public:
  explicit Survey(const std::wstring& path, DWORD flags = CORVANE_FLAG_NO_FOLDERS,
                  DWORD timeout = 0, CORVANE_PROGRESS_ROUTINE routine = nullptr,
                  void* context = nullptr)
      : options_(Options(flags, timeout, routine, context)),
        run_(path, &options_),
        hr(run_.hr()),
        result(run_.get()) {
    if (result != nullptr) {
      EXPECT_EQ(BlockProblems(*result), "");
    }
  }

  const CORVANE_PROCESS* Find(DWORD pid) const { return run_.Find(pid); }
  // The uses of `pid`: path -> kinds.
  UseMap Uses(DWORD pid) const { return run_.Uses(pid); }
  const CORVANE_UNSEEN* Unseen(DWORD pid) const { return run_.FindUnseen(pid); }

 private:
  static CORVANE_OPTIONS Options(DWORD flags, DWORD timeout, CORVANE_PROGRESS_ROUTINE routine,
                                 void* context) {
    CORVANE_OPTIONS options = SurveyOptions(flags, timeout);
    options.pfnProgress = routine;
    options.pvContext = context;
    return options;
  }

  CORVANE_OPTIONS options_;
  SurveyResult run_;

 public:
  const HRESULT hr;
  const CORVANE_RESULT* const result;  // null unless S_OK
};

std::string Describe(const std::map<std::wstring, DWORD>& uses) {
  std::string text;
  for (const auto& use : uses) text += Narrow(use.first) + " " + std::to_string(use.second) + "\n";
  return text;
}

// Resources of the whole process before and after, and what the DLL itself
// opened and took meanwhile. The first run of a process loads and sets up
// what the system keeps for good (modules, the token's caches), so one run
// goes before the first count. A thread ended by force leaves behind what
// the system had allocated for it (Wine: a few heap blocks; Windows: its
// stack), so each forced end may leave kBlocksPerForcedEnd blocks. The
// whole process is counted once the DLL's idle worker has left.
class Balance {
 public:
  // Many runs in a row check what the DLL opened and took after each one
  // (kDllOnly), and the whole process once, around them all (kProcessOnly).
  enum Scope { kBoth, kDllOnly, kProcessOnly };
  explicit Balance(Scope scope = kBoth) : scope_(scope) {
    if (scope_ == kDllOnly) {
      ledger_.reset(new ResourceLedger());
      return;
    }
    static const bool kWarm = [] {
      Survey warmUp(L"M:\\");
      return warmUp.hr == S_OK;
    }();
    (void)kWarm;
    EXPECT_TRUE(AwaitThreadsOf(Corvane().module));
    before_ = ProcessResources::Now();
    if (scope_ == kBoth) ledger_.reset(new ResourceLedger());
  }
  void Check(const char* what, size_t forcedEnds = 0) {
    constexpr size_t kBlocksPerForcedEnd = 8;
    if (ledger_) {
      EXPECT_TRUE(ledger_->balanced()) << what << "\n" << ledger_->Describe();
    }
    ledger_.reset();
    if (scope_ == kDllOnly) return;
    EXPECT_TRUE(AwaitThreadsOf(Corvane().module)) << what;
    const ProcessResources after = ProcessResources::Now();
    EXPECT_EQ(after.handles, before_.handles) << what;
    EXPECT_EQ(after.threads, before_.threads) << what;
    EXPECT_GE(after.heapBlocks, before_.heapBlocks - (forcedEnds == 0 ? 0 : 1)) << what;
    EXPECT_LE(after.heapBlocks, before_.heapBlocks + forcedEnds * kBlocksPerForcedEnd) << what;
  }

 private:
  Scope scope_;
  ProcessResources before_ = {};
  std::unique_ptr<ResourceLedger> ledger_;
};

TEST(HandleSurvey, FindsWhatHoldersHoldAtAnyLengthInAnyScript) {
  CORVANE_REQUIRE_DRIVE('M');
  CORVANE_REQUIRE_DRIVE('N');
  WideTree tree(L"survey-held");
  const std::wstring shortFile = tree.File(L"short.txt");
  std::wstring deep;  // a path of more than 260 characters
  while (tree.root().size() + deep.size() < 300) deep += std::wstring(60, L'd') + L"\\";
  const std::wstring longFile = tree.File(deep + L"long.txt");
  // About 1,100 characters, as far as the platform allows.
  const size_t veryLong = std::min<size_t>(1130, LongestPathOn('M'));
  std::wstring deeper;
  while (tree.root().size() + deeper.size() + 121 + 14 <= veryLong) {
    deeper += std::wstring(120, L'e') + L"\\";
  }
  const std::wstring veryLongFile = tree.File(deeper + L"very-long.txt");
  const std::wstring japanese = tree.File(L"\x65E5\x672C\\\x30D5\x30A1\x30A4\x30EB.txt");
  const std::wstring folder = tree.Folder(L"held-dir\\");
  const std::wstring cwd = tree.Folder(L"cwd-dir\\");
  ASSERT_GT(longFile.size(), 260u);
  ASSERT_GT(veryLongFile.size() + 135, veryLong);

  FileHolder holder(WideHold({shortFile, longFile, veryLongFile, japanese, folder, L"\\\\.\\M:"},
                             cwd.substr(0, cwd.size() - 1)));
  ASSERT_TRUE(holder.ready());
  const std::wstring heldFolder = folder.substr(0, folder.size() - 1);
  const std::wstring heldCwd = cwd.substr(0, cwd.size() - 1);

  struct Case {
    const char* name;
    std::wstring scope;
    std::map<std::wstring, DWORD> expected;
  };
  const std::map<std::wstring, DWORD> wholeDrive = {
      {shortFile, CORVANE_KIND_FILE},       {longFile, CORVANE_KIND_FILE},
      {veryLongFile, CORVANE_KIND_FILE},    {japanese, CORVANE_KIND_FILE},
      {heldFolder, CORVANE_KIND_DIRECTORY}, {heldCwd, CORVANE_KIND_DIRECTORY},
      {L"M:\\", CORVANE_KIND_VOLUME}};
  const std::vector<Case> cases = {
      {"the drive", L"M:", wholeDrive},
      {"the folder of the long paths",
       tree.root() + L"\\" + deep.substr(0, 60),
       {{longFile, CORVANE_KIND_FILE}}},
      {"a non-ANSI file", japanese, {{japanese, CORVANE_KIND_FILE}}},
      {"another drive", L"N:\\", {}},
  };
  for (const Case& c : cases) {
    Balance balance;
    {
      Survey survey(c.scope, CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY);
      ASSERT_EQ(survey.hr, S_OK) << c.name;
      ASSERT_NE(survey.result, nullptr);
      std::map<std::wstring, DWORD> uses = survey.Uses(holder.pid());
      // Only what the test placed under its tree (and the volume) counts:
      // the holder's image and its other handles are not the point.
      for (auto it = uses.begin(); it != uses.end();) {
        const bool ours =
            it->first.compare(0, tree.root().size(), tree.root()) == 0 || it->first == L"M:\\";
        it = ours ? std::next(it) : uses.erase(it);
      }
      EXPECT_EQ(uses, c.expected) << c.name << "\n" << Describe(uses);
      EXPECT_EQ(survey.Unseen(holder.pid()), nullptr) << c.name;
      EXPECT_GT(survey.result->cHandles, 0u);
      EXPECT_GE(survey.result->cFileHandles, 7u) << c.name;
      EXPECT_EQ(survey.result->cTimedOut, 0u) << c.name;
      EXPECT_TRUE(survey.result->fDebugPrivilege == TRUE ||
                  survey.result->fDebugPrivilege == FALSE);
    }
    balance.Check(c.name);
  }
}

// The names of one batch of 64 handles overflow the room the run keeps for
// them (256 KB) when each is longer than about 2,048 characters. They are as
// long as the platform lets a file on M: be (tests/support/path_limit.h):
// about 4,000 characters under Wine at a shallow checkout, fewer the deeper
// it is, and 32,000 on Windows, where the holder's command line, which
// takes the names' stem, is the bound.
TEST(HandleSurvey, NamesLongerThanABatchHoldsAreAllFiled) {
  CORVANE_REQUIRE_DRIVE('M');
  WideTree tree(L"survey-many-long");
  const size_t kCommandLineUnits = 32767 - 1024;
  const size_t longest = std::min(LongestPathOn('M'), kCommandLineUnits);
  const size_t kShortestThatOverflows = 2200;
  // The stem: the tree's root, a backslash, the folders, then "n" and two digits.
  const size_t room = longest - std::min(longest, tree.root().size() + 1 + 3);
  if (room < kShortestThatOverflows) {
    GTEST_SKIP() << "M: takes paths of " << longest << " characters here, too short to "
                 << "overflow a batch's names: the Unix path of the drive's root is too long";
  }
  std::wstring deep;
  while (room - deep.size() > 1) {
    deep += std::wstring(std::min<size_t>(200, room - deep.size() - 1), L'g') + L"\\";
  }
  std::vector<std::wstring> held;
  for (int i = 0; i < 70; ++i) held.push_back(tree.File(deep + L"n" + std::to_wstring(i)));
  FileHolder holder{WideHold({L"--many", L"70", tree.root() + L"\\" + deep + L"n"})};
  ASSERT_TRUE(holder.ready());
  Balance balance;
  {
    Survey survey(L"M:\\");
    ASSERT_EQ(survey.hr, S_OK);
    std::map<std::wstring, DWORD> expected;
    for (const std::wstring& path : held) expected[path] = CORVANE_KIND_FILE;
    const std::map<std::wstring, DWORD> uses = survey.Uses(holder.pid());
    size_t missing = 0;
    for (const auto& use : expected) missing += uses.count(use.first) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << uses.size() << " listed";
    EXPECT_EQ(uses.size(), expected.size());
    EXPECT_EQ(survey.result->cTimedOut, 0u);
    EXPECT_EQ(survey.result->cUnresolved, 0u);
  }
  balance.Check("long names");
}

TEST(HandleSurvey, TheHostsOwnFilesAreListed) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-own");
  const std::string path = dir.MakeFile("own.txt");
  HANDLE own = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(own, INVALID_HANDLE_VALUE);
  {
    Survey survey(L"M:\\");
    ASSERT_EQ(survey.hr, S_OK);
    const std::map<std::wstring, DWORD> uses = survey.Uses(GetCurrentProcessId());
    EXPECT_EQ(uses.count(std::wstring(path.begin(), path.end())), 1u) << Describe(uses);
  }
  CloseHandle(own);
}

// The calling thread's token as seen from inside: its id, or 0 for none.
ULONGLONG ThreadTokenId() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return 0;
  TOKEN_STATISTICS statistics = {};
  DWORD size = 0;
  GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &size);
  CloseHandle(token);
  return (static_cast<ULONGLONG>(statistics.TokenId.HighPart) << 32) | statistics.TokenId.LowPart;
}

// Whether SeDebugPrivilege is enabled in `token` (-1: not held at all).
int DebugPrivilegeIn(HANDLE token) {
  LUID luid = {};
  LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &luid);
  BYTE buffer[4096];
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &size)) return -1;
  const TOKEN_PRIVILEGES* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer);
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& p = privileges->Privileges[i];
    if (p.Luid.LowPart == luid.LowPart && p.Luid.HighPart == luid.HighPart) {
      return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0 ? 1 : 0;
    }
  }
  return -1;
}

int ProcessDebugPrivilege() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  const int state = DebugPrivilegeIn(token);
  CloseHandle(token);
  return state;
}

// What the thread's token said while the DLL opened processes to duplicate
// their handles, and while the host's routine ran.
struct TokenWatch {
  int openedWithPrivilege = 0, openedWithout = 0;
  std::vector<ULONGLONG> routineTokens;
};
TokenWatch* g_watch = nullptr;
Interpose<decltype(&::OpenProcess)>* g_watchedOpen = nullptr;

HANDLE WINAPI WatchingOpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  // The handle survey's own opens (for duplication).
  if ((access & PROCESS_DUP_HANDLE) == 0) return g_watchedOpen->original()(access, inherit, pid);
  HANDLE token = nullptr;
  const bool enabled = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
                       DebugPrivilegeIn(token) == 1;
  if (token != nullptr) CloseHandle(token);
  ++(enabled ? g_watch->openedWithPrivilege : g_watch->openedWithout);
  return g_watchedOpen->original()(access, inherit, pid);
}

BOOL CALLBACK WatchingRoutine(ULONG, ULONG, PVOID) {
  g_watch->routineTokens.push_back(ThreadTokenId());
  return TRUE;
}

TEST(HandleSurvey, DebugPrivilegeLivesOnTheRunsThreadTokenOnly) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-privilege");
  FileHolder holder({dir.MakeFile("held.txt")});
  ASSERT_TRUE(holder.ready());
  for (bool hostImpersonates : {false, true}) {
    const char* name = hostImpersonates ? "host thread with a token" : "host thread without";
    if (hostImpersonates) {
      ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    }
    const ULONGLONG hostToken = ThreadTokenId();
    const int processBefore = ProcessDebugPrivilege();
    TokenWatch watch;
    g_watch = &watch;
    BOOL enabled = FALSE;
    {
      Interpose<decltype(&::OpenProcess)> open("kernel32.dll", "OpenProcess", &WatchingOpenProcess);
      g_watchedOpen = &open;
      Survey survey(L"M:\\", CORVANE_FLAG_NO_FOLDERS, 0, &WatchingRoutine, nullptr);
      ASSERT_EQ(survey.hr, S_OK) << name;
      enabled = survey.result->fDebugPrivilege;
      g_watchedOpen = nullptr;
    }
    g_watch = nullptr;
    // Enabled for the run's own calls exactly when the result says so.
    EXPECT_EQ(enabled ? watch.openedWithout : watch.openedWithPrivilege, 0) << name;
    EXPECT_GT(watch.openedWithPrivilege + watch.openedWithout, 0) << name;
    // The host's code, and the host after the call, see the host's own token.
    for (ULONGLONG token : watch.routineTokens) EXPECT_EQ(token, hostToken) << name;
    EXPECT_FALSE(watch.routineTokens.empty()) << name;
    EXPECT_EQ(ThreadTokenId(), hostToken) << name;
    EXPECT_EQ(ProcessDebugPrivilege(), processBefore) << name;
    if (hostImpersonates) RevertToSelf();
  }
}

// Scripted refusals of the two calls that bring a process's handles in.
DWORD g_refusedPid = 0;
DWORD g_refusal = 0;
bool g_refuseDuplicates = false;    // else OpenProcess is refused
HANDLE g_refusedProcess = nullptr;  // what OpenProcess gave for that pid
Interpose<decltype(&::OpenProcess)>* g_open = nullptr;
Interpose<decltype(&::DuplicateHandle)>* g_duplicate = nullptr;

HANDLE WINAPI RefusingOpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  if (!g_refuseDuplicates && pid == g_refusedPid) {
    SetLastError(g_refusal);
    return nullptr;
  }
  HANDLE process = g_open->original()(access, inherit, pid);
  if (pid == g_refusedPid) g_refusedProcess = process;
  return process;
}

BOOL WINAPI RefusingDuplicateHandle(HANDLE sp, HANDLE sh, HANDLE tp, LPHANDLE th, DWORD access,
                                    BOOL inherit, DWORD options) {
  if (g_refuseDuplicates && sp == g_refusedProcess && sp != nullptr) {
    SetLastError(g_refusal);
    return FALSE;
  }
  return g_duplicate->original()(sp, sh, tp, th, access, inherit, options);
}

TEST(HandleSurvey, ProcessesThatCannotBeExaminedAreUnseenAndEndedOnesAbsent) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-unseen");
  FileHolder holder({dir.MakeFile("a.txt"), dir.MakeFile("b.txt")});
  ASSERT_TRUE(holder.ready());
  struct Case {
    const char* name;
    bool duplicate;  // refuse DuplicateHandle (else OpenProcess)
    DWORD error;
    bool unseen;  // listed with `error`
  };
  const Case cases[] = {
      {"open refused", false, ERROR_ACCESS_DENIED, true},
      {"ended before it was opened", false, ERROR_INVALID_PARAMETER, false},
      {"duplicates refused", true, ERROR_ACCESS_DENIED, true},
      {"handles closed since the snapshot", true, ERROR_INVALID_HANDLE, false},
  };
  for (const Case& c : cases) {
    Balance balance;
    {
      g_refusedPid = holder.pid();
      g_refusal = c.error;
      g_refuseDuplicates = c.duplicate;
      Interpose<decltype(&::OpenProcess)> open("kernel32.dll", "OpenProcess", &RefusingOpenProcess);
      Interpose<decltype(&::DuplicateHandle)> duplicate("kernel32.dll", "DuplicateHandle",
                                                        &RefusingDuplicateHandle);
      g_open = &open;
      g_duplicate = &duplicate;
      Survey survey(L"M:\\");
      ASSERT_EQ(survey.hr, S_OK) << c.name;
      EXPECT_EQ(survey.Find(holder.pid()), nullptr) << c.name;
      const CORVANE_UNSEEN* unseen = survey.Unseen(holder.pid());
      EXPECT_EQ(unseen != nullptr, c.unseen) << c.name;
      if (unseen != nullptr) {
        EXPECT_EQ(unseen->dwError, c.error) << c.name;
      }
      if (c.duplicate && c.unseen) {
        EXPECT_GE(survey.result->cNotDuplicated, 2u) << c.name;
      }
      // Every handle counted as not duplicated names its process in the
      // unseen list; closed handles count nowhere.
      if (!c.unseen) {
        EXPECT_EQ(survey.result->cNotDuplicated, 0u) << c.name;
      }
      g_open = nullptr;
      g_duplicate = nullptr;
    }
    balance.Check(c.name);
  }
}

// Name and kind queries that hang in a kernel wait that nothing ends, for
// handles whose name holds a marker; every other call is the system's.
using NtQueryObjectFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using NtQueryInformationFileFn = LONG(NTAPI*)(HANDLE, PVOID, PVOID, ULONG, ULONG);
HANDLE g_never = nullptr;
volatile LONG g_hung = 0;
std::atomic<ULONGLONG> g_firstHang{0};
// The threads that hung, for the test to see them live on and end.
std::mutex g_hungLock;
std::vector<HANDLE> g_hungThreads;

NtQueryObjectFn RealQueryObject() {
  return reinterpret_cast<NtQueryObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
}

bool NameHas(HANDLE handle, const wchar_t* marker) {
  alignas(8) BYTE buffer[4096];
  ULONG returned = 0;
  if (RealQueryObject()(handle, 1, buffer, sizeof buffer, &returned) < 0) return false;
  const UNICODE_STRING* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  return name->Buffer != nullptr &&
         std::wstring(name->Buffer, name->Length / sizeof(wchar_t)).find(marker) !=
             std::wstring::npos;
}

void Hang() {
  InterlockedIncrement(&g_hung);
  ULONGLONG none = 0;
  g_firstHang.compare_exchange_strong(none, GetTickCount64());
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                  SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0);
  {
    std::lock_guard<std::mutex> lock(g_hungLock);
    g_hungThreads.push_back(self);
  }
  WaitForSingleObject(g_never, INFINITE);
}

// How many of the threads that hung still run (none was terminated: each
// one was given up where it waited).
size_t HungThreadsAlive() {
  std::lock_guard<std::mutex> lock(g_hungLock);
  size_t alive = 0;
  for (HANDLE thread : g_hungThreads) alive += WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
  return alive;
}

// Lets the hung queries return, and waits for their threads to end: each
// given-up worker leaves by itself, freeing what it held. True when all did.
bool ReleaseHungThreads() {
  SetEvent(g_never);
  std::lock_guard<std::mutex> lock(g_hungLock);
  bool ended = true;
  for (HANDLE thread : g_hungThreads) {
    ended = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0 && ended;
    CloseHandle(thread);
  }
  g_hungThreads.clear();
  return ended;
}

LONG NTAPI HangingQueryObject(HANDLE handle, ULONG cls, PVOID info, ULONG length, PULONG out) {
  if (cls == 1 && NameHas(handle, L"hang-name")) Hang();
  return RealQueryObject()(handle, cls, info, length, out);
}

using NtQueryAttributesFileFn = LONG(NTAPI*)(POBJECT_ATTRIBUTES, PVOID);
NtQueryAttributesFileFn RealQueryAttributes() {
  return reinterpret_cast<NtQueryAttributesFileFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryAttributesFile")));
}

LONG NTAPI HangingQueryFile(HANDLE file, PVOID io, PVOID info, ULONG length, ULONG cls) {
  if (NameHas(file, L"hang-kind")) Hang();
  return reinterpret_cast<NtQueryInformationFileFn>(reinterpret_cast<void*>(GetProcAddress(
      GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")))(file, io, info, length, cls);
}

// Scripts the hangs while it lives; at its end the hung queries return and
// their threads end.
class Hangs {
 public:
  Hangs() {
    g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hung = 0;
    g_firstHang = 0;
    script_.Replace("NtQueryObject", reinterpret_cast<void*>(&HangingQueryObject));
    script_.Replace("NtQueryInformationFile", reinterpret_cast<void*>(&HangingQueryFile));
  }
  ~Hangs() {
    EXPECT_TRUE(ReleaseHungThreads()) << "a given-up worker did not end";
    CloseHandle(g_never);
  }

 private:
  ProcAddressScript script_;
};

TEST(HandleSurvey, HungQueriesAreTimedOutAndTheBatchBehindThemAnswered) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-hung");
  std::vector<std::string> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(dir.MakeFile("hang-name-" + std::to_string(i) + ".txt"));
    held.push_back(dir.MakeFile("fine-" + std::to_string(i) + ".txt"));
  }
  held.push_back(dir.MakeFile("hang-kind.txt"));
  held.push_back(dir.MakeFile("fine-last.txt"));
  FileHolder holder(held);
  ASSERT_TRUE(holder.ready());
  Balance balance;
  {
    Hangs hangs;
    Survey survey(L"M:\\", CORVANE_FLAG_NO_FOLDERS, 20);
    ASSERT_EQ(survey.hr, S_OK);
    EXPECT_EQ(g_hung, 4);
    EXPECT_EQ(survey.result->cTimedOut, 4u);
    // Hung in test code, not waiting inside a system-call stub (and never
    // shown suspended under Wine): none was terminated, each given up.
    EXPECT_EQ(HungThreadsAlive(), 4u);
    std::map<std::wstring, DWORD> expected;
    for (const std::string& path : held) {
      if (path.find("hang-name") != std::string::npos) continue;
      expected[std::wstring(path.begin(), path.end())] = CORVANE_KIND_FILE;
    }
    // A hung kind query leaves the name known: the file is listed.
    EXPECT_EQ(survey.Uses(holder.pid()), expected) << Describe(survey.Uses(holder.pid()));
  }
  balance.Check("hung queries", 4);
}

// Workers given up in hung queries keep a thread each until their query
// returns. Past a few of them in the process no worker starts: the run asks
// nothing more, counts what is left as unresolved, and says so.
TEST(HandleSurvey, LostWorkersAreBoundedPerProcessAndFreedOnceTheyEnd) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-lost");
  std::vector<std::string> held;
  for (int i = 0; i < 12; ++i) held.push_back(dir.MakeFile("hang-name-" + std::to_string(i)));
  const std::string fine = dir.MakeFile("fine.txt");
  held.push_back(fine);
  FileHolder holder(held);
  ASSERT_TRUE(holder.ready());
  const std::wstring fineWide(fine.begin(), fine.end());
  const ULONG kBound = 8;
  Balance balance;
  {
    Hangs hangs;
    {
      Survey survey(L"M:\\", CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY, 10);
      ASSERT_EQ(survey.hr, S_OK);
      EXPECT_EQ(g_hung, static_cast<LONG>(kBound));
      EXPECT_EQ(survey.result->cTimedOut, kBound);
      EXPECT_GE(survey.result->cUnresolved, 12u - kBound) << "the hung names not asked";
      EXPECT_EQ(HungThreadsAlive(), kBound);
    }
    {
      // While they still run, a new run asks nothing at all.
      Survey survey(L"M:\\", CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY, 10);
      ASSERT_EQ(survey.hr, S_OK);
      EXPECT_EQ(g_hung, static_cast<LONG>(kBound));
      EXPECT_EQ(survey.result->cTimedOut, 0u);
      EXPECT_GE(survey.result->cUnresolved, static_cast<ULONG>(held.size()));
      EXPECT_TRUE(survey.Uses(holder.pid()).empty());
    }
  }
  // Once they have ended, runs ask again.
  {
    Survey survey(L"M:\\", CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY);
    ASSERT_EQ(survey.hr, S_OK);
    EXPECT_EQ(survey.Uses(holder.pid()).count(fineWide), 1u);
    EXPECT_EQ(survey.result->cTimedOut, 0u);
  }
  balance.Check("lost workers", kBound);
}

// What the DLL asks by name, and which handles it asks the kind of.
struct NameWatch {
  int byName = 0;                    // NtQueryAttributesFile calls
  std::vector<std::wstring> opened;  // CreateFileW and GetFileAttributesW names
  std::vector<std::wstring> kinds;   // names of handles asked FileStandardInformation
};
NameWatch* g_names = nullptr;
Interpose<decltype(&::CreateFileW)>* g_createFile = nullptr;
Interpose<decltype(&::GetFileAttributesW)>* g_attributes = nullptr;

std::wstring NameOf(HANDLE handle) {
  alignas(8) BYTE buffer[8192];
  ULONG returned = 0;
  if (RealQueryObject()(handle, 1, buffer, sizeof buffer, &returned) < 0) return L"?";
  const UNICODE_STRING* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  return name->Buffer == nullptr ? L"" : std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
}

LONG NTAPI CountedByName(POBJECT_ATTRIBUTES attributes, PVOID info) {
  ++g_names->byName;
  return RealQueryAttributes()(attributes, info);
}

LONG NTAPI WatchedQueryFile(HANDLE file, PVOID io, PVOID info, ULONG length, ULONG cls) {
  if (cls == 5) g_names->kinds.push_back(NameOf(file));
  return ProcAddressScript::RealQueryInformationFile()(file, io, info, length, cls);
}

HANDLE WINAPI WatchedCreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                DWORD disposition, DWORD flags, HANDLE templ) {
  g_names->opened.push_back(name);
  return g_createFile->original()(name, access, share, sa, disposition, flags, templ);
}

DWORD WINAPI WatchedAttributes(LPCWSTR name) {
  g_names->opened.push_back(name);
  return g_attributes->original()(name);
}

// Placement comes first: a handle out of the scope is never asked anything
// but its name, and no name of anybody's file is opened.
TEST(HandleSurvey, NoNameIsOpenedAndOnlyHandlesInTheScopeAreAskedTheirKind) {
  CORVANE_REQUIRE_DRIVE('M');
  CORVANE_REQUIRE_DRIVE('N');
  ScratchDir in('M', "survey-kind-in");
  ScratchDir out('M', "survey-kind-out");
  ScratchDir other('N', "survey-kind-other");
  const std::string inFile = in.MakeFile("a.txt");
  const std::string inFolder = in.At("sub");
  ASSERT_TRUE(CreateDirectoryA(inFolder.c_str(), nullptr));
  FileHolder holder({inFile, inFolder + "\\", out.MakeFile("b.txt"), other.MakeFile("c.txt")},
                    out.path());
  ASSERT_TRUE(holder.ready());
  const std::wstring scope(in.path().begin(), in.path().end());
  NameWatch watch;
  g_names = &watch;
  std::vector<std::wstring> images;  // of the processes listed
  {
    ProcAddressScript script;
    script.Replace("NtQueryAttributesFile", reinterpret_cast<void*>(&CountedByName));
    script.Replace("NtQueryInformationFile", reinterpret_cast<void*>(&WatchedQueryFile));
    Interpose<decltype(&::CreateFileW)> create("kernel32.dll", "CreateFileW", &WatchedCreateFile);
    Interpose<decltype(&::GetFileAttributesW)> attributes("kernel32.dll", "GetFileAttributesW",
                                                          &WatchedAttributes);
    g_createFile = &create;
    g_attributes = &attributes;
    Survey survey(scope, CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY);
    ASSERT_EQ(survey.hr, S_OK);
    const std::wstring a = scope + L"\\a.txt", sub = scope + L"\\sub";
    EXPECT_EQ(survey.Uses(holder.pid()),
              (UseMap{{a, CORVANE_KIND_FILE}, {sub, CORVANE_KIND_DIRECTORY}}))
        << Describe(survey.Uses(holder.pid()));
    EXPECT_EQ(script.lookups("NtQueryAttributesFile"), 0);
    for (ULONG p = 0; p < survey.result->cProcesses; ++p) {
      images.push_back(survey.result->pProcesses[p].pszImagePath);
    }
    g_createFile = nullptr;
    g_attributes = nullptr;
  }
  g_names = nullptr;
  EXPECT_EQ(watch.byName, 0);
  // Only the run's own probe, the scope itself and the images of the
  // processes listed (their version resources name the application) are
  // opened by name.
  for (const std::wstring& name : watch.opened) {
    const bool image = std::find(images.begin(), images.end(), name) != images.end();
    EXPECT_TRUE(name == L"NUL" || name.find(scope) != std::wstring::npos || image) << Narrow(name);
  }
  // The kind is asked of the two handles in the scope, and of no other.
  std::string kinds;
  for (const std::wstring& name : watch.kinds) kinds += Narrow(name) + "\n";
  size_t inScope = 0;
  for (const std::wstring& name : watch.kinds) {
    const bool ours = name.find(L"survey-kind-in") != std::wstring::npos;
    inScope += ours ? 1 : 0;
    EXPECT_TRUE(ours) << kinds;
  }
  EXPECT_GE(inScope, 2u) << kinds;
}

// --- Short names and names that differ only in case -------------------------

// Names of open files as the test scripts them: the name query of a handle
// whose real name is a key answers the value instead. Windows names files
// in device form, and with a short component where the opener used one.
struct NameScript {
  std::map<std::wstring, std::wstring> names;  // real name -> answered name
  std::map<std::wstring, std::wstring> longs;  // real name -> FileNormalizedNameInformation
  std::map<std::wstring, int> longAsked;       // real name -> class 48 queries
  std::map<std::wstring, int> idAsked;         // real name -> FileInternalInformation queries
  std::wstring toggled;                        // its handles answer with this spelling in turn
  std::wstring toggledSpelling;
  int toggles = 0;
};
NameScript* g_script = nullptr;

LONG AnswerName(const std::wstring& name, PVOID info, ULONG length, PULONG returned) {
  SIZE_T needed = 0;
  const LONG status = AnswerUnicodeString(name, info, length, &needed);
  if (returned != nullptr) *returned = static_cast<ULONG>(needed);
  return status;
}

LONG NTAPI ScriptedNameQuery(HANDLE handle, ULONG cls, PVOID info, ULONG length, PULONG out) {
  if (cls == 1) {
    const std::wstring real = NameOf(handle);
    const auto it = g_script->names.find(real);
    if (it != g_script->names.end()) return AnswerName(it->second, info, length, out);
    if (real == g_script->toggled && g_script->toggles++ % 2 == 1) {
      return AnswerName(g_script->toggledSpelling, info, length, out);
    }
  }
  return RealQueryObject()(handle, cls, info, length, out);
}

LONG NTAPI ScriptedFileQuery(HANDLE file, PVOID io, PVOID info, ULONG length, ULONG cls) {
  if (cls == 48) {
    const std::wstring real = NameOf(file);
    ++g_script->longAsked[real];
    if (real.find(L"hang-long") != std::wstring::npos) Hang();
    const auto it = g_script->longs.find(real);
    if (it == g_script->longs.end() || it->second.empty()) {
      return static_cast<LONG>(0xC0000022);  // STATUS_ACCESS_DENIED
    }
    const ULONG bytes = static_cast<ULONG>(it->second.size() * sizeof(wchar_t));
    if (length < sizeof(ULONG) + bytes) return static_cast<LONG>(0x80000005);
    *static_cast<ULONG*>(info) = bytes;
    std::copy(it->second.begin(), it->second.end(),
              reinterpret_cast<wchar_t*>(static_cast<BYTE*>(info) + sizeof(ULONG)));
    static_cast<IO_STATUS_BLOCK*>(io)->Status = 0;
    static_cast<IO_STATUS_BLOCK*>(io)->Information = sizeof(ULONG) + bytes;
    return 0;
  }
  if (cls == 6) ++g_script->idAsked[NameOf(file)];
  return ProcAddressScript::RealQueryInformationFile()(file, io, info, length, cls);
}

// A handle named with a short component on the scope's volume is compared
// in its long form, which the worker asks of the handle; no other name is
// asked for one: not on another volume, not without a component of that
// shape (Office's ~$ lock files included). A short name whose long form is
// refused may lie in the scope: unresolved.
TEST(HandleSurvey, ShortNamesOnTheScopesVolumeAreComparedInTheirLongForm) {
  CORVANE_REQUIRE_DRIVE('M');
  CORVANE_REQUIRE_DRIVE('N');
  ScratchDir dir('M', "survey-short");
  ScratchDir other('N', "survey-short");
  for (const char* folder : {"johnsmith", "otherdir", "outside"}) {
    ASSERT_TRUE(CreateDirectoryA(dir.At(folder).c_str(), nullptr));
  }
  const std::wstring volume = DriveDevice(L'M');
  ASSERT_FALSE(volume.empty());
  const std::wstring rel = Wide(dir.path()).substr(2);  // \survey-short-...
  const std::wstring otherRel = Wide(other.path()).substr(2);
  struct Held {
    const char* file;
    bool onN;
    std::wstring answered;  // below the drive's device
    std::wstring longName;  // FileNormalizedNameInformation; empty: refused
    bool asked;
  } held[] = {
      {"johnsmith\\f.txt", false, L"\\JOHNSM~1\\f.txt", L"\\johnsmith\\f.txt", true},
      {"johnsmith\\g.txt", false, L"\\JOHNSM~2\\g.txt", L"", true},
      {"johnsmith\\hang-long.txt", false, L"\\JOHNSM~3\\hang-long.txt", L"", true},
      {"otherdir\\k.txt", false, L"\\OTHERD~1\\k.txt", L"\\otherdir\\k.txt", true},
      {"outside\\~$a.docx", false, L"\\outside\\~$a.docx", L"", false},
      {"outside\\plain.txt", false, L"\\outside\\plain.txt", L"", false},
      {"n.txt", true, L"\\JOHNSM~1\\n.txt", L"\\johnsmith\\n.txt", false},
  };
  NameScript script;
  std::vector<std::string> paths;
  for (const Held& h : held) {
    const std::string path = (h.onN ? other : dir).MakeFile(h.file);
    paths.push_back(path);
    const std::wstring real = L"\\??\\" + Wide(path);
    const std::wstring device = h.onN ? DriveDevice(L'N') : volume;
    script.names[real] = device + (h.onN ? otherRel : rel) + h.answered;
    if (!h.longName.empty()) script.longs[real] = (h.onN ? otherRel : rel) + h.longName;
  }
  FileHolder holder(paths);
  ASSERT_TRUE(holder.ready());
  const std::wstring scope = Wide(dir.At("johnsmith"));
  g_script = &script;
  g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_hung = 0;
  {
    ProcAddressScript patch;
    patch.Replace("NtQueryObject", reinterpret_cast<void*>(&ScriptedNameQuery));
    patch.Replace("NtQueryInformationFile", reinterpret_cast<void*>(&ScriptedFileQuery));
    Survey survey(scope, CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY, 20);
    ASSERT_EQ(survey.hr, S_OK);
    EXPECT_EQ(survey.Uses(holder.pid()), (UseMap{{scope + L"\\f.txt", CORVANE_KIND_FILE}}))
        << Describe(survey.Uses(holder.pid()));
    EXPECT_GE(survey.result->cUnresolved, 1u) << "g.txt's long form was refused";
    // The hung long-name query is bounded like any other: counted, its
    // worker given up (it hangs in test code), the rest of the batch asked.
    EXPECT_EQ(survey.result->cTimedOut, 1u);
    EXPECT_EQ(g_hung, 1);
    EXPECT_EQ(HungThreadsAlive(), 1u);
  }
  EXPECT_TRUE(ReleaseHungThreads()) << "a given-up worker did not end";
  CloseHandle(g_never);
  g_script = nullptr;
  for (size_t i = 0; i < paths.size(); ++i) {
    const int asked = script.longAsked[L"\\??\\" + Wide(paths[i])];
    EXPECT_EQ(asked, held[i].asked ? 1 : 0) << held[i].file;
  }
  int total = 0;
  for (const auto& asked : script.longAsked) total += asked.second;
  EXPECT_EQ(total, 4) << "only the four short names on the scope's volume are asked";
}

// Creates `path` with exactly that spelling. Opening a name that does not
// exist matches an existing one without regard to case under Wine, so a
// second spelling goes through Wine's \\?\unix\ form of its folder, whose
// last component is taken as spelt. False when the folder keeps no two
// spellings (a case-insensitive folder on Windows).
bool CreateSpelt(const std::wstring& folder, const std::wstring& name) {
  HANDLE file = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    char* unixFolder = unixName != nullptr ? unixName(folder.c_str()) : nullptr;
    if (unixFolder == nullptr) return false;
    const std::wstring viaUnix = L"\\\\?\\unix" + Wide(unixFolder) + L"/" + name;
    HeapFree(GetProcessHeap(), 0, unixFolder);
    file = CreateFileW(viaUnix.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// Two files whose names differ only in case (a case-sensitive folder) are
// two uses; one file opened under two spellings is one. Only such pairs are
// asked their file's identity.
TEST(HandleSurvey, NamesThatDifferOnlyInCaseMergeOnlyWhenTheyAreOneFile) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-case");
  const std::wstring folder = Wide(dir.path());
  const std::wstring upper = folder + L"\\\x00C4.txt", lower = folder + L"\\\x00E4.txt";
  ASSERT_TRUE(CreateSpelt(folder, L"\x00C4.txt"));
  if (!CreateSpelt(folder, L"\x00E4.txt")) GTEST_SKIP() << "the folder is not case-sensitive";
  const std::wstring one = Wide(dir.MakeFile("one.txt"));
  const std::wstring plain = Wide(dir.MakeFile("plain.txt"));
  // The holder opens one.txt twice; Windows would name the second handle as
  // it was opened, ONE.TXT.
  FileHolder holder(WideHold({upper, lower, one, one, plain}));
  ASSERT_TRUE(holder.ready());
  NameScript script;
  script.toggled = L"\\??\\" + one;
  script.toggledSpelling = L"\\??\\" + folder + L"\\ONE.TXT";
  // Keyed before the count, so that the test's own blocks balance.
  for (const std::wstring& path : {upper, lower, one, plain}) script.idAsked[L"\\??\\" + path] = 0;
  g_script = &script;
  Balance balance;
  {
    ProcAddressScript patch;
    patch.Replace("NtQueryObject", reinterpret_cast<void*>(&ScriptedNameQuery));
    patch.Replace("NtQueryInformationFile", reinterpret_cast<void*>(&ScriptedFileQuery));
    Survey survey(folder, CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY);
    ASSERT_EQ(survey.hr, S_OK);
    const UseMap uses = survey.Uses(holder.pid());
    EXPECT_EQ(uses.size(), 4u) << Describe(uses);
    EXPECT_EQ(uses.count(upper), 1u) << Describe(uses);
    EXPECT_EQ(uses.count(lower), 1u) << Describe(uses);
    EXPECT_EQ(uses.count(plain), 1u) << Describe(uses);
    EXPECT_EQ(uses.count(one) + uses.count(folder + L"\\ONE.TXT"), 1u) << Describe(uses);
  }
  g_script = nullptr;
  balance.Check("case-only names");
  // Each spelling of the two pairs once; nothing else.
  std::string asked;
  int total = 0;
  for (const auto& entry : script.idAsked) {
    asked += Narrow(entry.first) + " " + std::to_string(entry.second) + "\n";
    total += entry.second;
  }
  EXPECT_EQ(script.idAsked[L"\\??\\" + plain], 0) << asked;
  EXPECT_EQ(script.idAsked[L"\\??\\" + upper], 1) << asked;
  EXPECT_EQ(script.idAsked[L"\\??\\" + lower], 1) << asked;
  EXPECT_EQ(total, 4) << asked;
}

// The thread error modes seen inside the DLL's calls: on the host's thread
// while the scope is resolved, and on the workers while they name handles.
struct ErrorModes {
  DWORD host = 0;
  std::vector<DWORD> hostDuringScope;
  std::vector<DWORD> workers;
};
ErrorModes* g_modes = nullptr;
Interpose<decltype(&::QueryDosDeviceW)>* g_queryDos = nullptr;

DWORD WINAPI ModeWatchingQueryDosDevice(LPCWSTR name, LPWSTR target, DWORD size) {
  if (GetCurrentThreadId() == g_modes->host)
    g_modes->hostDuringScope.push_back(GetThreadErrorMode());
  return g_queryDos->original()(name, target, size);
}

LONG NTAPI ModeWatchingQueryObject(HANDLE handle, ULONG cls, PVOID info, ULONG length, PULONG out) {
  if (GetCurrentThreadId() != g_modes->host) g_modes->workers.push_back(GetThreadErrorMode());
  return RealQueryObject()(handle, cls, info, length, out);
}

TEST(HandleSurvey, NoHardErrorBoxesOnWorkersOrWhileTheScopeIsResolvedAndTheHostsModeStays) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-error-mode");
  FileHolder holder({dir.MakeFile("held.txt")});
  ASSERT_TRUE(holder.ready());
  DWORD before = 0;
  ASSERT_TRUE(SetThreadErrorMode(SEM_NOGPFAULTERRORBOX, &before));
  ErrorModes modes;
  modes.host = GetCurrentThreadId();
  g_modes = &modes;
  {
    ProcAddressScript script;
    script.Replace("NtQueryObject", reinterpret_cast<void*>(&ModeWatchingQueryObject));
    Interpose<decltype(&::QueryDosDeviceW)> dos("kernel32.dll", "QueryDosDeviceW",
                                                &ModeWatchingQueryDosDevice);
    g_queryDos = &dos;
    Survey survey(std::wstring(dir.path().begin(), dir.path().end()));
    ASSERT_EQ(survey.hr, S_OK);
    EXPECT_EQ(GetThreadErrorMode(), static_cast<DWORD>(SEM_NOGPFAULTERRORBOX));
    g_queryDos = nullptr;
  }
  g_modes = nullptr;
  SetThreadErrorMode(before, nullptr);
  ASSERT_FALSE(modes.hostDuringScope.empty());
  ASSERT_FALSE(modes.workers.empty());
  // The host's own bits stay; the worker's mode is its own.
  for (DWORD mode : modes.hostDuringScope) {
    EXPECT_EQ(mode, static_cast<DWORD>(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS));
  }
  for (DWORD mode : modes.workers) EXPECT_NE(mode & SEM_FAILCRITICALERRORS, 0u);
}

// GetProcAddress of a second copy of the DLL: its name query hangs as above.
FARPROC WINAPI CopyGetProcAddress(HMODULE module, LPCSTR name) {
  if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0 && lstrcmpA(name, "NtQueryObject") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&HangingQueryObject));
  }
  return GetProcAddress(module, name);
}

TEST(HandleSurvey, TheDllUnloadsOnceItsThreadsHaveLeftEvenAfterAForcedEnd) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-unload");
  FileHolder holder({dir.MakeFile("hang-name.txt"), dir.MakeFile("fine.txt")});
  ASSERT_TRUE(holder.ready());
  const std::string copy = BesideExe("corvane_unload.dll");
  ASSERT_TRUE(CopyFileA(BesideExe("Corvane.dll").c_str(), copy.c_str(), FALSE));
  for (bool hang : {false, true}) {
    HMODULE module = LoadLibraryA(copy.c_str());
    ASSERT_NE(module, nullptr);
    const auto detect = reinterpret_cast<PFN_DETECTFILEUSEDEXW>(
        reinterpret_cast<void*>(GetProcAddress(module, "DetectFileUsedExW")));
    const auto release = reinterpret_cast<PFN_FREEDETECTRESULT>(
        reinterpret_cast<void*>(GetProcAddress(module, "FreeDetectResult")));
    ASSERT_TRUE(detect != nullptr && release != nullptr);
    {
      g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      g_hung = 0;
      std::unique_ptr<ImportPatch> patch(
          hang ? new ImportPatch(module, "kernel32.dll", "GetProcAddress",
                                 reinterpret_cast<void*>(&CopyGetProcAddress))
               : nullptr);
      CORVANE_OPTIONS options = {};
      options.cbSize = CORVANE_OPTIONS_V1_SIZE;
      options.dwFlags = CORVANE_FLAG_NO_FOLDERS;
      options.dwQueryTimeoutMs = 20;
      CORVANE_RESULT* result = kSentinel;
      ASSERT_EQ(detect(L"M:\\", &options, &result), S_OK);
      EXPECT_EQ(result->cTimedOut, hang ? 1u : 0u);
      release(result);
    }
    // The host lets go at once. A worker given up in its hung query holds
    // its own reference, and so does the idle worker that the run kept: the
    // module goes when they have left it.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_NE(GetModuleHandleA("corvane_unload.dll"), nullptr) << "held by the idle worker";
    if (hang) {
      EXPECT_EQ(HungThreadsAlive(), 1u);
      EXPECT_TRUE(ReleaseHungThreads());
    }
    CloseHandle(g_never);
    EXPECT_TRUE(AwaitThreadsOf(module));
    EXPECT_EQ(GetModuleHandleA("corvane_unload.dll"), nullptr)
        << (hang ? "after a given-up worker left" : "after a run");
  }
  DeleteFileA(copy.c_str());
}

// CreateThread of the DLL, counted, and refused from the n-th call on (0:
// none refused).
int g_threadsStarted = 0;
int g_refuseThreadFrom = 0;
Interpose<decltype(&::CreateThread)>* g_createThread = nullptr;
HANDLE WINAPI RefusingCreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack,
                                   LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                   LPDWORD id) {
  if (++g_threadsStarted >= g_refuseThreadFrom && g_refuseThreadFrom != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return g_createThread->original()(sa, stack, start, parameter, flags, id);
}

TEST(HandleSurvey, NoWorkerThreadIsAnErrorNeverAnEmptyAnswer) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-no-thread");
  FileHolder holder({dir.MakeFile("hang-name.txt"), dir.MakeFile("fine.txt")});
  ASSERT_TRUE(holder.ready());
  struct Case {
    const char* name;
    int refuseFrom;  // the first refused CreateThread
  };
  const Case cases[] = {
      {"no worker at all", 1},
      {"no new worker after a forced end", 2},
  };
  for (const Case& c : cases) {
    Balance balance;
    {
      Hangs hangs;
      g_threadsStarted = 0;
      g_refuseThreadFrom = c.refuseFrom;
      Interpose<decltype(&::CreateThread)> create("kernel32.dll", "CreateThread",
                                                  &RefusingCreateThread);
      g_createThread = &create;
      Survey survey(L"M:\\", CORVANE_FLAG_NO_FOLDERS, 20);
      EXPECT_EQ(survey.hr, E_OUTOFMEMORY) << c.name;
      EXPECT_EQ(survey.result, nullptr) << c.name;
      g_createThread = nullptr;
    }
    balance.Check(c.name, c.refuseFrom == 2 ? 1 : 0);
  }
}

// A run's worker stays idle for the process's next run, which takes it
// rather than start a thread; of runs that overlap, one worker stays; and
// with no run to take it, it leaves.
TEST(HandleSurvey, TheNextRunTakesTheIdleWorkerWhichLeavesWhenNoneComes) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-idle-worker");
  const std::string file = dir.MakeFile("kept.txt");
  const std::wstring wide(file.begin(), file.end());
  FileHolder holder({file});
  ASSERT_TRUE(holder.ready());
  const HMODULE dll = Corvane().module;
  Balance balance;
  ASSERT_TRUE(ThreadsStartedIn(dll).empty());
  const DWORD flags = CORVANE_FLAG_NO_FOLDERS | CORVANE_FLAG_HANDLES_ONLY;
  {
    Survey first(L"M:\\", flags);
    ASSERT_EQ(first.hr, S_OK);
  }
  ASSERT_EQ(ThreadsStartedIn(dll).size(), 1u) << "the first run's worker, idle";
  {
    g_threadsStarted = 0;
    g_refuseThreadFrom = 0;
    Interpose<decltype(&::CreateThread)> create("kernel32.dll", "CreateThread",
                                                &RefusingCreateThread);
    g_createThread = &create;
    Survey second(L"M:\\", flags);
    ASSERT_EQ(second.hr, S_OK);
    EXPECT_EQ(second.Uses(holder.pid()).count(wide), 1u);
    EXPECT_EQ(g_threadsStarted, 0) << "the second run started a thread";
    // A run nested in the routine finds no idle worker: it starts one, and
    // one of the two stays.
    struct Nest {
      DWORD flags;
      HRESULT hr = E_FAIL;
      bool done = false;
      static BOOL CALLBACK Routine(ULONG, ULONG, PVOID context) {
        Nest* nest = static_cast<Nest*>(context);
        if (!nest->done) {
          nest->done = true;
          Survey nested(L"M:\\", nest->flags);
          nest->hr = nested.hr;
        }
        return TRUE;
      }
    } nest{flags};
    g_threadsStarted = 0;
    Survey outer(L"M:\\", flags, 0, &Nest::Routine, &nest);
    EXPECT_EQ(outer.hr, S_OK);
    EXPECT_EQ(nest.hr, S_OK);
    EXPECT_EQ(g_threadsStarted, 1) << "the nested run's worker";
    g_createThread = nullptr;
  }
  EXPECT_EQ(ThreadsStartedIn(dll).size(), 1u) << "one idle worker of the two";
  EXPECT_TRUE(AwaitThreadsOf(dll)) << "the idle worker never left";
  balance.Check("an idle worker taken, then left");
}

// Scripted snapshot service.
LONG NTAPI DeniedSnapshot(ULONG, PVOID, ULONG, PULONG) { return static_cast<LONG>(0xC0000022); }

LONG NTAPI EmptySnapshot(ULONG cls, PVOID info, ULONG length, PULONG returned) {
  const LONG status = ProcAddressScript::RealQuerySystemInformation()(cls, info, length, returned);
  if (status >= 0) *static_cast<ULONG_PTR*>(info) = 0;
  return status;
}

Interpose<decltype(&::HeapAlloc)>* g_heap = nullptr;
LPVOID WINAPI RefusingLargeHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  if (size >= 0x8000) return nullptr;
  return g_heap->original()(heap, flags, size);
}

TEST(HandleSurvey, NoSnapshotOrNoFileTypeIsAnErrorNeverAnEmptyAnswer) {
  CORVANE_REQUIRE_DRIVE('M');
  struct Case {
    const char* name;
    void* service;  // null: the entry point is missing
    bool heapRefused;
    HRESULT expected;
  };
  const Case cases[] = {
      {"service refuses", reinterpret_cast<void*>(&DeniedSnapshot), false,
       HRESULT_FROM_NT(0xC0000022)},
      {"no service", nullptr, false, HRESULT_FROM_NT(0xC000007A)},
      {"heap refuses the block", reinterpret_cast<void*>(&EmptySnapshot), true, E_OUTOFMEMORY},
      {"own probe not listed", reinterpret_cast<void*>(&EmptySnapshot), false,
       HRESULT_FROM_NT(0xC0000024)},
  };
  for (const Case& c : cases) {
    Balance balance;
    {
      ProcAddressScript script;
      if (c.service == nullptr) {
        script.Refuse("ZwQuerySystemInformation");
      } else {
        script.Replace("ZwQuerySystemInformation", c.service);
      }
      std::unique_ptr<Interpose<decltype(&::HeapAlloc)>> heap;
      if (c.heapRefused) {
        heap.reset(new Interpose<decltype(&::HeapAlloc)>("kernel32.dll", "HeapAlloc",
                                                         &RefusingLargeHeapAlloc));
        g_heap = heap.get();
      }
      Survey survey(L"M:\\");
      EXPECT_EQ(survey.hr, c.expected) << c.name;
      EXPECT_EQ(survey.result, nullptr) << c.name;
      heap.reset();
      g_heap = nullptr;
    }
    balance.Check(c.name);
  }
}

// Refuses the k-th block that the DLL asks of the heap or the C runtime
// (a block that realloc would grow counts as asked).
long g_allocations = 0;
long g_refuseAt = 0;
Interpose<decltype(&::HeapAlloc)>* g_countedHeap = nullptr;
Interpose<void* (*)(size_t)>* g_countedMalloc = nullptr;
Interpose<void* (*)(void*, size_t)>* g_countedRealloc = nullptr;
Interpose<void* (*)(size_t, size_t)>* g_countedCalloc = nullptr;
bool Refuse() { return ++g_allocations == g_refuseAt; }
LPVOID WINAPI CountedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  return Refuse() ? nullptr : g_countedHeap->original()(heap, flags, size);
}
void* __cdecl CountedMalloc(size_t size) {
  return Refuse() ? nullptr : g_countedMalloc->original()(size);
}
void* __cdecl CountedRealloc(void* block, size_t size) {
  return Refuse() ? nullptr : g_countedRealloc->original()(block, size);
}
void* __cdecl CountedCalloc(size_t count, size_t size) {
  return Refuse() ? nullptr : g_countedCalloc->original()(count, size);
}

TEST(HandleSurvey, EveryRefusedBlockFailsTheRunOrMissesNothing) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-memory");
  const std::string file = dir.MakeFile("kept.txt");
  const std::wstring wide(file.begin(), file.end());
  FileHolder holder({file});
  ASSERT_TRUE(holder.ready());
  Balance whole(Balance::kProcessOnly);
  for (long k = 1;; ++k) {
    Balance balance(Balance::kDllOnly);
    long asked = 0;
    {
      g_allocations = 0;
      g_refuseAt = k;
      Interpose<decltype(&::HeapAlloc)> heap("kernel32.dll", "HeapAlloc", &CountedHeapAlloc);
      Interpose<void* (*)(size_t)> crt("msvcrt.dll", "malloc", &CountedMalloc);
      Interpose<void* (*)(void*, size_t)> grow("msvcrt.dll", "realloc", &CountedRealloc);
      Interpose<void* (*)(size_t, size_t)> zeroed("msvcrt.dll", "calloc", &CountedCalloc);
      g_countedHeap = &heap;
      g_countedMalloc = &crt;
      g_countedRealloc = &grow;
      g_countedCalloc = &zeroed;
      Survey survey(L"M:\\");
      asked = g_allocations;
      if (survey.hr == S_OK) {
        EXPECT_EQ(survey.Uses(holder.pid()).count(wide), 1u) << "block " << k;
      } else {
        EXPECT_EQ(survey.hr, E_OUTOFMEMORY) << "block " << k;
        EXPECT_EQ(survey.result, nullptr) << "block " << k;
      }
      g_refuseAt = 0;
    }
    balance.Check(("block " + std::to_string(k)).c_str());
    if (asked < k) {
      // The run asked for fewer blocks: every one was refused once.
      EXPECT_GT(k, 20) << "too few blocks seen";
      break;
    }
  }
  whole.Check("every block refused once");
}

// A progress routine that records its calls and answers FALSE from call
// `cancelAt` on (0: never), and may run a nested survey on call `nestAt`.
struct Listener {
  struct Call {
    ULONG done, total;
    DWORD thread;
    ULONGLONG tick;
  };
  std::vector<Call> calls;
  ULONG cancelAt = 0;
  ULONG nestAt = 0;
  std::wstring nestScope;
  HRESULT nestedHr = E_FAIL;
  std::map<std::wstring, DWORD> nestedHolderUses;
  std::map<std::wstring, DWORD> nestedHostUses;
  DWORD holder = 0;

  static BOOL CALLBACK Routine(ULONG done, ULONG total, PVOID context) {
    Listener* self = static_cast<Listener*>(context);
    self->calls.push_back({done, total, GetCurrentThreadId(), GetTickCount64()});
    const ULONG n = static_cast<ULONG>(self->calls.size());
    if (n == self->nestAt) {
      Survey nested(self->nestScope);
      self->nestedHr = nested.hr;
      self->nestedHolderUses = nested.Uses(self->holder);
      self->nestedHostUses = nested.Uses(GetCurrentProcessId());
    }
    return self->cancelAt == 0 || n < self->cancelAt;
  }
};

void ExpectOrderly(const Listener& listener, bool finished, const char* what) {
  ASSERT_FALSE(listener.calls.empty()) << what;
  for (size_t i = 0; i < listener.calls.size(); ++i) {
    const Listener::Call& call = listener.calls[i];
    EXPECT_EQ(call.thread, GetCurrentThreadId()) << what;
    EXPECT_GE(call.total, 1u) << what;
    EXPECT_LE(call.done, call.total) << what;
    if (i > 0) {
      EXPECT_GE(call.done, listener.calls[i - 1].done) << what << " call " << i;
    }
  }
  if (finished) {
    EXPECT_EQ(listener.calls.back().done, listener.calls.back().total) << what;
  }
}

TEST(HandleSurvey, ProgressCancelAndNestedRunsFromTheRoutine) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-progress");
  std::vector<std::string> held;
  for (int i = 0; i < 40; ++i) held.push_back(dir.MakeFile("f" + std::to_string(i) + ".txt"));
  held.push_back(dir.MakeFile("hang-name.txt"));
  FileHolder holder(held);
  ASSERT_TRUE(holder.ready());
  const std::wstring first(held[0].begin(), held[0].end());
  struct Case {
    const char* name;
    ULONG cancelAt;
    ULONG nestAt;
    bool hang;  // a name query of the holder hangs (time-out 300 ms)
  };
  const Case cases[] = {
      {"runs to the end", 0, 0, false},
      {"reported while a query hangs", 0, 0, true},
      {"cancelled at once", 1, 0, false},
      {"cancelled midway", 3, 0, false},
      {"cancelled while a query hangs", 0, 0, true},
      {"nested run from the routine", 0, 2, false},
  };
  for (const Case& c : cases) {
    const bool cancelWhileHung = std::string(c.name) == "cancelled while a query hangs";
    Balance balance;
    {
      Listener listener;
      listener.cancelAt = c.cancelAt;
      listener.nestAt = c.nestAt;
      listener.nestScope = std::wstring(dir.path().begin(), dir.path().end());
      listener.holder = holder.pid();
      std::unique_ptr<Hangs> hangs(c.hang ? new Hangs() : nullptr);
      if (cancelWhileHung) listener.cancelAt = 0;
      // Cancels from the first call after a query began to hang.
      struct Hooked {
        static BOOL CALLBACK Routine(ULONG done, ULONG total, PVOID context) {
          Listener* l = static_cast<Listener*>(context);
          const BOOL more = Listener::Routine(done, total, context);
          return more && !(l->cancelAt == ~0u && g_firstHang != 0);
        }
      };
      if (cancelWhileHung) listener.cancelAt = ~0u;
      Survey survey(L"M:\\", CORVANE_FLAG_NO_FOLDERS, c.hang ? 300 : 0,
                    cancelWhileHung ? &Hooked::Routine : &Listener::Routine, &listener);
      const bool cancelled = c.cancelAt != 0 || cancelWhileHung;
      if (cancelled) {
        EXPECT_EQ(survey.hr, HRESULT_FROM_WIN32(ERROR_CANCELLED)) << c.name;
        EXPECT_EQ(survey.result, nullptr) << c.name;
        if (c.cancelAt != 0) {
          EXPECT_EQ(listener.calls.size(), c.cancelAt) << c.name;
        }
      } else {
        ASSERT_EQ(survey.hr, S_OK) << c.name;
        EXPECT_EQ(survey.Uses(holder.pid()).count(first), 1u) << c.name;
      }
      ExpectOrderly(listener, !cancelled, c.name);
      if (c.hang) {
        // The routine heard from the run while the query hung.
        bool heard = false;
        for (const Listener::Call& call : listener.calls) heard |= call.tick > g_firstHang;
        EXPECT_TRUE(heard) << c.name;
      }
      if (c.nestAt != 0) {
        EXPECT_EQ(listener.nestedHr, S_OK) << c.name;
        EXPECT_EQ(listener.nestedHolderUses.count(first), 1u) << c.name;
        // The outer run's own duplicates are not the host's uses.
        EXPECT_TRUE(listener.nestedHostUses.empty()) << Describe(listener.nestedHostUses);
      }
    }
    balance.Check(c.name, c.hang ? 1 : 0);
  }
}

TEST(HandleSurvey, TraceWritesOneLinePerHandleAndNothingWithoutIt) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-trace");
  const std::string file = dir.MakeFile("traced.txt");
  FileHolder holder({file});
  ASSERT_TRUE(holder.ready());
  for (DWORD flags : {DWORD{0}, DWORD{CORVANE_FLAG_TRACE}}) {
    DebugCapture capture;
    Survey survey(L"M:\\", CORVANE_FLAG_NO_FOLDERS | flags);
    ASSERT_EQ(survey.hr, S_OK);
    const std::vector<std::string> lines = capture.Texts();
    if (flags == 0) {
      EXPECT_TRUE(lines.empty()) << JoinLines(lines);
      continue;
    }
    const std::string expected =
        "DetectFileUsedExW: pid " + std::to_string(holder.pid()) + " handle 0x";
    size_t mine = 0;
    for (const std::string& line : lines) {
      if (line.compare(0, expected.size(), expected) == 0 &&
          line.find("in scope \\??\\" + file) != std::string::npos) {
        ++mine;
      }
    }
    EXPECT_EQ(mine, 1u) << JoinLines(lines);
    EXPECT_GE(lines.size(), survey.result->cFileHandles) << JoinLines(lines);
  }
}

// Runs of one thread of the overlap test.
struct OverlapThread {
  std::wstring file;
  DWORD holder = 0;
  int found = 0, hostUses = 0, failures = 0;
  ULONG timedOut = 0;

  static DWORD WINAPI Main(void* parameter) {
    OverlapThread* self = static_cast<OverlapThread*>(parameter);
    for (int i = 0; i < 3; ++i) {
      // The longest query time-out: under full load a name-query worker not
      // scheduled within the default 200 ms is given up and ends after the
      // call, which the thread and heap counts below would take for a leak.
      Survey survey(L"M:\\", CORVANE_FLAG_NO_FOLDERS, 10000);
      if (survey.hr != S_OK) {
        ++self->failures;
        continue;
      }
      self->timedOut += survey.result->cTimedOut;
      self->found += static_cast<int>(survey.Uses(self->holder).count(self->file));
      // The other runs' duplicates of the holder's file are not the host's
      // uses. (What the system opens for a moment inside their calls, such
      // as the volume for its serial, may show.)
      self->hostUses += static_cast<int>(survey.Uses(GetCurrentProcessId()).count(self->file));
    }
    return 0;
  }
};

TEST(HandleSurvey, RunsOverlapOnManyThreads) {
  CORVANE_REQUIRE_DRIVE('M');
  ScratchDir dir('M', "survey-overlap");
  const std::string file = dir.MakeFile("shared.txt");
  FileHolder holder({file});
  ASSERT_TRUE(holder.ready());
  // Plain system threads: the C++ thread library keeps a cache of its own
  // that grows with the threads that happen to overlap.
  OverlapThread runs[4];
  for (OverlapThread& run : runs) {
    run.file.assign(file.begin(), file.end());
    run.holder = holder.pid();
  }
  Balance balance;
  {
    HANDLE threads[4];
    for (int t = 0; t < 4; ++t) {
      threads[t] = CreateThread(nullptr, 0, &OverlapThread::Main, &runs[t], 0, nullptr);
      ASSERT_NE(threads[t], nullptr);
    }
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (HANDLE thread : threads) CloseHandle(thread);
  }
  for (const OverlapThread& run : runs) {
    EXPECT_EQ(run.failures, 0);
    EXPECT_EQ(run.timedOut, 0u);
    EXPECT_EQ(run.found, 3);
    EXPECT_EQ(run.hostUses, 0);
  }
  balance.Check("overlapping runs");
}

}  // namespace
}  // namespace corvane_test
