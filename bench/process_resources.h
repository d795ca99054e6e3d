// What the running process holds: handles, threads and heap use.
#ifndef CORVANE_BENCH_PROCESS_RESOURCES_H_
#define CORVANE_BENCH_PROCESS_RESOURCES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace corvane_bench {

struct ProcessResources {
  size_t handles;     // own entries of a class-16 snapshot (Wine's
                      // GetProcessHandleCount answers 0)
  size_t threads;     // Toolhelp thread snapshot
  size_t heapBlocks;  // busy blocks of all the process's heaps (HeapWalk)
  size_t heapBytes;   // their sizes, summed

  static ProcessResources Now();
};

// The ids of this process's threads (Toolhelp).
std::vector<unsigned long> OwnThreadIds();

// The base name of the module that holds the start address of thread `id`
// of this process, "?" when it cannot be told.
std::string ThreadStartModule(unsigned long id);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_PROCESS_RESOURCES_H_
