// What keeps a drive busy without a file handle: a program started from it,
// a DLL loaded from it, a file mapped from it. Real helpers on M:, then the
// walk's query scripted to end or to hang.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/file_holder.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

constexpr DWORD kLockerKinds = CORVANE_KIND_IMAGE | CORVANE_KIND_MODULE | CORVANE_KIND_MAPPED;

// One modern run over M: (no folder windows), its block checked.
std::unique_ptr<SurveyResult> SurveyM(DWORD flags, DWORD timeout_ms = 0) {
  const CORVANE_OPTIONS options = SurveyOptions(flags | CORVANE_FLAG_NO_FOLDERS, timeout_ms);
  std::unique_ptr<SurveyResult> run(new SurveyResult(L"M:\\", &options));
  if (run->hr() == S_OK) {
    EXPECT_EQ(BlockProblems(*run->get()), "");
  }
  return run;
}

// The pids the classic entry point lists for M:.
std::vector<DWORD> ClassicM() {
  USED_PROCESS processes;
  PATH_NODE folders;
  std::memset(&processes, 0x5A, sizeof processes);
  std::memset(&folders, 0x5A, sizeof folders);
  EXPECT_EQ(Corvane().DetectFileUsed("M:\\", &processes, &folders), TRUE);
  std::vector<DWORD> pids;
  if (processes.dwProcessId != 0) {
    for (const USED_PROCESS* p = &processes; p != nullptr; p = p->pNext) {
      pids.push_back(p->dwProcessId);
    }
  }
  EXPECT_EQ(Corvane().FreeAllocBuff(&processes, &folders), TRUE);
  return pids;
}

// Helpers that each tie one file of M: to themselves in one way, started once
// for the suite.
class Lockers : public ::testing::Test {
 protected:
  struct Case {
    const char* name;
    std::unique_ptr<FileHolder> holder;
    UseMap expected;  // its uses on M:, exactly
  };

  static void SetUpTestSuite() {
    if (!DriveMapped('M')) return;
    dir_ = new ScratchDir('M', "lockers");
    for (const char* file : {"data.bin", "data2.bin", "held.bin"}) {
      const std::string path = dir_->MakeFile(file);
      HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      const std::string content(5000, 'x');
      DWORD written = 0;
      WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
      CloseHandle(h);
    }
    const std::string image = dir_->At("image_holder.exe");
    const std::string module = dir_->At("locker_module.dll");
    CopyFileA(BesideExe("file_holder.exe").c_str(), image.c_str(), FALSE);
    CopyFileA(BesideExe("locker_module.dll").c_str(), module.c_str(), FALSE);
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    cases_ = new std::vector<Case>();
    auto add = [](const char* name, std::vector<std::string> args, const std::string& exe,
                  const std::string& path, DWORD kinds) {
      cases_->push_back({name, nullptr, {{Wide(path), kinds}}});
      cases_->back().holder.reset(new FileHolder(args, "", exe));
    };
    // The working directory elsewhere, so that no directory handle ties it to M:.
    add("started from M:", {"--cd", temp}, image, image, CORVANE_KIND_IMAGE);
    add("a DLL loaded from M:", {"--load", module}, "file_holder.exe", module, CORVANE_KIND_MODULE);
    add("a view, both handles closed", {"--view", dir_->At("data.bin")}, "file_holder.exe",
        dir_->At("data.bin"), CORVANE_KIND_MAPPED);
    add("a section kept, its file closed", {"--section", dir_->At("data2.bin")}, "file_holder.exe",
        dir_->At("data2.bin"), CORVANE_KIND_MAPPED);
    add("a view of a file it holds", {"--held-view", dir_->At("held.bin")}, "file_holder.exe",
        dir_->At("held.bin"), CORVANE_KIND_FILE | CORVANE_KIND_MAPPED);
    // The first run loads what every later run shares, and the test support
    // takes its own once-only blocks; the counts start after it.
    ProcessResources::Now();
    ResourceLedger ledger;
    ProcAddressScript script;
    SurveyM(0);
  }

  static void TearDownTestSuite() {
    delete cases_;  // the helpers end before their files go
    cases_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    for (const Case& c : *cases_) ASSERT_TRUE(c.holder->ready()) << c.name;
  }

  static Case& ViewHelper() { return (*cases_)[2]; }

  static ScratchDir* dir_;
  static std::vector<Case>* cases_;
};

ScratchDir* Lockers::dir_ = nullptr;
std::vector<Lockers::Case>* Lockers::cases_ = nullptr;

TEST_F(Lockers, EachHelperIsListedWithWhatTiesItToTheDrive) {
  const ProcessResources before = ProcessResources::Now();
  {
    ResourceLedger ledger;
    {
      const std::unique_ptr<SurveyResult> run = SurveyM(0);
      ASSERT_EQ(run->hr(), S_OK);
      for (const Case& c : *cases_) {
        EXPECT_EQ(run->Uses(c.holder->pid()), c.expected) << c.name << "\n" << run->Describe();
      }
    }
    EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  }
  const ProcessResources after = ProcessResources::Now();
  EXPECT_EQ(after.Describe(), before.Describe());
  // The classic entry point sees handles only: just the helper that holds
  // its file.
  const std::vector<DWORD> classic = ClassicM();
  for (const Case& c : *cases_) {
    const bool holds = (c.expected.begin()->second & CORVANE_KIND_FILE) != 0;
    EXPECT_EQ(std::count(classic.begin(), classic.end(), c.holder->pid()), holds ? 1 : 0) << c.name;
  }
}

