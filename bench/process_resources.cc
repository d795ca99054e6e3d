#include "bench/process_resources.h"

#include <windows.h>
#include <tlhelp32.h>

#include "bench/system_snapshot.h"

namespace corvane_bench {
namespace {

size_t CountOwnHandles() {
  size_t n = 0;
  for (const HandleEntry& e : TakeSnapshot()) {
    if (e.process_id == GetCurrentProcessId()) ++n;
  }
  return n;
}

size_t CountOwnThreads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  size_t n = 0;
  THREADENTRY32 te = {};
  te.dwSize = sizeof te;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
  return n;
}

void WalkHeaps(size_t* blocks, size_t* bytes) {
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
        ++*blocks;
        *bytes += entry.cbData;
      }
    }
    HeapUnlock(heaps[i]);
  }
}

}  // namespace

ProcessResources ProcessResources::Now() {
  ProcessResources r = {CountOwnHandles(), CountOwnThreads(), 0, 0};
  WalkHeaps(&r.heap_blocks, &r.heap_bytes);
  return r;
}

}  // namespace corvane_bench
