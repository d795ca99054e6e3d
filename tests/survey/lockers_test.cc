// What keeps a drive busy without a file handle: a program started from it,
// a DLL loaded from it, a file mapped from it. Real helpers on M:, then the
// walk's query scripted to end or to hang.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/nt_api.h"
#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/file_holder.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

constexpr DWORD kLockerKinds = CORVANE_KIND_IMAGE | CORVANE_KIND_MODULE | CORVANE_KIND_MAPPED;

// One modern run over M: (no folder windows), its block checked.
std::unique_ptr<SurveyResult> SurveyM(DWORD flags, DWORD timeoutMs = 0) {
  const CORVANE_OPTIONS options = SurveyOptions(flags | CORVANE_FLAG_NO_FOLDERS, timeoutMs);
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
    g_dir = new ScratchDir('M', "lockers");
    for (const char* file : {"data.bin", "data2.bin", "held.bin"}) {
      const std::string path = g_dir->MakeFile(file);
      HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      const std::string content(5000, 'x');
      DWORD written = 0;
      WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
      CloseHandle(h);
    }
    const std::string image = g_dir->At("image_holder.exe");
    const std::string module = g_dir->At("locker_module.dll");
    CopyFileA(BesideExe("file_holder.exe").c_str(), image.c_str(), FALSE);
    CopyFileA(BesideExe("locker_module.dll").c_str(), module.c_str(), FALSE);
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    g_cases = new std::vector<Case>();
    auto add = [](const char* name, std::vector<std::string> args, const std::string& exe,
                  const std::string& path, DWORD kinds) {
      g_cases->push_back({name, nullptr, {{Wide(path), kinds}}});
      g_cases->back().holder.reset(new FileHolder(args, "", exe));
    };
    // The working directory elsewhere, so that no directory handle ties it to M:.
    add("started from M:", {"--cd", temp}, image, image, CORVANE_KIND_IMAGE);
    add("a DLL loaded from M:", {"--load", module}, "file_holder.exe", module, CORVANE_KIND_MODULE);
    add("a view, both handles closed", {"--view", g_dir->At("data.bin")}, "file_holder.exe",
        g_dir->At("data.bin"), CORVANE_KIND_MAPPED);
    add("a section kept, its file closed", {"--section", g_dir->At("data2.bin")}, "file_holder.exe",
        g_dir->At("data2.bin"), CORVANE_KIND_MAPPED);
    add("a view of a file it holds", {"--held-view", g_dir->At("held.bin")}, "file_holder.exe",
        g_dir->At("held.bin"), CORVANE_KIND_FILE | CORVANE_KIND_MAPPED);
    // The first run loads what every later run shares, and the test support
    // takes its own once-only blocks; the counts start after it.
    ProcessResources::Now();
    ResourceLedger ledger;
    ProcAddressScript script;
    SurveyM(0);
  }

  static void TearDownTestSuite() {
    delete g_cases;  // the helpers end before their files go
    g_cases = nullptr;
    delete g_dir;
    g_dir = nullptr;
  }

  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    for (const Case& c : *g_cases) ASSERT_TRUE(c.holder->ready()) << c.name;
  }

  static Case& ViewHelper() { return (*g_cases)[2]; }

  static ScratchDir* g_dir;
  static std::vector<Case>* g_cases;
};

ScratchDir* Lockers::g_dir = nullptr;
std::vector<Lockers::Case>* Lockers::g_cases = nullptr;

// The lists of the system's handles (classes 16 and 64) that the system gave.
int g_handleLists = 0;
LONG NTAPI CountedQuery(ULONG infoClass, PVOID info, ULONG length, PULONG returned) {
  const LONG status =
      ProcAddressScript::RealQuerySystemInformation()(infoClass, info, length, returned);
  if ((infoClass == 16 || infoClass == 64) && status >= 0) ++g_handleLists;
  return status;
}