TEST_F(Lockers, HandlesOnlyGivesTheHandleKindsAlone) {
  const std::unique_ptr<SurveyResult> run = SurveyM(CORVANE_FLAG_HANDLES_ONLY);
  ASSERT_EQ(run->hr(), S_OK);
  EXPECT_EQ((*run)->cModulesUnread, 0u);
  for (ULONG p = 0; p < (*run)->cProcesses; ++p) {
    const CORVANE_PROCESS& process = (*run)->pProcesses[p];
    for (ULONG u = 0; u < process.cUses; ++u) {
      EXPECT_EQ(process.pUses[u].dwKinds & kLockerKinds, 0u)
          << "pid " << process.dwProcessId << ": " << Narrow(process.pUses[u].pszPath);
    }
  }
  for (const Case& c : *cases_) {
    UseMap handles;
    for (const auto& use : c.expected) {
      if (use.second & ~kLockerKinds) handles.emplace(use.first, use.second & ~kLockerKinds);
    }
    EXPECT_EQ(run->Uses(c.holder->pid()), handles) << c.name;
  }
}

// The lockers are counted in the progress from its first call: the total
// never changes, uDone never decreases and reaches it.
std::vector<std::pair<ULONG, ULONG>> g_progress;

BOOL CALLBACK RecordProgress(ULONG done, ULONG total, PVOID) {
  g_progress.emplace_back(done, total);
  return TRUE;
}

TEST_F(Lockers, ProgressCountsTheLockersFromItsFirstCall) {
  g_progress.clear();
  CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS);
  options.pfnProgress = &RecordProgress;
  {
    SurveyResult run(L"M:\\", &options);
    ASSERT_EQ(run.hr(), S_OK);
  }
  ASSERT_FALSE(g_progress.empty());
  const ULONG total = g_progress.front().second;
  EXPECT_GE(total, cases_->size()) << "one unit per process at least";
  for (size_t i = 0; i < g_progress.size(); ++i) {
    EXPECT_EQ(g_progress[i].second, total) << "call " << i;
    if (i > 0) {
      EXPECT_GE(g_progress[i].first, g_progress[i - 1].first) << "call " << i;
    }
  }
  EXPECT_EQ(g_progress.back().first, total);
}

// The walk of one helper, scripted: its query says the process is ending, or
// it never comes back.
DWORD g_target = 0;
HANDLE g_never = nullptr;

using QueryVirtualMemoryFn = LONG(NTAPI*)(HANDLE, PVOID, ULONG, PVOID, SIZE_T, PSIZE_T);

QueryVirtualMemoryFn RealQueryVirtualMemory() {
  static const auto real = reinterpret_cast<QueryVirtualMemoryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "ZwQueryVirtualMemory")));
  return real;
}

LONG NTAPI EndingQuery(HANDLE process, PVOID address, ULONG cls, PVOID info, SIZE_T length,
                       PSIZE_T returned) {
  if (GetProcessId(process) == g_target) return static_cast<LONG>(0xC000010A);
  return RealQueryVirtualMemory()(process, address, cls, info, length, returned);
}

volatile LONG g_hung = 0;

LONG NTAPI HangingQuery(HANDLE process, PVOID address, ULONG cls, PVOID info, SIZE_T length,
                        PSIZE_T returned) {
  if (GetProcessId(process) == g_target) {
    InterlockedExchange(&g_hung, 1);
    WaitForSingleObject(g_never, INFINITE);
  }
  return RealQueryVirtualMemory()(process, address, cls, info, length, returned);
}

// The host gives up while the walk hangs.
BOOL CALLBACK CancelOnceHung(ULONG, ULONG, PVOID) { return g_hung == 0; }

