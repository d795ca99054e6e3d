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

TEST_F(Lockers, EachHelperIsListedWithWhatTiesItToTheDrive) {
  const ProcessResources before = ProcessResources::Now();
  {
    ResourceLedger ledger;
    {
      const std::unique_ptr<SurveyResult> run = SurveyM(0);
      ASSERT_EQ(run->hr(), S_OK);
      for (const Case& c : *g_cases) {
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

using QueryVirtualMemoryFn = LONG(NTAPI*)(HANDLE, PVOID, ULONG, PVOID, SIZE_T, PSIZE_T);

QueryVirtualMemoryFn RealQueryVirtualMemory() {
  static const auto kReal = reinterpret_cast<QueryVirtualMemoryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "ZwQueryVirtualMemory")));
  return kReal;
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
    const ProcessResources after = Settled(before.threads);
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
// NOLINTBEGIN(readability-identifier-naming): the SDK's field names
struct RegionInformation {
  PVOID AllocationBase;
  ULONG AllocationProtect;
  ULONG RegionType;
  SIZE_T RegionSize;
  SIZE_T CommitSize;
  ULONG_PTR PartitionId;
  ULONG_PTR NodePreference;
};
// NOLINTEND(readability-identifier-naming)

LONG NTAPI SizingQuery(HANDLE process, PVOID address, ULONG cls, PVOID info, SIZE_T length,
                       PSIZE_T returned) {
  if (cls == 0 && GetProcessId(process) == g_target) InterlockedIncrement(&g_basicAskedOfTarget);
  if (cls != 3) return RealQueryVirtualMemory()(process, address, cls, info, length, returned);
  InterlockedIncrement(&g_regionInfoAsked);
  if (g_sizeScript == SizeScript::kHeaderTooLarge || g_sizeScript == SizeScript::kHeaderWiped) {
    return static_cast<LONG>(0xC0000002);  // STATUS_NOT_IMPLEMENTED, as Wine answers
  }
  if (length < sizeof(RegionInformation)) return static_cast<LONG>(0xC0000004);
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
  RegionInformation answer = {};
  answer.AllocationBase = m.AllocationBase;
  answer.AllocationProtect = m.AllocationProtect;
  answer.RegionSize = end - base;
  std::memcpy(info, &answer, sizeof answer);
  if (returned != nullptr) *returned = sizeof answer;
  return 0;
}

using ReadVirtualMemoryFn = LONG(NTAPI*)(HANDLE, PVOID, PVOID, SIZE_T, PSIZE_T);

LONG NTAPI SizingRead(HANDLE process, PVOID address, PVOID buffer, SIZE_T length, PSIZE_T read) {
  static const auto kReal = reinterpret_cast<ReadVirtualMemoryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "ZwReadVirtualMemory")));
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
}  // namespace corvane_test
