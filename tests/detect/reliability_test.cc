// Faults, bad input, load and churn at the exports: the host stays intact and
// nothing is lost or leaked.
#include <windows.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/corvane_module.h"
#include "tests/support/detect_run.h"
#include "tests/support/file_holder.h"
#include "tests/support/import_patch.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {
namespace {

using Listing = std::map<DWORD, std::set<std::string>>;

// Checks the shape of both lists (bounded walks, terminated texts, the folder
// list ending with its empty node) and returns the process list.
Listing CheckLists(const USED_PROCESS& processes, const PATH_NODE& folders, const char* row) {
  // ReadLists hands back what it could read along with a text of faults. The check is an EXPECT,
  // so a faulty list fails the row and the processes that were read still reach the caller.
  const ListsRead read = ReadLists(processes, folders);
  EXPECT_EQ(read.faults, "") << row;
  Listing listing;
  // Two records with the same pid are merged and a file listed twice counts once, so callers
  // compare content and not order or duplicates. A process without files still gets an entry, with
  // an empty set.
  for (const ListsRead::Process& p : read.processes) {
    listing[p.pid].insert(p.files.begin(), p.files.end());
  }
  return listing;
}

// Fixture whose twelve files, held0.txt to held11.txt on M:, are handed to one FileHolder. Tests
// look its pid up in the listing and compare the files there with expected_.
class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "reliability"));
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) files.push_back(dir_->At("held" + std::to_string(i) + ".txt"));
    holder_.reset(new FileHolder(files));
    // A fatal failure in SetUp keeps the test body from running, so no test searches for a holder
    // that never got ready.
    ASSERT_TRUE(holder_->ready());
    expected_.insert(files.begin(), files.end());
  }

  // Members are destroyed in reverse order: holder_ goes before dir_, so the holder is gone before
  // its folder is given up.
  std::unique_ptr<ScratchDir> dir_;
  std::unique_ptr<FileHolder> holder_;
  std::set<std::string> expected_;
};

// Allocations fail from the n-th call of one allocator on.
struct FailingAllocator {
  static LONG g_calls;
  // Set to LONG_MAX after the measured run, which lets allocations through while the hook is still
  // installed.
  static LONG g_failFrom;
  static SIZE_T g_firstRefused;  // the size of the first refused heap block
  static decltype(&HeapAlloc) g_heapAlloc;
  static void* (*g_crtMalloc)(size_t);
  static void* (*g_crtCalloc)(size_t, size_t);
  // The increment returns the new count, so calls are numbered from 1. With g_failFrom at 3, calls
  // 1 and 2 pass and call 3 and all later ones fail. The increment is interlocked because
  // allocations may come from more than one thread.
  static bool Fails() { return InterlockedIncrement(&g_calls) >= g_failFrom; }
  static LPVOID WINAPI HeapAllocHook(HANDLE heap, DWORD flags, SIZE_T size) {
    if (!Fails()) return g_heapAlloc(heap, flags, size);
    // Zero means nothing was refused yet, so later refusals do not overwrite the size of the
    // first.
    if (g_firstRefused == 0) g_firstRefused = size;
    return nullptr;
  }
  static void* __cdecl MallocHook(size_t size) { return Fails() ? nullptr : g_crtMalloc(size); }
  static void* __cdecl CallocHook(size_t n, size_t size) {
    return Fails() ? nullptr : g_crtCalloc(n, size);
  }
};
LONG FailingAllocator::g_calls = 0;
LONG FailingAllocator::g_failFrom = 0;
SIZE_T FailingAllocator::g_firstRefused = 0;
decltype(&HeapAlloc) FailingAllocator::g_heapAlloc = nullptr;
void* (*FailingAllocator::g_crtMalloc)(size_t) = nullptr;
void* (*FailingAllocator::g_crtCalloc)(size_t, size_t) = nullptr;

