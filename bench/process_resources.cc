/*
 * Takes readings of the calling process: its handles from a system-wide snapshot, its threads from
 * Toolhelp, and its busy heap blocks by walking each heap under its lock. ProcessResources::Now
 * gathers these one after another, handles first, so the figures are not a single atomic picture.
 * ThreadStartModule stands apart and takes a thread id such as OwnThreadIds returns.
 */
#include "bench/process_resources.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cstring>

#include "bench/system_snapshot.h"

namespace corvane_bench {
namespace {

size_t CountOwnHandles() {
  size_t n = 0;
  for (const HandleEntry& e : TakeSnapshot()) {
    if (e.processId == GetCurrentProcessId()) ++n;
  }
  return n;
}

// Adds to both totals rather than setting them, so the caller must start them at zero, as Now
// does.
void WalkHeaps(size_t* blocks, size_t* bytes) {
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i) {
    // The lock keeps other threads from changing the heap during the walk; a heap that cannot be
    // locked is left out of the totals.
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

std::vector<unsigned long> OwnThreadIds() {
  std::vector<unsigned long> ids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 te = {};
  te.dwSize = sizeof te;
  // A thread snapshot covers the whole system whatever process id it is given, hence the test of
  // the owner.
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(te.th32ThreadID);
  }
  CloseHandle(snap);
  return ids;
}

std::string ThreadStartModule(unsigned long id) {
  using QueryInformationThreadFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const auto kQuery = reinterpret_cast<QueryInformationThreadFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  constexpr ULONG kThreadQuerySetWin32StartAddress = 9;
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
  if (thread == nullptr) return "?";
  PVOID start = nullptr;
  const LONG status = kQuery == nullptr ? -1
                                        : kQuery(thread, kThreadQuerySetWin32StartAddress, &start,
                                                 sizeof start, nullptr);
  CloseHandle(thread);
  HMODULE module = nullptr;
  char name[MAX_PATH] = {};
  // The module's reference count is left alone, so there is nothing to release afterwards.
  if (status < 0 ||
      !GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(start), &module) ||
      GetModuleFileNameA(module, name, MAX_PATH) == 0) {
    return "?";
  }
  const char* base = std::strrchr(name, '\\');
  return base != nullptr ? base + 1 : name;
}

ProcessResources ProcessResources::Now() {
  ProcessResources r = {CountOwnHandles(), OwnThreadIds().size(), 0, 0};
  WalkHeaps(&r.heapBlocks, &r.heapBytes);
  return r;
}

}  // namespace corvane_bench
