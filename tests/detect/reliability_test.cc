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
  const ListsRead read = ReadLists(processes, folders);
  EXPECT_EQ(read.faults, "") << row;
  Listing listing;
  for (const ListsRead::Process& p : read.processes) {
    listing[p.pid].insert(p.files.begin(), p.files.end());
  }
  return listing;
}

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DRIVE('M');
    dir_.reset(new ScratchDir('M', "reliability"));
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) files.push_back(dir_->At("held" + std::to_string(i) + ".txt"));
    holder_.reset(new FileHolder(files));
    ASSERT_TRUE(holder_->ready());
    expected_.insert(files.begin(), files.end());
  }

  std::unique_ptr<ScratchDir> dir_;
  std::unique_ptr<FileHolder> holder_;
  std::set<std::string> expected_;
};

// Allocations fail from the n-th call of one allocator on.
struct FailingAllocator {
  static LONG calls;
  static LONG fail_from;
  static SIZE_T first_refused;  // the size of the first refused heap block
  static decltype(&HeapAlloc) heap_alloc;
  static void* (*crt_malloc)(size_t);
  static void* (*crt_calloc)(size_t, size_t);
  static bool Fails() { return InterlockedIncrement(&calls) >= fail_from; }
  static LPVOID WINAPI HeapAllocHook(HANDLE heap, DWORD flags, SIZE_T size) {
    if (!Fails()) return heap_alloc(heap, flags, size);
    if (first_refused == 0) first_refused = size;
    return nullptr;
  }
  static void* __cdecl MallocHook(size_t size) { return Fails() ? nullptr : crt_malloc(size); }
  static void* __cdecl CallocHook(size_t n, size_t size) {
    return Fails() ? nullptr : crt_calloc(n, size);
  }
};
LONG FailingAllocator::calls = 0;
LONG FailingAllocator::fail_from = 0;
SIZE_T FailingAllocator::first_refused = 0;
decltype(&HeapAlloc) FailingAllocator::heap_alloc = nullptr;
void* (*FailingAllocator::crt_malloc)(size_t) = nullptr;
void* (*FailingAllocator::crt_calloc)(size_t, size_t) = nullptr;

// Clean-up calls that change the last error even when they succeed, as the
// platform may: the run's error must be the failed step's all the same.
struct ClobberingCleanup {
  static Interpose<decltype(&::CloseHandle)>* close;
  static Interpose<decltype(&::HeapFree)>* heap_free;
  static void (*crt_free)(void*);
  static BOOL WINAPI Close(HANDLE handle) {
    const BOOL closed = close->original()(handle);
    SetLastError(ERROR_GEN_FAILURE);
    return closed;
  }
  static BOOL WINAPI HeapFreeHook(HANDLE heap, DWORD flags, LPVOID block) {
    const BOOL freed = heap_free->original()(heap, flags, block);
    SetLastError(ERROR_GEN_FAILURE);
    return freed;
  }
  static void __cdecl Free(void* block) {
    crt_free(block);
    SetLastError(ERROR_GEN_FAILURE);
  }
};
Interpose<decltype(&::CloseHandle)>* ClobberingCleanup::close = nullptr;
Interpose<decltype(&::HeapFree)>* ClobberingCleanup::heap_free = nullptr;
void (*ClobberingCleanup::crt_free)(void*) = nullptr;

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
    if (FindImportSlots(Corvane().module, site.dll, site.function).empty()) continue;
    // Fail the first call, then each later one in turn, until a run makes
    // fewer calls than the failing index.
    for (LONG fail_from = 1;; fail_from = fail_from < 8 ? fail_from + 1 : fail_from * 2) {
      const std::string row =
          std::string(site.name) + ", failing from call " + std::to_string(fail_from);
      ResourceLedger ledger;
      Interpose<decltype(&::CloseHandle)> close("kernel32.dll", "CloseHandle",
                                                &ClobberingCleanup::Close);
      Interpose<decltype(&::HeapFree)> heap_free("kernel32.dll", "HeapFree",
                                                 &ClobberingCleanup::HeapFreeHook);
      ImportPatch crt_free("msvcrt.dll", "free", reinterpret_cast<void*>(&ClobberingCleanup::Free));
      ClobberingCleanup::close = &close;
      ClobberingCleanup::heap_free = &heap_free;
      ClobberingCleanup::crt_free = reinterpret_cast<void (*)(void*)>(crt_free.original());
      ImportPatch patch(site.dll, site.function, site.hook);
      FailingAllocator::heap_alloc = reinterpret_cast<decltype(&HeapAlloc)>(patch.original());
      FailingAllocator::crt_malloc = reinterpret_cast<void* (*)(size_t)>(patch.original());
      FailingAllocator::crt_calloc = reinterpret_cast<void* (*)(size_t, size_t)>(patch.original());
      FailingAllocator::calls = 0;
      FailingAllocator::first_refused = 0;
      FailingAllocator::fail_from = fail_from;
      USED_PROCESS processes;
      PATH_NODE folders;
      std::memset(&processes, 0x5A, sizeof processes);
      std::memset(&folders, 0x5A, sizeof folders);
      SetLastError(0);
      const BOOL result = Corvane().DetectFileUsed("M:", &processes, &folders);
      const DWORD error = GetLastError();
      const LONG calls = FailingAllocator::calls;
      FailingAllocator::fail_from = LONG_MAX;
      // A refused snapshot block (32 KiB and more) stops the run; a refused
      // request block only leaves its handle without a path.
      const bool reported = site.reported || FailingAllocator::first_refused >= 0x8000;
      if (calls >= fail_from && reported) {
        EXPECT_EQ(result, FALSE) << row;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << row;
      } else {
        EXPECT_EQ(result, TRUE) << row;
      }
      CheckLists(processes, folders, row.c_str());
      EXPECT_EQ(Corvane().FreeAllocBuff(&processes, &folders), TRUE) << row;
      EXPECT_TRUE(ledger.balanced()) << row << ": " << ledger.Describe();
      if (calls < fail_from) break;
    }
  }
}

