// The folder windows of DetectFileUsedExW: the walk runs on a library thread
// in the multithreaded apartment, where the shell double is registered, and
// leaves the calling thread's COM state as it was.
#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_double.h"
#include "tests/support/survey_result.h"

namespace corvane_test {
namespace {

using Folders = std::vector<std::wstring>;

Folders FoldersOf(const SurveyResult& result) {
  Folders folders;
  if (result.get() == nullptr) return folders;
  for (ULONG i = 0; i < result->cFolders; ++i) folders.push_back(result->ppszFolders[i]);
  return folders;
}

void ExpectAllGivenBack(const ShellDouble& shell, const std::string& context) {
  EXPECT_EQ(shell.outstanding(), 0) << context << "\n" << shell.Describe();
  EXPECT_FALSE(shell.overReleased()) << context;
  EXPECT_EQ(shell.listsNotFreed(), 0u) << context;
  EXPECT_EQ(shell.foreignFrees(), 0u) << context;
}

// Waits (bounded) until this process has no more threads than `threads`.
bool ThreadsBackTo(size_t threads) {
  for (int i = 0; i < 500; ++i) {
    if (CountOwnThreads() <= threads) return true;
    Sleep(20);
  }
  return false;
}

class SurveyFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    CORVANE_REQUIRE_DRIVE('N');
    dir_.reset(new ScratchDir('M', "walk"));
    other_.reset(new ScratchDir('N', "walk"));
    for (const char* name : {"a", "b"}) {
      ASSERT_TRUE(CreateDirectoryA(dir_->At(name).c_str(), nullptr));
    }
    root_ = Wide(dir_->path());
  }

  std::unique_ptr<ScratchDir> dir_, other_;
  std::wstring root_;
};

TEST_F(SurveyFolders, ListsTheWindowsInTheScope) {
  ShellDouble shell(
      {{dir_->At("a")}, {other_->path()}, {dir_->path()}, {""}, {"M:\\"}, {dir_->At("b")}},
      Apartment::kMultiThreaded);
  ASSERT_TRUE(shell.registered());
  struct Case {
    const char* name;
    std::wstring scope;
    Folders expected;
  } cases[] = {
      {"folder", root_, {root_ + L"\\a", root_, root_ + L"\\b"}},
      {"folder below", root_ + L"\\b", {root_ + L"\\b"}},
      {"drive", L"m", {root_ + L"\\a", root_, L"M:\\", root_ + L"\\b"}},
      {"other drive", L"N:\\", {Wide(other_->path())}},
  };
  for (const Case& c : cases) {
    ResourceLedger ledger;
    {
      const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_HANDLES_ONLY);
      SurveyResult result(c.scope, &options);
      ASSERT_EQ(result.hr(), S_OK) << c.name;
      EXPECT_EQ(BlockProblems(*result.get()), "") << c.name;
      EXPECT_EQ(FoldersOf(result), c.expected) << c.name << "\n" << result.Describe();
    }
    EXPECT_TRUE(ledger.balanced()) << c.name << "\n" << ledger.Describe();
    ExpectAllGivenBack(shell, c.name);
  }
  // Asked for nothing: the collection is not even created.
  const int creations = shell.creations();
  const CORVANE_OPTIONS options =
      SurveyOptions(CORVANE_FLAG_HANDLES_ONLY | CORVANE_FLAG_NO_FOLDERS);
  SurveyResult result(root_, &options);
  ASSERT_EQ(result.hr(), S_OK);
  EXPECT_EQ(result->cFolders, 0u);
  EXPECT_EQ(shell.creations(), creations);
}

// Once COM has set up what it keeps for the process (under Wine the first
// two walks leave a few heap blocks for good, and no later one does), and
// so have the window manager and the service manager's client (the first
// run that reads a holder's details: this process holds a file during the
// warm-up, as a process of the prefix sometimes does later), runs with the
// walk leave the process's handles, threads and heap as they were.
TEST_F(SurveyFolders, LeaveNothingBehindInTheProcess) {
  ShellDouble shell({{dir_->At("a")}, {dir_->At("b")}}, Apartment::kMultiThreaded);
  const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_HANDLES_ONLY);
  {
    HANDLE held = CreateFileW((root_ + L"\\warm.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    for (int i = 0; i < 2; ++i) {
      SurveyResult warm(root_, &options);
    }
    CloseHandle(held);
  }
  // Counted once the runs' idle worker has left.
  ASSERT_TRUE(AwaitThreadsOf(Corvane().module));
  const ProcessResources before = ProcessResources::Now();
  for (int i = 0; i < 10; ++i) {
    SurveyResult result(root_, &options);
    ASSERT_EQ(result.hr(), S_OK);
    ASSERT_EQ(result->cFolders, 2u);
  }
  ASSERT_TRUE(AwaitThreadsOf(Corvane().module));
  const ProcessResources after = ProcessResources::Now();
  EXPECT_EQ(after.handles, before.handles) << after.Describe() << " vs " << before.Describe();
  EXPECT_EQ(after.threads, before.threads) << after.Describe() << " vs " << before.Describe();
  EXPECT_EQ(after.heapBlocks, before.heapBlocks) << after.Describe() << " vs " << before.Describe();
}