// Clean-up calls that change the last error even when they succeed, as the
// platform may: the run's error must be the failed step's all the same.
struct ClobberingCleanup {
  // These point at patches local to one pass of the test loop, so the hooks may run only while
  // those patches exist.
  static Interpose<decltype(&::CloseHandle)>* g_close;
  static Interpose<decltype(&::HeapFree)>* g_heapFree;
  static void (*g_crtFree)(void*);
  static BOOL WINAPI Close(HANDLE handle) {
    // The real call goes first and the error is set last, so the caller finds ERROR_GEN_FAILURE
    // even after a success. The result itself is passed on unchanged.
    const BOOL closed = g_close->original()(handle);
    SetLastError(ERROR_GEN_FAILURE);
    return closed;
  }
  static BOOL WINAPI HeapFreeHook(HANDLE heap, DWORD flags, LPVOID block) {
    const BOOL freed = g_heapFree->original()(heap, flags, block);
    SetLastError(ERROR_GEN_FAILURE);
    return freed;
  }
  static void __cdecl Free(void* block) {
    g_crtFree(block);
    SetLastError(ERROR_GEN_FAILURE);
  }
};
Interpose<decltype(&::CloseHandle)>* ClobberingCleanup::g_close = nullptr;
Interpose<decltype(&::HeapFree)>* ClobberingCleanup::g_heapFree = nullptr;
void (*ClobberingCleanup::g_crtFree)(void*) = nullptr;

TEST_F(Reliability, AllocationFailuresAtEverySiteLeaveTheHostIntact) {
  struct Site {
    const char* name;
    const char* dll;
    const char* function;
    void* hook;
    bool reported;  // the run reports the failure (FALSE, ERROR_NOT_ENOUGH_MEMORY)
  } const kSites[] = {
      {"records and nodes (calloc)", "msvcrt.dll", "calloc",
       reinterpret_cast<void*>(&FailingAllocator::CallocHook), true},
      {"strings and arrays (malloc)", "msvcrt.dll", "malloc",
       reinterpret_cast<void*>(&FailingAllocator::MallocHook), true},
      {"snapshot and request blocks (HeapAlloc)", "kernel32.dll", "HeapAlloc",
       reinterpret_cast<void*>(&FailingAllocator::HeapAllocHook), false},
  };
  for (const Site& site : kSites) {
    // An allocator the module does not import has no slot to patch, so its site is skipped.
    if (FindImportSlots(Corvane().module, site.dll, site.function).empty()) continue;
    // Fail the first call, then each later one in turn, until a run makes
    // fewer calls than the failing index.
    for (LONG failFrom = 1;; failFrom = failFrom < 8 ? failFrom + 1 : failFrom * 2) {
      // The index runs 1, 2, 3 and so on to 8, then doubles to 16, 32, 64. Early calls are each
      // tried as the first to fail, while a run with very many calls still needs few passes.
      const std::string row =
          std::string(site.name) + ", failing from call " + std::to_string(failFrom);
      // Locals are destroyed in reverse order, so the patches come off in the opposite order to
      // the one they went on in, and the ledger goes last.
      ResourceLedger ledger;
      Interpose<decltype(&::CloseHandle)> close("kernel32.dll", "CloseHandle",
                                                &ClobberingCleanup::Close);
      Interpose<decltype(&::HeapFree)> heapFree("kernel32.dll", "HeapFree",
                                                &ClobberingCleanup::HeapFreeHook);
      ImportPatch crtFree("msvcrt.dll", "free", reinterpret_cast<void*>(&ClobberingCleanup::Free));
      ClobberingCleanup::g_close = &close;
      ClobberingCleanup::g_heapFree = &heapFree;
      ClobberingCleanup::g_crtFree = reinterpret_cast<void (*)(void*)>(crtFree.original());
      ImportPatch patch(site.dll, site.function, site.hook);
      // All three pointers get the same address, but only the one matching site.hook is called
      // through in this pass. The other two have the wrong type for it and stay unused.
      FailingAllocator::g_heapAlloc = reinterpret_cast<decltype(&HeapAlloc)>(patch.original());
      FailingAllocator::g_crtMalloc = reinterpret_cast<void* (*)(size_t)>(patch.original());
      FailingAllocator::g_crtCalloc = reinterpret_cast<void* (*)(size_t, size_t)>(patch.original());
      FailingAllocator::g_calls = 0;
      FailingAllocator::g_firstRefused = 0;
      FailingAllocator::g_failFrom = failFrom;
      USED_PROCESS processes;
      PATH_NODE folders;
      // The heads start as garbage. The walk and the release below therefore work only if the run
      // has set both heads, even when it fails.
      std::memset(&processes, 0x5A, sizeof processes);
      std::memset(&folders, 0x5A, sizeof folders);
      SetLastError(0);
      const BOOL result = Corvane().DetectFileUsed("M:", &processes, &folders);
      // Read at once, before the checks and the release can change it.
      const DWORD error = GetLastError();
      // Copied before CheckLists and FreeAllocBuff, so that only the run's own allocations count.
      const LONG calls = FailingAllocator::g_calls;
      FailingAllocator::g_failFrom = LONG_MAX;
      // A refused snapshot block (32 KiB and more) stops the run; a refused
      // request block only leaves its handle without a path.
      const bool reported = site.reported || FailingAllocator::g_firstRefused >= 0x8000;
      // A call was refused only if the count reached the index: 5 calls with failFrom 5 means the
      // fifth was refused, 4 calls means none was. Success is then required, as it is when the
      // first refusal was a small HeapAlloc block.
      if (calls >= failFrom && reported) {
        EXPECT_EQ(result, FALSE) << row;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << row;
      } else {
        EXPECT_EQ(result, TRUE) << row;
      }
      CheckLists(processes, folders, row.c_str());
      EXPECT_EQ(Corvane().FreeAllocBuff(&processes, &folders), TRUE) << row;
      EXPECT_TRUE(ledger.balanced()) << row << ": " << ledger.Describe();
      // Nothing was refused in this pass, so a higher index would change nothing. This last pass
      // also checks an undisturbed run under the same hooks.
      if (calls < failFrom) break;
    }
  }
}