TEST_F(Lockers, EachHelperIsListedWithWhatTiesItToTheDrive) {
  const ProcessResources before = SettledOf(Corvane().module);
  {
    ResourceLedger ledger;
    {
      g_handleLists = 0;
      ProcAddressScript script;
      script.ReplaceQuerySystemInformation(&CountedQuery);
      const std::unique_ptr<SurveyResult> run = SurveyM(0);
      ASSERT_EQ(run->hr(), S_OK);
      for (const Case& c : *g_cases) {
        EXPECT_EQ(run->Uses(c.holder->pid()), c.expected) << c.name << "\n" << run->Describe();
      }
      // The section kept without its file is found in the handle survey's
      // own list: the run lists the system's handles once.
      EXPECT_EQ(g_handleLists, 1);
    }
    EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  }
  const ProcessResources after = SettledOf(Corvane().module);
  EXPECT_EQ(after.Describe(), before.Describe());
  // The classic entry point sees handles only: just the helper that holds
  // its file.
  const std::vector<DWORD> classic = ClassicM();
  for (const Case& c : *g_cases) {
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
  for (const Case& c : *g_cases) {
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
  EXPECT_GE(total, g_cases->size()) << "one unit per process at least";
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

using corvane::NtQueryVirtualMemoryFn;

NtQueryVirtualMemoryFn RealQueryVirtualMemory() {
  static const auto kReal = corvane::NtProc<NtQueryVirtualMemoryFn>("ZwQueryVirtualMemory");
  return kReal;
}

LONG NTAPI EndingQuery(HANDLE process, PVOID address, ULONG cls, PVOID info, SIZE_T length,
                       PSIZE_T returned) {
  if (GetProcessId(process) == g_target) return static_cast<LONG>(0xC000010A);
  return RealQueryVirtualMemory()(process, address, cls, info, length, returned);
}

LONG NTAPI PassingQuery(HANDLE process, PVOID address, ULONG cls, PVOID info, SIZE_T length,
                        PSIZE_T returned) {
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
    NtQueryVirtualMemoryFn query;
    bool cancel;      // the host cancels once the query hangs
    ULONG counted;    // how many more processes cModulesUnread counts
    size_t ended;     // workers ended inside the query
    DWORD timeoutMs;  // a loaded machine can keep a real query for 50 ms
  };
  const Script scripts[] = {
      {"ending", &EndingQuery, false, 0, 0, 10000},
      {"hanging", &HangingQuery, false, 1, 1, 1000},
      {"cancelled while hanging", &HangingQuery, true, 0, 1, 300},
  };
  g_target = ViewHelper().holder->pid();
  const size_t kept = HeapBlocksKeptPerTerminatedThread();
  ULONG baseline = 0;
  {
    // Through the same script as the runs below, so that the first-use
    // allocations of the script and of the system libraries come before
    // the counts.
    ProcAddressScript script;
    script.Replace("ZwQueryVirtualMemory", reinterpret_cast<void*>(&PassingQuery));
    CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS, 10000);
    const std::unique_ptr<SurveyResult> run(new SurveyResult(L"M:\\", &options));
    ASSERT_EQ(run->hr(), S_OK);
    ASSERT_NE(run->Find(g_target), nullptr);
    baseline = (*run)->cModulesUnread;
  }
  for (const Script& s : scripts) {
    // A worker given up at its time-out in an earlier run, and the idle
    // worker, must have left before the counts start, or their end reads as
    // a release.
    const ProcessResources before = SettledOf(Corvane().module);
    g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
      ResourceLedger ledger;
      {
        ProcAddressScript script;
        script.Replace("ZwQueryVirtualMemory", reinterpret_cast<void*>(s.query));
        g_hung = 0;
        CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS, s.timeoutMs);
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
          for (const Case& c : *g_cases) {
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
    const ProcessResources after = SettledOf(Corvane().module);
    const std::string counts = before.Describe() + " / " + after.Describe();
    EXPECT_EQ(after.threads, before.threads) << s.name << ": " << counts;
    EXPECT_EQ(after.handles, before.handles) << s.name << ": " << counts;
    EXPECT_LE(after.heapBlocks, before.heapBlocks + s.ended * kept)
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
  const Case& module = (*g_cases)[1];
  const std::string image = g_dir->At("image_holder.exe");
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

// The walk asks once per allocation and goes on past its end. Whatever the
// system says that end is, nothing of the walk may be missed: a size that
// is too large is caught by the allocation's last page, a header that lies
// likewise. Each script answers for every process.
enum class SizeScript { kExact, kRegionInfoTooLarge, kHeaderTooLarge, kHeaderWiped };
SizeScript g_sizeScript = SizeScript::kExact;
LONG g_regionInfoAsked = 0;
LONG g_basicAskedOfTarget = 0;

// MEMORY_REGION_INFORMATION, as Windows 10 fills it.
using corvane::NtRegionInformation;

LONG NTAPI SizingQuery(HANDLE process, PVOID address, ULONG cls, PVOID info, SIZE_T length,
                       PSIZE_T returned) {
  if (cls == 0 && GetProcessId(process) == g_target) InterlockedIncrement(&g_basicAskedOfTarget);
  if (cls != 3) return RealQueryVirtualMemory()(process, address, cls, info, length, returned);
  InterlockedIncrement(&g_regionInfoAsked);
  if (g_sizeScript == SizeScript::kHeaderTooLarge || g_sizeScript == SizeScript::kHeaderWiped) {
    return static_cast<LONG>(0xC0000002);  // STATUS_NOT_IMPLEMENTED, as Wine answers
  }
  if (length < sizeof(NtRegionInformation)) return static_cast<LONG>(0xC0000004);
  MEMORY_BASIC_INFORMATION m = {};
  const LONG status = RealQueryVirtualMemory()(process, address, 0, &m, sizeof m, nullptr);
  if (status < 0) return status;
  if (m.State == MEM_FREE) return static_cast<LONG>(0xC0000141);  // STATUS_INVALID_ADDRESS
  const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(m.AllocationBase);
  ULONG_PTR end = base;
  if (g_sizeScript == SizeScript::kRegionInfoTooLarge) {
    end = base + 0x40000000;  // far past any allocation here
  } else {
    // The allocation's true extent: its regions up to the first of another.
    MEMORY_BASIC_INFORMATION r = {};
    while (RealQueryVirtualMemory()(process, reinterpret_cast<PVOID>(end), 0, &r, sizeof r,
                                    nullptr) >= 0 &&
           r.AllocationBase == m.AllocationBase && r.State != MEM_FREE) {
      end = reinterpret_cast<ULONG_PTR>(r.BaseAddress) + r.RegionSize;
    }
  }
  NtRegionInformation answer = {};
  answer.allocationBase = m.AllocationBase;
  answer.allocationProtect = m.AllocationProtect;
  answer.regionSize = end - base;
  std::memcpy(info, &answer, sizeof answer);
  if (returned != nullptr) *returned = sizeof answer;
  return 0;
}

LONG NTAPI SizingRead(HANDLE process, PVOID address, PVOID buffer, SIZE_T length, PSIZE_T read) {
  static const auto kReal = corvane::NtProc<corvane::NtReadVirtualMemoryFn>("ZwReadVirtualMemory");
  const LONG status = kReal(process, address, buffer, length, read);
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  if (status < 0 || length < 0x200 || bytes[0] != 'M' || bytes[1] != 'Z') return status;
  if (g_sizeScript == SizeScript::kHeaderWiped) {
    std::memset(bytes, 0, length);
  } else if (g_sizeScript == SizeScript::kHeaderTooLarge) {
    ULONG lfanew = 0;
    std::memcpy(&lfanew, bytes + 0x3C, sizeof lfanew);
    const ULONG huge = 0x40000000;
    if (lfanew + 0x54 <= length) std::memcpy(bytes + lfanew + 0x50, &huge, sizeof huge);
  }
  return status;
}

TEST_F(Lockers, TheWalkMissesNothingWhateverTheAllocationSizesSay) {
  const struct {
    const char* name;
    SizeScript script;
  } cases[] = {
      {"class 3 as Windows answers it", SizeScript::kExact},
      {"class 3 too large", SizeScript::kRegionInfoTooLarge},
      {"class 3 refused, SizeOfImage too large", SizeScript::kHeaderTooLarge},
      {"class 3 refused, headers wiped", SizeScript::kHeaderWiped},
  };
  const Case& module = (*g_cases)[1];
  g_target = module.holder->pid();
  size_t regions = 0;
  {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, g_target);
    ASSERT_NE(process, nullptr);
    MEMORY_BASIC_INFORMATION m = {};
    for (ULONG_PTR a = 0; RealQueryVirtualMemory()(process, reinterpret_cast<PVOID>(a), 0, &m,
                                                   sizeof m, nullptr) >= 0;) {
      ++regions;
      const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(m.BaseAddress) + m.RegionSize;
      if (next <= a) break;
      a = next;
    }
    CloseHandle(process);
  }
  for (const auto& c : cases) {
    g_sizeScript = c.script;
    g_regionInfoAsked = 0;
    g_basicAskedOfTarget = 0;
    ResourceLedger ledger;
    {
      ProcAddressScript script;
      script.Replace("ZwQueryVirtualMemory", reinterpret_cast<void*>(&SizingQuery));
      script.Replace("ZwReadVirtualMemory", reinterpret_cast<void*>(&SizingRead));
      const std::unique_ptr<SurveyResult> run = SurveyM(0);
      ASSERT_EQ(run->hr(), S_OK) << c.name;
      for (const Case& helper : *g_cases) {
        EXPECT_EQ(run->Uses(helper.holder->pid()), helper.expected)
            << c.name << ": " << helper.name << "\n"
            << run->Describe();
      }
      EXPECT_GE(g_regionInfoAsked, 1) << c.name;
      if (c.script == SizeScript::kExact) {
        // Asked once per allocation, not once per region.
        EXPECT_LT(static_cast<size_t>(g_basicAskedOfTarget), regions) << c.name;
      }
    }
    EXPECT_TRUE(ledger.balanced()) << c.name << ": " << ledger.Describe();
  }
}

}  // namespace
// Short names of what a process loads. On Windows a program started or a
// DLL loaded through C:\PROGRA~1\... may be named that way by its image path
// and its mapping; Wine names both long, so the answers are rewritten in
// Windows' forms (the walk's in device form, the image path with its drive
// letter), and the open of a short name and the two name queries that give
// its long form are scripted.
struct ShortScript {
  struct LongForm {
    std::wstring real;        // what the scripted open opens
    std::wstring objectName;  // the handle's object name, as Windows gives it
    std::wstring relative;    // FileNormalizedNameInformation
  };
  std::vector<DWORD> pids;                    // the processes rewritten
  std::map<std::wstring, std::wstring> walk;  // a name's ending -> the walk's answer
  std::wstring image;                         // the first one's image path
  std::map<std::wstring, LongForm> longs;     // NT name opened -> its long form; absent: refused
  std::map<std::wstring, int> opened;         // NtOpenFile by name
  std::map<HANDLE, const LongForm*> files;    // opened by the script

  bool Rewrites(HANDLE process) const {
    return std::find(pids.begin(), pids.end(), GetProcessId(process)) != pids.end();
  }
};
ShortScript* g_short = nullptr;

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() &&
         CompareStringOrdinal(text.c_str() + text.size() - tail.size(),
                              static_cast<int>(tail.size()), tail.c_str(),
                              static_cast<int>(tail.size()), TRUE) == CSTR_EQUAL;
}

LONG NTAPI ShortNamingQuery(HANDLE process, PVOID address, ULONG cls, PVOID info, SIZE_T length,
                            PSIZE_T returned) {
  const LONG status = RealQueryVirtualMemory()(process, address, cls, info, length, returned);
  if (cls != 2 || status < 0 || !g_short->Rewrites(process)) return status;
  const UNICODE_STRING* answer = static_cast<const UNICODE_STRING*>(info);
  const std::wstring name(answer->Buffer, answer->Length / sizeof(wchar_t));
  for (const auto& rewrite : g_short->walk) {
    if (EndsWith(name, rewrite.first))
      return AnswerUnicodeString(rewrite.second, info, length, returned);
  }
  return status;
}

BOOL WINAPI ShortImageName(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
  if (GetProcessId(process) != g_short->pids[0])
    return QueryFullProcessImageNameW(process, flags, name, size);
  if (*size <= g_short->image.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(g_short->image.begin(), g_short->image.end(), name);
  name[g_short->image.size()] = L'\0';
  *size = static_cast<DWORD>(g_short->image.size());
  return TRUE;
}

using OpenFileFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, PVOID, PVOID, ULONG, ULONG);
using QueryObjectFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

template <typename Fn>
Fn RealNt(const char* name) {
  return reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}

LONG NTAPI ShortOpen(PHANDLE file, ACCESS_MASK access, PVOID attributes, PVOID io, ULONG share,
                     ULONG options) {
  OBJECT_ATTRIBUTES* oa = static_cast<OBJECT_ATTRIBUTES*>(attributes);
  const std::wstring name(oa->ObjectName->Buffer, oa->ObjectName->Length / sizeof(wchar_t));
  ++g_short->opened[name];
  const auto it = g_short->longs.find(name);
  if (it == g_short->longs.end()) return static_cast<LONG>(0xC0000022);  // STATUS_ACCESS_DENIED
  std::wstring real = it->second.real;
  UNICODE_STRING realName = {static_cast<USHORT>(real.size() * sizeof(wchar_t)),
                             static_cast<USHORT>(real.size() * sizeof(wchar_t)), &real[0]};
  OBJECT_ATTRIBUTES realAttributes = *oa;
  realAttributes.ObjectName = &realName;
  const LONG status =
      RealNt<OpenFileFn>("NtOpenFile")(file, access, &realAttributes, io, share, options);
  if (status >= 0) g_short->files[*file] = &it->second;
  return status;
}

LONG NTAPI ShortFileQuery(HANDLE file, PVOID io, PVOID info, ULONG length, ULONG cls) {
  const auto it = g_short->files.find(file);
  if (cls != 48 || it == g_short->files.end()) {
    return ProcAddressScript::RealQueryInformationFile()(file, io, info, length, cls);
  }
  const std::wstring& name = it->second->relative;
  const ULONG bytes = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  if (length < sizeof(ULONG) + bytes) return static_cast<LONG>(0x80000005);
  *static_cast<ULONG*>(info) = bytes;
  std::copy(name.begin(), name.end(),
            reinterpret_cast<wchar_t*>(static_cast<BYTE*>(info) + sizeof(ULONG)));
  static_cast<IO_STATUS_BLOCK*>(io)->Status = 0;
  static_cast<IO_STATUS_BLOCK*>(io)->Information = sizeof(ULONG) + bytes;
  return 0;
}

LONG NTAPI ShortObjectQuery(HANDLE handle, ULONG cls, PVOID info, ULONG length, PULONG returned) {
  const auto it = g_short->files.find(handle);
  if (cls != 1 || it == g_short->files.end()) {
    return RealNt<QueryObjectFn>("NtQueryObject")(handle, cls, info, length, returned);
  }
  SIZE_T needed = 0;
  const LONG status = AnswerUnicodeString(it->second->objectName, info, length, &needed);
  if (returned != nullptr) *returned = static_cast<ULONG>(needed);
  return status;
}

// A program and a DLL named through a short name on the scope's volume
// match the long scope; each long form is asked once in a run, however many
// processes name it. Short names on another volume and ordinary names are
// never asked. A long form that is refused leaves each process that names it
// not read whole.
TEST(LockersShortNames, NamesOnTheScopesVolumeAreMatchedInTheirLongForm) {
  CORVANE_REQUIRE_DRIVE('M');
  CORVANE_REQUIRE_DRIVE('N');
  ScratchDir dir('M', "lockers-short");
  ASSERT_TRUE(CreateDirectoryA(dir.At("longfolder").c_str(), nullptr));
  const std::string module = dir.At("longfolder\\locker_module.dll");
  const std::string image = dir.At("longfolder\\image_holder.exe");
  ASSERT_TRUE(CopyFileA(BesideExe("locker_module.dll").c_str(), module.c_str(), FALSE));
  ASSERT_TRUE(CopyFileA(BesideExe("file_holder.exe").c_str(), image.c_str(), FALSE));
  const std::wstring scope = Wide(dir.At("longfolder"));
  const std::wstring m = DriveDevice(L'M');
  ASSERT_FALSE(m.empty());
  const std::wstring rel = Wide(dir.path()).substr(2);  // \lockers-short-...
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  FileHolder holder({"--cd", temp, "--load", module}, "", image);
  FileHolder second({"--cd", temp, "--load", module}, "", "file_holder.exe");
  ASSERT_TRUE(holder.ready());
  ASSERT_TRUE(second.ready());
  const UseMap secondExpected = {{scope + L"\\locker_module.dll", CORVANE_KIND_MODULE}};
  const UseMap expected = {{scope + L"\\image_holder.exe", CORVANE_KIND_IMAGE},
                           {scope + L"\\locker_module.dll", CORVANE_KIND_MODULE}};
  const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_NO_FOLDERS, 0);
  {
    // Wine names both long: they are in the scope as read. This run also
    // takes the once-only blocks before the ledger counts.
    SurveyResult run(scope.c_str(), &options);
    ASSERT_EQ(run.hr(), S_OK);
    EXPECT_EQ(run.Uses(holder.pid()), expected) << run.Describe();
  }
  const std::wstring shortModule = m + rel + L"\\LONGFO~1\\locker_module.dll";
  const std::wstring shortImage = L"M:" + rel + L"\\LONGFO~1\\image_holder.exe";
  const std::wstring refused = m + rel + L"\\LONGFO~2\\ntdll.dll";
  ULONG baseline = 0;
  for (const bool refuseOne : {false, true}) {
    SCOPED_TRACE(refuseOne ? "one long form refused" : "every long form answered");
    ShortScript script;
    script.pids = {holder.pid(), second.pid()};
    script.walk[L"\\longfolder\\locker_module.dll"] = shortModule;
    // On another volume, and an ordinary name of the scope's volume.
    script.walk[L"\\kernel32.dll"] = DriveDevice(L'N') + L"\\PROGRA~1\\kernel32.dll";
    script.walk[L"\\user32.dll"] = m + rel + L"\\ordinary\\user32.dll";
    if (refuseOne) script.walk[L"\\ntdll.dll"] = refused;
    script.image = shortImage;
    script.longs[shortModule] = {L"\\??\\" + Wide(module), shortModule,
                                 rel + L"\\longfolder\\locker_module.dll"};
    script.longs[L"\\??\\" + shortImage] = {L"\\??\\" + Wide(image),
                                            m + rel + L"\\LONGFO~1\\image_holder.exe",
                                            rel + L"\\longfolder\\image_holder.exe"};
    g_short = &script;
    {
      ResourceLedger ledger;
      {
        ProcAddressScript patch;
        patch.Replace("ZwQueryVirtualMemory", reinterpret_cast<void*>(&ShortNamingQuery));
        patch.Replace("NtOpenFile", reinterpret_cast<void*>(&ShortOpen));
        patch.Replace("NtQueryInformationFile", reinterpret_cast<void*>(&ShortFileQuery));
        patch.Replace("NtQueryObject", reinterpret_cast<void*>(&ShortObjectQuery));
        Interpose<decltype(&::QueryFullProcessImageNameW)> imageName(
            "kernel32.dll", "QueryFullProcessImageNameW", &ShortImageName);
        SurveyResult run(scope.c_str(), &options);
        ASSERT_EQ(run.hr(), S_OK);
        EXPECT_EQ(BlockProblems(*run.get()), "");
        EXPECT_EQ(run.Uses(holder.pid()), expected) << run.Describe();
        EXPECT_EQ(run.Uses(second.pid()), secondExpected);
        if (!refuseOne) baseline = run->cModulesUnread;
        if (refuseOne) {
          EXPECT_EQ(run->cModulesUnread, baseline + 2) << "both processes named it";
        }
      }
      EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
    }
    g_short = nullptr;
    std::map<std::wstring, int> asked = {{shortModule, 1}, {L"\\??\\" + shortImage, 1}};
    if (refuseOne) asked[refused] = 1;
    EXPECT_EQ(script.opened, asked) << "only short names on the scope's volume, once each in a run";
  }
}

}  // namespace corvane_test