// The walk asks the shell with critical-error boxes off on its own thread:
// a window on media that has been pulled cannot leave it in a "no disk"
// box. The host thread's mode stays.
TEST_F(SurveyFolders, TheWalkRaisesNoHardErrorBoxes) {
  ShellDouble shell({{dir_->At("a")}}, Apartment::kMultiThreaded);
  DWORD before = 0;
  ASSERT_TRUE(SetThreadErrorMode(SEM_NOGPFAULTERRORBOX, &before));
  {
    const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_HANDLES_ONLY);
    SurveyResult result(root_, &options);
    ASSERT_EQ(result.hr(), S_OK);
    EXPECT_EQ(result->cFolders, 1u);
  }
  EXPECT_EQ(GetThreadErrorMode(), static_cast<DWORD>(SEM_NOGPFAULTERRORBOX));
  SetThreadErrorMode(before, nullptr);
  const std::vector<ItemCall> calls = shell.itemCalls();
  ASSERT_FALSE(calls.empty());
  for (const ItemCall& call : calls) EXPECT_NE(call.errorMode & SEM_FAILCRITICALERRORS, 0u);
}

// A step of a window's chain that answers success but hands out a null
// pointer ends that window's walk; the next window is still listed.
TEST_F(SurveyFolders, SkipsAWindowWhoseStepHandsOutNull) {
  for (ShellStep step : {ShellStep::kItem, ShellStep::kWebBrowserApp, ShellStep::kServiceProvider,
                         ShellStep::kTopLevelBrowser, ShellStep::kActiveView,
                         ShellStep::kFolderView, ShellStep::kFolder, ShellStep::kCurFolder}) {
    FakeWindow broken = {dir_->At("a"), step, kNullWithOk};
    ShellDouble shell({broken, {dir_->At("b")}}, Apartment::kMultiThreaded);
    ResourceLedger ledger;
    {
      const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_HANDLES_ONLY);
      SurveyResult result(root_, &options);
      ASSERT_EQ(result.hr(), S_OK) << StepName(step);
      EXPECT_EQ(FoldersOf(result), Folders{root_ + L"\\b"}) << StepName(step);
      EXPECT_EQ(shell.itemCalls().size(), 3u) << StepName(step);
    }
    EXPECT_TRUE(ledger.balanced()) << StepName(step) << "\n" << ledger.Describe();
    ExpectAllGivenBack(shell, StepName(step));
  }
}

// The calling thread keeps the apartment it had (or none); a registration in
// its own single-threaded apartment is not what the walk sees.
TEST_F(SurveyFolders, LeavesTheCallingThreadsComStateAlone) {
  std::unique_ptr<ShellDouble> shell(new ShellDouble({{dir_->At("a")}}, Apartment::kMultiThreaded));
  const std::wstring scope = root_;
  struct Case {
    const char* name;
    DWORD initialise;  // COINIT_* of the host thread, or ~0 for none
  } cases[] = {{"no COM", ~0u},
               {"single-threaded", COINIT_APARTMENTTHREADED},
               {"multithreaded", COINIT_MULTITHREADED}};
  for (const Case& c : cases) {
    std::thread([&] {
      if (c.initialise != ~0u) {
        ASSERT_EQ(CoInitializeEx(nullptr, c.initialise), S_OK);
      }
      const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_HANDLES_ONLY);
      {
        SurveyResult result(scope, &options);
        ASSERT_EQ(result.hr(), S_OK) << c.name;
        EXPECT_EQ(FoldersOf(result), Folders{root_ + L"\\a"}) << c.name;
      }
      if (c.initialise == ~0u) {
        // Not initialised by the run: the first initialisation here is new.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << c.name;
        CoUninitialize();
      } else {
        const DWORD other =
            c.initialise == COINIT_MULTITHREADED ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
        EXPECT_EQ(CoInitializeEx(nullptr, c.initialise), S_FALSE) << c.name;
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, other), RPC_E_CHANGED_MODE) << c.name;
        CoUninitialize();  // the thread's own initialisation
      }
    }).join();
  }
  // A double in this thread's own single-threaded apartment is not reached.
  shell.reset();
  std::thread([&] {
    ShellDouble local({{dir_->At("b")}});
    const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_HANDLES_ONLY);
    SurveyResult result(scope, &options);
    ASSERT_EQ(result.hr(), S_OK);
    EXPECT_EQ(local.creations(), 0);
  }).join();
}

