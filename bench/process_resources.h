// What the running process holds: handles, threads and heap use.
#ifndef CORVANE_BENCH_PROCESS_RESOURCES_H_
#define CORVANE_BENCH_PROCESS_RESOURCES_H_

#include <cstddef>

namespace corvane_bench {

struct ProcessResources {
  size_t handles;      // own entries of a class-16 snapshot (Wine's
                       // GetProcessHandleCount answers 0)
  size_t threads;      // Toolhelp thread snapshot
  size_t heap_blocks;  // busy blocks of all the process's heaps (HeapWalk)
  size_t heap_bytes;   // their sizes, summed

  static ProcessResources Now();
};

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_PROCESS_RESOURCES_H_
