// The floor of reading what processes run and map: every process's address
// space walked with NtQueryVirtualMemory (basic information), and the mapped
// file name asked for each image and mapped region, on the calling thread,
// with nothing else (no names kept, no paths built).
#ifndef CORVANE_BENCH_MEMORY_WALK_H_
#define CORVANE_BENCH_MEMORY_WALK_H_

#include <cstddef>

namespace corvane_bench {

struct WalkTally {
  size_t processes;  // in the process list, ids above 4
  size_t opened;     // of those, opened for the walk
  size_t wider;      // of those, 64-bit ones seen by a 32-bit walker
  size_t regions;    // regions walked
  size_t asked;      // image and mapped regions whose name was asked
  size_t named;      // of those, answered with a name
};

// Walks every process above id 4 that can be opened. A 32-bit walker sees
// the lower 2 GiB (or 4 GiB) of a 64-bit process: the walk ends where the
// system refuses the next address. With `skipWider`, such processes are
// opened and counted but not walked (a 32-bit library reads only their image
// path); a 64-bit walker walks every process either way.
WalkTally WalkFloor(bool skipWider = false);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_MEMORY_WALK_H_