TEST_F(Reliability, BadInputAtTheExports) {
  USED_PROCESS sentinelProcess;
  PATH_NODE sentinelFolder;
  std::memset(&sentinelProcess, 0x5A, sizeof sentinelProcess);
  std::memset(&sentinelFolder, 0x5A, sizeof sentinelFolder);
  struct Case {
    const char* name;
    const char* path;
    bool processHead;
    bool folderHead;
    BOOL result;
    // Compared only in rows whose result is FALSE.
    DWORD error;
    bool findsHolder;
  } const kCases[] = {
      {"empty path", "", true, true, TRUE, 0, false},
      {"backslash path", "\\\\server\\share", true, true, TRUE, 0, false},
      {"digit", "1:\\", true, true, TRUE, 0, false},
      {"lower-case letter", "m", true, true, TRUE, 0, true},
      {"non-ASCII first byte", "\xC9:\\", true, true, TRUE, 0, false},
      {"null path", nullptr, true, true, FALSE, ERROR_INVALID_PARAMETER, false},
      {"null process head", "M:", false, true, FALSE, ERROR_INVALID_PARAMETER, false},
      {"null folder head", "M:", true, false, FALSE, ERROR_INVALID_PARAMETER, false},
  };
  for (const Case& c : kCases) {
    ResourceLedger ledger;
    USED_PROCESS processes = sentinelProcess;
    PATH_NODE folders = sentinelFolder;
    SetLastError(0);
    const BOOL result = Corvane().DetectFileUsed(c.path, c.processHead ? &processes : nullptr,
                                                 c.folderHead ? &folders : nullptr);
    EXPECT_EQ(result, c.result) << c.name;
    if (c.result == FALSE) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
      EXPECT_EQ(std::memcmp(&processes, &sentinelProcess, sizeof processes), 0) << c.name;
      EXPECT_EQ(std::memcmp(&folders, &sentinelFolder, sizeof folders), 0) << c.name;
      // Arguments must be refused before the run opens any handle.
      EXPECT_EQ(ledger.handlesOpened(), 0u) << c.name;
      // The heads still hold the 0x5A fill and no lists, so they must not go to FreeAllocBuff,
      // which would take the fill for pointers.
      continue;
    }
    const Listing listing = CheckLists(processes, folders, c.name);
    EXPECT_EQ(listing.count(holder_->pid()) == 1, c.findsHolder) << c.name;
    if (c.findsHolder) {
      EXPECT_EQ(listing.at(holder_->pid()), expected_) << c.name;
    } else {
      // These rows require an empty list, not merely one without the holder.
      EXPECT_TRUE(listing.empty()) << c.name;
    }
    Corvane().FreeAllocBuff(&processes, &folders);
    EXPECT_TRUE(ledger.balanced()) << c.name << ": " << ledger.Describe();
  }
}