struct Calls {
  DWORD thread;
  int count = 0;
  bool elsewhere = false;
};

BOOL CALLBACK CancelOnThirdCall(ULONG, ULONG, PVOID context) {
  Calls* calls = static_cast<Calls*>(context);
  calls->elsewhere |= GetCurrentThreadId() != calls->thread;
  return ++calls->count < 3;
}

// A collection that never answers: the run ends after one query time-out
// and says it is incomplete; the walk's thread, once the collection answers,
// frees all it holds.
TEST_F(SurveyFolders, AHangingWalkIsGivenUpAfterTheTimeout) {
  ShellDouble shell({{dir_->At("a")}}, Apartment::kMultiThreaded);
  const size_t threads = CountOwnThreads();
  {
    ResourceLedger ledger;
    shell.HoldItems();
    {
      const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_HANDLES_ONLY, 50);
      SurveyResult result(root_, &options);
      ASSERT_EQ(result.hr(), S_OK);
      EXPECT_EQ(result->cFolders, 0u);
      EXPECT_GE(result->cTimedOut, 1u);
      EXPECT_TRUE(shell.itemWaiting());
    }
    shell.ReleaseItems();
    ASSERT_TRUE(ThreadsBackTo(threads));
    EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
  }
  ExpectAllGivenBack(shell, "after the hang");

  // Cancelled while the walk hangs: the run stops, the walk given up.
  Calls calls{GetCurrentThreadId()};
  ResourceLedger ledger;
  shell.HoldItems();
  {
    CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_HANDLES_ONLY, 200);
    options.pvContext = &calls;
    options.pfnProgress = &CancelOnThirdCall;
    SurveyResult result(root_, &options);
    EXPECT_EQ(result.hr(), HRESULT_FROM_WIN32(ERROR_CANCELLED));
    EXPECT_EQ(result.get(), nullptr);
    EXPECT_FALSE(calls.elsewhere);
  }
  shell.ReleaseItems();
  ASSERT_TRUE(ThreadsBackTo(threads));
  EXPECT_TRUE(ledger.balanced()) << ledger.Describe();
}

// A host may unload the DLL as soon as the call returns, even while a walk
// it gave up still runs: the walk's thread holds its own reference to the
// module and lets it go only as it ends. Seen on a copy of the DLL that only
// this test loads.
TEST_F(SurveyFolders, AGivenUpWalkKeepsTheModuleUntilItEnds) {
  const std::string copy = BesideExe("Corvane_unload.dll");
  ASSERT_TRUE(CopyFileA(BesideExe("Corvane.dll").c_str(), copy.c_str(), FALSE));
  ShellDouble shell({{dir_->At("a")}}, Apartment::kMultiThreaded);
  const size_t threads = CountOwnThreads();
  shell.HoldItems();
  HMODULE module = LoadLibraryA(copy.c_str());
  ASSERT_NE(module, nullptr);
  auto detect = reinterpret_cast<PFN_DETECTFILEUSEDEXW>(
      reinterpret_cast<void*>(GetProcAddress(module, "DetectFileUsedExW")));
  auto freeResult = reinterpret_cast<PFN_FREEDETECTRESULT>(
      reinterpret_cast<void*>(GetProcAddress(module, "FreeDetectResult")));
  ASSERT_TRUE(detect != nullptr && freeResult != nullptr);
  CORVANE_RESULT* result = nullptr;
  const CORVANE_OPTIONS options = SurveyOptions(CORVANE_FLAG_HANDLES_ONLY, 20);
  EXPECT_EQ(detect(root_.c_str(), &options, &result), S_OK);
  ASSERT_NE(result, nullptr);
  EXPECT_GE(result->cTimedOut, 1u);
  freeResult(result);
  EXPECT_TRUE(shell.itemWaiting());
  ASSERT_TRUE(FreeLibrary(module));
  // The walk's reference keeps it loaded while the collection hangs.
  EXPECT_EQ(GetModuleHandleA(copy.c_str()), module);
  shell.ReleaseItems();
  ASSERT_TRUE(ThreadsBackTo(threads));
  // So does the run's idle worker, for about 2 s.
  EXPECT_TRUE(AwaitThreadsOf(module));
  EXPECT_EQ(GetModuleHandleA(copy.c_str()), nullptr) << "the walk kept its reference";
  EXPECT_EQ(shell.outstanding(), 0) << shell.Describe();
  DeleteFileA(copy.c_str());
}

}  // namespace
}  // namespace corvane_test
