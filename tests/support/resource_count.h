// Counting resources, so that "released on every path" is checked.
#ifndef CORVANE_TESTS_SUPPORT_RESOURCE_COUNT_H_
#define CORVANE_TESTS_SUPPORT_RESOURCE_COUNT_H_

#include <windows.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/import_patch.h"

namespace corvane_test {

// Process-wide counts. Wine's GetProcessHandleCount answers 0, so handles are
// counted in a system handle snapshot (class 16).
struct ProcessResources {
  size_t handles;
  size_t threads;     // CountOwnThreads
  size_t heapBlocks;  // busy blocks of all the process's heaps

  static ProcessResources Now();
  std::string Describe() const;
};

// The process's counts once the threads counted beyond `threads` are gone
// (waits up to 10 s for them).
ProcessResources Settled(size_t threads);

// Heap blocks that the platform keeps for a thread that is terminated in a
// kernel wait: its per-thread data, which only a thread's own exit gives back
// (five small blocks under Wine 8). Measured on threads of its own.
size_t HeapBlocksKeptPerTerminatedThread();

size_t CountOwnHandles();
// The process's threads but the system thread pool's workers, which start
// in ntdll.dll and come and go by themselves: Wine runs each COM call to
// another apartment or process on a pool worker, which ends after 5 s idle
// (and Windows starts the loader's own pool workers with a process).
// Threads count while they live: one that has ended but is still listed
// is left out, and one whose start is not yet known (under Wine, until it
// first runs) is asked again for up to 1 s and then counted.
size_t CountOwnThreads();
size_t CountBusyHeapBlocks();

// The ids of this process's live threads that started in `module`, with
// those whose start stays unknown, as CountOwnThreads has it.
std::vector<DWORD> ThreadsStartedIn(HMODULE module);
// Waits up to 10 s until no thread of this process that started in
// `module` is left; false when one still is. After a run of DetectFileUsedExW
// or ReleaseFileUsersW the DLL keeps one idle worker for about 2 s, so counts
// of the whole process are compared once the DLL's threads are gone.
bool AwaitThreadsOf(HMODULE module);
// The process's counts once no thread that started in `module` is left.
ProcessResources SettledOf(HMODULE module);

// What Corvane.dll opens and closes, takes and gives back while the ledger
// lives: kernel handles from OpenProcess, OpenProcessToken, DuplicateHandle
// (into this process), CreateThread and CreateFileA against CloseHandle;
// blocks of HeapAlloc against HeapFree; C runtime blocks (malloc, calloc,
// realloc, operator new) against free. Install it before any patch that
// scripts failures of those calls, so that their pass-through reaches it.
// A ledger that finds no imports of a kind to count (a runtime that takes its
// heap from elsewhere) reports a support failure instead of passing. One
// ledger at a time.
class ResourceLedger {
 public:
  ResourceLedger();
  ResourceLedger(const ResourceLedger&) = delete;
  ResourceLedger& operator=(const ResourceLedger&) = delete;
  ~ResourceLedger();

  size_t openHandles() const;
  size_t heldHeapBlocks() const;
  size_t heldCrtBlocks() const;
  size_t handlesOpened() const;
  size_t heapBlocksTaken() const;
  size_t crtBlocksTaken() const;
  // Every size passed to HeapAlloc, in order.
  std::vector<SIZE_T> heapSizes() const;
  // Nothing open and nothing held.
  bool balanced() const;
  std::string Describe() const;

 private:
  std::vector<std::unique_ptr<ImportPatch>> patches_;
};

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_RESOURCE_COUNT_H_