TEST_F(Lockers, AProcessEndingMidwayIsAbsentASlowOneCountedAndCancelHeard) {
  struct Script {
    const char* name;
    QueryVirtualMemoryFn query;
    bool cancel;    // the host cancels once the query hangs
    ULONG counted;  // how many more processes cModulesUnread counts
    size_t ended;   // workers ended inside the query
  };
  const Script scripts[] = {
      {"ending", &EndingQuery, false, 0, 0},
      {"hanging", &HangingQuery, false, 1, 1},
      {"cancelled while hanging", &HangingQuery, true, 0, 1},
  };
  g_target = ViewHelper().holder->pid();
  const size_t kept = HeapBlocksKeptPerTerminatedThread();
  ULONG baseline = 0;
  {
    const std::unique_ptr<SurveyResult> run = SurveyM(0);
    ASSERT_EQ(run->hr(), S_OK);
    ASSERT_NE(run->Find(g_target), nullptr);
    baseline = (*run)->cModulesUnread;
  }
  for (const Script& s : scripts) {
    const ProcessResources before = Settled(CountOwnThreads());
    g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
      ResourceLedger ledger;
      {
        ProcAddressScript script;
        script.Replace("ZwQueryVirtualMemory", reinterpret_cast<void*>(s.query));
        g_hung = 0;
        CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS, s.cancel ? 300 : 50);
        if (s.cancel) options.pfnProgress = &CancelOnceHung;
        const std::unique_ptr<SurveyResult> run(new SurveyResult(L"M:\\", &options));
        EXPECT_GE(script.lookups("ZwQueryVirtualMemory"), 1) << s.name;
        if (s.cancel) {
          EXPECT_EQ(g_hung, 1) << s.name;
          EXPECT_EQ(run->hr(), HRESULT_FROM_WIN32(ERROR_CANCELLED)) << s.name;
          EXPECT_EQ(run->get(), nullptr) << s.name;
        } else {
          ASSERT_EQ(run->hr(), S_OK) << s.name;
          EXPECT_EQ(BlockProblems(*run->get()), "") << s.name;
          EXPECT_EQ(run->Find(g_target), nullptr) << s.name << "\n" << run->Describe();
          EXPECT_EQ((*run)->cModulesUnread, baseline + s.counted) << s.name;
          // Every other helper is still read whole.
          for (const Case& c : *cases_) {
            if (c.holder->pid() == g_target) continue;
            EXPECT_EQ(run->Uses(c.holder->pid()), c.expected) << s.name << ": " << c.name;
          }
        }
      }
      // A worker given up in the hung query leaves once it returns, with
      // what it held.
      SetEvent(g_never);
      Settled(before.threads);
      EXPECT_TRUE(ledger.balanced()) << s.name << ": " << ledger.Describe();
    }
    CloseHandle(g_never);
    const ProcessResources after = Settled(before.threads);
    const std::string counts = before.Describe() + " / " + after.Describe();
    EXPECT_EQ(after.threads, before.threads) << s.name << ": " << counts;
    EXPECT_EQ(after.handles, before.handles) << s.name << ": " << counts;
    EXPECT_LE(after.heap_blocks, before.heap_blocks + s.ended * kept)
        << s.name << ": " << counts << "; the platform keeps " << kept << " per terminated thread";
  }
}

// Where the walk cannot serve: class 2 refused as an unknown class for two
// helpers, one running with a DLL from M:, one created suspended from M:.
DWORD g_refused[2] = {};

LONG NTAPI RefusingQuery(HANDLE process, PVOID address, ULONG cls, PVOID info, SIZE_T length,
                         PSIZE_T returned) {
  const DWORD pid = GetProcessId(process);
  if (cls == 2 && (pid == g_refused[0] || pid == g_refused[1])) {
    return static_cast<LONG>(0xC0000003);  // STATUS_INVALID_INFO_CLASS
  }
  return RealQueryVirtualMemory()(process, address, cls, info, length, returned);
}

TEST_F(Lockers, WithoutTheWalkTheModuleListServesAndTheProcessCounts) {
  const Case& module = (*cases_)[1];
  const std::string image = dir_->At("image_holder.exe");
  std::string command = "\"" + image + "\" none none";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  // Ended with the test, however it ends: it never runs to end itself.
  struct Suspended : PROCESS_INFORMATION {
    ~Suspended() {
      if (hProcess == nullptr) return;
      TerminateProcess(hProcess, 0);
      WaitForSingleObject(hProcess, INFINITE);
      CloseHandle(hThread);
      CloseHandle(hProcess);
    }
  } suspended = {};
  ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &si, &suspended));
  ULONG baseline = 0;
  {
    const std::unique_ptr<SurveyResult> run = SurveyM(0);
    ASSERT_EQ(run->hr(), S_OK);
    baseline = (*run)->cModulesUnread;
    // Its image regions answer before it runs: it is read whole.
    EXPECT_EQ(run->Uses(suspended.dwProcessId), (UseMap{{Wide(image), CORVANE_KIND_IMAGE}}));
  }
  g_refused[0] = module.holder->pid();
  g_refused[1] = suspended.dwProcessId;
  {
    ResourceLedger ledger;
    {
      ProcAddressScript script;
      script.Replace("ZwQueryVirtualMemory", reinterpret_cast<void*>(&RefusingQuery));
      const std::unique_ptr<SurveyResult> run = SurveyM(0);
      ASSERT_EQ(run->hr(), S_OK);
      EXPECT_EQ(run->Uses(module.holder->pid()), module.expected) << run->Describe();
      // The module list of a process that has not run yet cannot be read.
      EXPECT_EQ(run->Uses(suspended.dwProcessId), (UseMap{{Wide(image), CORVANE_KIND_IMAGE}}));
      EXPECT_EQ((*run)->cModulesUnread, baseline + 2);
    }
    EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  }
}

}  // namespace
}  // namespace corvane_test