TEST_F(Reliability, BadInputAtTheExports) {
  USED_PROCESS sentinel_process;
  PATH_NODE sentinel_folder;
  std::memset(&sentinel_process, 0x5A, sizeof sentinel_process);
  std::memset(&sentinel_folder, 0x5A, sizeof sentinel_folder);
  struct Case {
    const char* name;
    const char* path;
    bool process_head;
    bool folder_head;
    BOOL result;
    DWORD error;
    bool finds_holder;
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
    USED_PROCESS processes = sentinel_process;
    PATH_NODE folders = sentinel_folder;
    SetLastError(0);
    const BOOL result = Corvane().DetectFileUsed(c.path, c.process_head ? &processes : nullptr,
                                                 c.folder_head ? &folders : nullptr);
    EXPECT_EQ(result, c.result) << c.name;
    if (c.result == FALSE) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
      EXPECT_EQ(std::memcmp(&processes, &sentinel_process, sizeof processes), 0) << c.name;
      EXPECT_EQ(std::memcmp(&folders, &sentinel_folder, sizeof folders), 0) << c.name;
      EXPECT_EQ(ledger.handles_opened(), 0u) << c.name;
      continue;
    }
    const Listing listing = CheckLists(processes, folders, c.name);
    EXPECT_EQ(listing.count(holder_->pid()) == 1, c.finds_holder) << c.name;
    if (c.finds_holder) {
      EXPECT_EQ(listing.at(holder_->pid()), expected_) << c.name;
    } else {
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
  const USED_PROCESS first_processes = processes;
  const PATH_NODE first_folders = folders;
  ASSERT_EQ(Corvane().DetectFileUsed("M:", &processes, &folders), TRUE);
  const Listing listing = CheckLists(processes, folders, "second run");
  ASSERT_EQ(listing.count(holder_->pid()), 1u);
  EXPECT_EQ(listing.at(holder_->pid()), expected_);
  Corvane().FreeAllocBuff(&processes, &folders);
  // The first run's records were lost to the library; the test gives them
  // back through copies of its heads.
  USED_PROCESS lost_processes = first_processes;
  PATH_NODE lost_folders = first_folders;
  Corvane().FreeAllocBuff(&lost_processes, &lost_folders);
}

TEST_F(Reliability, ConcurrentRunsOnDifferentHeads) {
  Listing results[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&results, t] {
      for (int round = 0; round < 3; ++round) {
        USED_PROCESS processes = {};
        PATH_NODE folders = {};
        EXPECT_EQ(Corvane().DetectFileUsed(t == 0 ? "M:" : "m:\\x", &processes, &folders), TRUE);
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
  std::map<DWORD, std::set<std::string>> ever_held;
  for (int i = 0; i < 24; ++i) {
    const std::string file = dir_->At("churn" + std::to_string(i) + ".txt");
    churn.emplace_back(new FileHolder({file}, "", "file_holder.exe", 40 + (i % 5) * 40));
    ever_held[churn.back()->pid()].insert(file);
    if (churn.size() > 4) churn.erase(churn.begin());
  }
  churn.clear();
  InterlockedExchange(&stop, 1);
  runner.join();
  EXPECT_GT(seen.size(), 1u);
  ever_held[holder_->pid()] = expected_;
  for (const Listing& listing : seen) {
    for (const auto& entry : listing) {
      auto it = ever_held.find(entry.first);
      if (it == ever_held.end()) continue;  // another process of the session
      for (const std::string& file : entry.second) {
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
    Corvane().FreeAllocBuff(&processes, &folders);
    return listing;
  };
  const Listing first = run();
  ASSERT_EQ(first.count(holder_->pid()), 1u);
  run();
  const ProcessResources before = ProcessResources::Now();
  for (int i = 0; i < 150; ++i) {
    const Listing listing = run();
    ASSERT_EQ(listing, first) << "run " << i;
  }
  const ProcessResources after = ProcessResources::Now();
  EXPECT_EQ(after.handles, before.handles) << before.Describe() << " -> " << after.Describe();
  EXPECT_EQ(after.threads, before.threads) << before.Describe() << " -> " << after.Describe();
  EXPECT_LE(after.heap_blocks, before.heap_blocks + 16)
      << before.Describe() << " -> " << after.Describe();
}

}  // namespace
}  // namespace corvane_test