TEST_F(Reliability, HeadsOfAnEarlierRunThatWasNeverFreedAreClearedAndReplaced) {
  USED_PROCESS processes = {};
  PATH_NODE folders = {};
  ASSERT_EQ(Corvane().DetectFileUsed("M:", &processes, &folders), TRUE);
  // The host forgot FreeAllocBuff: the heads still hold the first run's lists.
  const USED_PROCESS firstProcesses = processes;
  // The copies are shallow: they point at the first run's own nodes, which is what makes the
  // release at the end possible.
  const PATH_NODE firstFolders = folders;
  ASSERT_EQ(Corvane().DetectFileUsed("M:", &processes, &folders), TRUE);
  const Listing listing = CheckLists(processes, folders, "second run");
  // Stops the test here if the pid is missing, since at() would throw.
  ASSERT_EQ(listing.count(holder_->pid()), 1u);
  EXPECT_EQ(listing.at(holder_->pid()), expected_);
  Corvane().FreeAllocBuff(&processes, &folders);
  // The first run's records were lost to the library; the test gives them
  // back through copies of its heads.
  USED_PROCESS lostProcesses = firstProcesses;
  PATH_NODE lostFolders = firstFolders;
  // This relies on the second run having overwritten the heads without freeing what they pointed
  // to; otherwise these nodes would be freed twice.
  Corvane().FreeAllocBuff(&lostProcesses, &lostFolders);
}

