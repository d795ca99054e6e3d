/*
 * Measures the least that walking the address space of processes costs with NtQueryVirtualMemory.
 * WalkFloor goes once through the processes it can open and counts regions and name queries,
 * leaving the timing to its caller. MeasureAllocationFloor walks a single process several times,
 * times region and name queries apart, and computes from the medians what a walk with fewer
 * queries would take.
 */
#include "bench/memory_walk.h"

#include <windows.h>

#include <tlhelp32.h>

#include <vector>

#include "base/nt_api.h"
#include "bench/timing.h"

namespace corvane_bench {
namespace {

using QueryVirtualMemoryFn = corvane::NtQueryVirtualMemoryFn;
using corvane::kMemoryBasicInformation;
using corvane::kMemoryMappedFilenameInformation;

std::vector<DWORD> ProcessIds() {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    // Leaves out the idle process (0) and the System process (4).
    if (entry.th32ProcessID > 4) ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}

QueryVirtualMemoryFn QueryVirtualMemory() {
  static const auto query = corvane::NtProc<QueryVirtualMemoryFn>("NtQueryVirtualMemory");
  return query;
}

// A 64-bit process seen by a 32-bit one on a 64-bit system.
bool Wider(HANDLE process) {
#if defined(_WIN64)
  (void)process;
  return false;
#else
  BOOL self = FALSE, other = FALSE;
  // Only a 32-bit process on a 64-bit system runs under WOW64, so `self` proves the system is
  // 64-bit and a false `other` that the target is too. A failed call gives false.
  return IsWow64Process(GetCurrentProcess(), &self) && self && IsWow64Process(process, &other) &&
         !other;
#endif
}

}  // namespace

WalkTally WalkFloor(bool skipWider) {
  WalkTally tally = {};
  const QueryVirtualMemoryFn query = QueryVirtualMemory();
  if (query == nullptr) return tally;
  // A counted string and room for the longest name it can hold.
  std::vector<ULONG_PTR> name((2 * sizeof(ULONG_PTR) + 0x10000) / sizeof(ULONG_PTR) + 1);
  // With 8-byte pointers this is 8195 elements, or 65560 bytes: a 16-byte string header, 65536
  // bytes of text and one spare element. Using ULONG_PTR elements keeps the header aligned.
  const SIZE_T nameBytes = name.size() * sizeof(ULONG_PTR);
  for (DWORD id : ProcessIds()) {
    ++tally.processes;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (process == nullptr) continue;
    ++tally.opened;
    if (Wider(process)) {
      ++tally.wider;
      if (skipWider) {
        CloseHandle(process);
        continue;
      }
    }
    ULONG_PTR address = 0;
    MEMORY_BASIC_INFORMATION region;
    // The walk ends when the query fails, as it does beyond the last user address. Free regions
    // are returned as well and counted.
    while (query(process, reinterpret_cast<PVOID>(address), kMemoryBasicInformation, &region,
                 sizeof region, nullptr) == 0) {
      ++tally.regions;
      if (region.Type == MEM_IMAGE || region.Type == MEM_MAPPED) {
        ++tally.asked;
        if (query(process, region.BaseAddress, kMemoryMappedFilenameInformation, name.data(),
                  nameBytes, nullptr) == 0) {
          ++tally.named;
        }
      }
      const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
      // Stops when the sum wraps around or does not advance, which would otherwise repeat the walk
      // forever.
      if (next <= address) break;
      address = next;
    }
    CloseHandle(process);
  }
  return tally;
}

bool MeasureAllocationFloor(DWORD pid, int rounds, AllocationFloor* floor) {
  *floor = AllocationFloor();
  const QueryVirtualMemoryFn query = QueryVirtualMemory();
  if (query == nullptr) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) return false;
  std::vector<ULONG_PTR> name((2 * sizeof(ULONG_PTR) + 0x10000) / sizeof(ULONG_PTR) + 1);
  const SIZE_T nameBytes = name.size() * sizeof(ULONG_PTR);
  std::vector<double> basic, names;
  PVOID mappedBase = nullptr;
  for (int r = 0; r < rounds; ++r) {
    AllocationFloor tally;
    std::vector<PVOID> bases;  // of the image and mapped allocations
    ULONG_PTR address = 0;
    PVOID allocation = nullptr;
    size_t imageRegions = 0;  // of the image being walked
    MEMORY_BASIC_INFORMATION region;
    const double t0 = NowMs();
    while (query(process, reinterpret_cast<PVOID>(address), kMemoryBasicInformation, &region,
                 sizeof region, nullptr) == 0) {
      ++tally.regions;
      // Type and AllocationBase are undefined for free regions, so State has to be tested first.
      const bool image = region.State != MEM_FREE && region.Type == MEM_IMAGE;
      // This closes the previous image and must run before `allocation` and `imageRegions` change
      // for the current region.
      if (region.State == MEM_FREE || region.AllocationBase != allocation) {
        if (imageRegions > 1) ++tally.provenQueries;  // the page before the image's end
        imageRegions = 0;
      }
      if (region.State == MEM_FREE) {
        ++tally.gaps;
        allocation = nullptr;
      } else if (region.AllocationBase != allocation) {
        ++tally.allocations;
        allocation = region.AllocationBase;
        if (region.Type == MEM_IMAGE || region.Type == MEM_MAPPED) bases.push_back(allocation);
      }
      // An image adds one query for its first region and, if it has more, one at its end; other
      // regions and gaps add one each. An image of 5 regions followed by a gap thus counts 2 + 1 =
      // 3.
      if (!image || imageRegions++ == 0) ++tally.provenQueries;
      const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
      if (next <= address) break;
      address = next;
    }
    // Closes an image that was still open when the walk ended.
    if (imageRegions > 1) ++tally.provenQueries;
    const double t1 = NowMs();
    // Names are asked in a pass of their own, one per allocation, so that their time does not mix
    // with that of the region queries.
    for (PVOID base : bases) {
      query(process, base, kMemoryMappedFilenameInformation, name.data(), nameBytes, nullptr);
    }
    const double t2 = NowMs();
    // A round without regions would divide by zero below; earlier rounds still count.
    if (tally.regions == 0) break;
    basic.push_back(1000.0 * (t1 - t0) / static_cast<double>(tally.regions));
    if (!bases.empty()) names.push_back(1000.0 * (t2 - t1) / static_cast<double>(bases.size()));
    tally.mapped = bases.size();
    if (!bases.empty()) mappedBase = bases.front();
    *floor = tally;
  }
  bool ok = !basic.empty();
  if (ok) {
    BYTE info[64] = {};
    // Keeps the status the query returns, not the data written to `info`.
    floor->regionInfo =
        query(process, mappedBase, corvane::kMemoryRegionInformation, info, sizeof info, nullptr);
    floor->basicUs = Summarize(basic).medianMs;
    floor->nameUs = names.empty() ? 0.0 : Summarize(names).medianMs;
    // Costs are in microseconds, the result in milliseconds: 400 allocations and gaps at 0.5 plus
    // 50 names at 2 make 300 us, or 0.3 ms. The counts come from the last good round, the costs
    // are medians over the rounds.
    floor->floorMs = (static_cast<double>(floor->allocations + floor->gaps) * floor->basicUs +
                      static_cast<double>(floor->mapped) * floor->nameUs) /
                     1000.0;
    floor->provenFloorMs = (static_cast<double>(floor->provenQueries) * floor->basicUs +
                            static_cast<double>(floor->mapped) * floor->nameUs) /
                           1000.0;
  }
  CloseHandle(process);
  return ok;
}

}  // namespace corvane_bench
