// The floor of reading what processes run and map: every process's address
// space walked with NtQueryVirtualMemory (basic information), and the mapped
// file name asked for each image and mapped region, on the calling thread,
// with nothing else (no names kept, no paths built).
#ifndef CORVANE_BENCH_MEMORY_WALK_H_
#define CORVANE_BENCH_MEMORY_WALK_H_

#include <windows.h>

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

// The least that a walk of one process's address space asks, and what that
// costs in the placement the benchmark runs in: one basic query per
// allocation and per free gap (each answer gives one region; knowing an
// allocation's whole size takes MemoryRegionInformation, which Wine refuses
// for another process), and one mapped-file name per image or mapped
// allocation. Medians of `rounds` full walks.
struct AllocationFloor {
  size_t regions = 0;
  size_t allocations = 0;  // runs of regions with one allocation base
  size_t gaps = 0;         // free regions
  size_t mapped = 0;       // allocations of images and mapped views
  double basicUs = 0;      // one basic query of the other process
  double nameUs = 0;       // one mapped-file name
  LONG regionInfo = 0;     // the status of MemoryRegionInformation there
  double floorMs = 0;      // (allocations + gaps) * basicUs + mapped * nameUs
  // Where MemoryRegionInformation is refused, the least a walk asks that
  // skips nothing it has not proven: every region of an allocation other
  // than an image, and of an image its first region and the page before its
  // end (the size its header gives is trusted only once that page shows the
  // same allocation), one for a single-region image; and every free gap.
  size_t provenQueries = 0;
  double provenFloorMs = 0;  // provenQueries * basicUs + mapped * nameUs
};
// False when the process cannot be opened or walked.
bool MeasureAllocationFloor(DWORD pid, int rounds, AllocationFloor* floor);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_MEMORY_WALK_H_