TEST_F(Reliability, ConcurrentRunsOnDifferentHeads) {
  // Each thread writes only its own element and the test reads them after the joins, so no lock is
  // needed.
  Listing results[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&results, t] {
      for (int round = 0; round < 3; ++round) {
        USED_PROCESS processes = {};
        PATH_NODE folders = {};
        // Two spellings of the same drive, so both threads must find the same holder.
        EXPECT_EQ(Corvane().DetectFileUsed(t == 0 ? "M:" : "m:\\x", &processes, &folders), TRUE);
        // Each round overwrites the last. All three are checked for shape, but only the third is
        // compared with expected_.
        results[t] = CheckLists(processes, folders, "concurrent");
        Corvane().FreeAllocBuff(&processes, &folders);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(results[t].count(holder_->pid()), 1u) << "thread " << t;
    EXPECT_EQ(results[t].at(holder_->pid()), expected_) << "thread " << t;
  }
}

TEST_F(Reliability, ProcessesComingAndGoingDuringRuns) {
  // Each helper holds a file named after its own index; a pid listed with a
  // file of another helper would be a stale or mixed-up record.
  std::map<DWORD, std::string> holds;
  std::vector<std::unique_ptr<FileHolder>> churn;
  std::thread runner;
  volatile LONG stop = 0;
  // Only the runner touches this until it is joined.
  std::vector<Listing> seen;
  runner = std::thread([&] {
    while (!stop) {
      USED_PROCESS processes = {};
      PATH_NODE folders = {};
      EXPECT_EQ(Corvane().DetectFileUsed("M:", &processes, &folders), TRUE);
      seen.push_back(CheckLists(processes, folders, "churn"));
      Corvane().FreeAllocBuff(&processes, &folders);
    }
  });
  // A set for each pid, because the system may give a later helper the pid of one that has ended;
  // both files are then legitimate.
  std::map<DWORD, std::set<std::string>> everHeld;
  for (int i = 0; i < 24; ++i) {
    const std::string file = dir_->At("churn" + std::to_string(i) + ".txt");
    churn.emplace_back(new FileHolder({file}, "", "file_holder.exe", 40 + (i % 5) * 40));
    everHeld[churn.back()->pid()].insert(file);
    // From the fifth helper on, each new one pushes out the oldest, so at most four remain after
    // each step.
    if (churn.size() > 4) churn.erase(churn.begin());
  }
  // The runner is still scanning here, so runs also meet the last helpers as they go.
  churn.clear();
  InterlockedExchange(&stop, 1);
  runner.join();
  EXPECT_GT(seen.size(), 1u);
  everHeld[holder_->pid()] = expected_;
  for (const Listing& listing : seen) {
    for (const auto& entry : listing) {
      auto it = everHeld.find(entry.first);
      if (it == everHeld.end()) continue;  // another process of the session
      for (const std::string& file : entry.second) {
        // Checked in one direction only: a listed file must have been held under that pid. A file
        // missing from a listing is no error, as its helper may have come or gone during the run.
        EXPECT_EQ(it->second.count(file), 1u) << "pid " << entry.first << " never held " << file;
      }
    }
  }
}

// The whole drive is scanned, but only what the holder holds in the test's
// own folder is compared: whatever else holds files on the drive may come and
// go, and so may another scanner's duplicates of the holder's handles (a
// report run meanwhile makes them).
TEST_F(Reliability, SoakGivesTheSameListsAndNoGrowth) {
  // The closing backslash keeps out a sibling folder whose name merely begins with the same text.
  const std::string ours = dir_->path() + "\\";
  auto run = [&] {
    USED_PROCESS processes = {};
    PATH_NODE folders = {};
    EXPECT_EQ(Corvane().DetectFileUsed("M:", &processes, &folders), TRUE);
    Listing listing;
    for (const auto& entry : CheckLists(processes, folders, "soak")) {
      if (entry.first != holder_->pid()) continue;
      for (const std::string& file : entry.second) {
        if (file.compare(0, ours.size(), ours) == 0) listing[entry.first].insert(file);
      }
    }
    // The listing holds its own copies of the strings, so it outlives the release.
    Corvane().FreeAllocBuff(&processes, &folders);
    return listing;
  };
  const Listing first = run();
  ASSERT_EQ(first.count(holder_->pid()), 1u);
  // A second run before the first count keeps one-time costs out of the comparison.
  run();
  const ProcessResources before = ProcessResources::Now();
  for (int i = 0; i < 150; ++i) {
    const Listing listing = run();
    ASSERT_EQ(listing, first) << "run " << i;
  }
  const ProcessResources after = ProcessResources::Now();
  EXPECT_EQ(after.handles, before.handles) << before.Describe() << " -> " << after.Describe();
  EXPECT_EQ(after.threads, before.threads) << before.Describe() << " -> " << after.Describe();
  // Handles and threads must match exactly, while the heap may drift by 16 blocks. One block lost
  // in each run would add 150 and fail.
  EXPECT_LE(after.heapBlocks, before.heapBlocks + 16)
      << before.Describe() << " -> " << after.Describe();
}

}  // namespace
}  // namespace corvane_test
