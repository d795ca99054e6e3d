#include "survey/forced_end.h"

#include <cstring>

#include "base/nt_status.h"
#include "base/stopwatch.h"
#include "base/unique_resource.h"
#include "survey/syscall_stub.h"

namespace corvane {
namespace survey {

#if defined(_WIN64)
namespace {

using ZwQuerySystemInformationFn = LONG(NTAPI*)(ULONG informationClass, PVOID information,
                                                ULONG length, PULONG returnLength);

constexpr ULONG kSystemProcessInformation = 5;
// KTHREAD_STATE Running and Waiting, KWAIT_REASON Suspended.
constexpr ULONG kThreadRunning = 2;
constexpr ULONG kThreadWaiting = 5;
constexpr ULONG kWaitSuspended = 5;
// The stubs are 32 bytes apart; the forms read fit in 24.
constexpr SIZE_T kStubBytes = 24;

// SYSTEM_PROCESS_INFORMATION of x64 up to its process id, and the thread
// records (SYSTEM_THREAD_INFORMATION) after it.
constexpr SIZE_T kProcessRecordBytes = 0x100;
constexpr SIZE_T kProcessIdOffset = 0x50;
constexpr SIZE_T kThreadRecordBytes = 0x50;
constexpr SIZE_T kThreadIdOffset = 0x30;
constexpr SIZE_T kThreadStateOffset = 0x44;
constexpr SIZE_T kWaitReasonOffset = 0x48;

template <typename T>
T ReadAt(const BYTE* record, SIZE_T offset) {
  T value;
  memcpy(&value, record + offset, sizeof value);
  return value;
}

// A copy of SystemProcessInformation, taken before the worker is suspended:
// once it is, the watchdog may take no lock that the worker might hold (the
// heap's, the loader's), so the polls reuse this block and make only the
// system call.
class ThreadStates {
 public:
  explicit ThreadStates(ZwQuerySystemInformationFn query) : query_(query) {}
  ThreadStates(const ThreadStates&) = delete;
  ThreadStates& operator=(const ThreadStates&) = delete;

  // Reads the states once, sizing the block with room to spare. False when
  // they cannot be read.
  bool Prepare() {
    const HANDLE heap = GetProcessHeap();
    for (ULONG bytes = 256 * 1024; bytes <= 64u * 1024 * 1024; bytes *= 2) {
      block_.reset();
      block_ = UniqueHeapBlock(heap, HeapAlloc(heap, 0, bytes));
      if (!block_) return false;
      bytes_ = bytes;
      ULONG returned = 0;
      const LONG status = query_(kSystemProcessInformation, block_.get(), bytes_, &returned);
      if (status == kStatusInfoLengthMismatch || (status >= 0 && returned > bytes_ / 2)) continue;
      return status >= 0;
    }
    return false;
  }

  // Reads them again into the same block; false when that fails.
  bool Refresh() {
    ULONG returned = 0;
    return query_(kSystemProcessInformation, block_.get(), bytes_, &returned) >= 0;
  }

  // The state and wait reason of thread `threadId` of this process, as last
  // read. False when it is not listed.
  bool Of(DWORD threadId, ULONG* state, ULONG* reason) const {
    const BYTE* base = static_cast<const BYTE*>(block_.get());
    const ULONG_PTR self = GetCurrentProcessId();
    for (ULONG offset = 0;;) {
      if (offset + kProcessRecordBytes > bytes_) return false;
      const BYTE* process = base + offset;
      const ULONG next = ReadAt<ULONG>(process, 0);
      const ULONG threads = ReadAt<ULONG>(process, 4);
      if (ReadAt<ULONG_PTR>(process, kProcessIdOffset) == self) {
        if (offset + kProcessRecordBytes + threads * kThreadRecordBytes > bytes_) return false;
        for (ULONG t = 0; t < threads; ++t) {
          const BYTE* thread = process + kProcessRecordBytes + t * kThreadRecordBytes;
          if (ReadAt<ULONG_PTR>(thread, kThreadIdOffset) != threadId) continue;
          *state = ReadAt<ULONG>(thread, kThreadStateOffset);
          *reason = ReadAt<ULONG>(thread, kWaitReasonOffset);
          return true;
        }
        return false;
      }
      if (next == 0) return false;
      offset += next;
    }
  }

  bool ShownSuspended(DWORD threadId) const {
    ULONG state = 0, reason = 0;
    return Of(threadId, &state, &reason) && state == kThreadWaiting && reason == kWaitSuspended;
  }

 private:
  ZwQuerySystemInformationFn query_;
  UniqueHeapBlock block_;
  ULONG bytes_ = 0;
};

// The stub's bytes that may be read: up to kStubBytes, less past the end of
// its committed region.
SIZE_T ReadableAt(const void* entry) {
  MEMORY_BASIC_INFORMATION region = {};
  if (VirtualQuery(entry, &region, sizeof region) == 0 || region.State != MEM_COMMIT) return 0;
  const ULONG_PTR end = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
  const ULONG_PTR left = end - reinterpret_cast<ULONG_PTR>(entry);
  return left < kStubBytes ? left : kStubBytes;
}

}  // namespace

bool SuspendInsideStub(HANDLE thread, DWORD threadId, const void* entry) {
  LastErrorKeeper keep;
  const unsigned char* stub = static_cast<const unsigned char*>(entry);
  const SIZE_T readable = entry == nullptr ? 0 : ReadableAt(entry);
  std::size_t offsets[2];
  // A stub of no known form (a hook's jump) is never a place to end a thread.
  if (StubReturnOffsets(stub, readable, offsets) == 0) return false;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto query = ntdll == nullptr
                         ? nullptr
                         : reinterpret_cast<ZwQuerySystemInformationFn>(reinterpret_cast<void*>(
                               GetProcAddress(ntdll, "ZwQuerySystemInformation")));
  if (query == nullptr) return false;
  // A system that does not show this very thread running does not show
  // thread states at all (Wine): a suspension could never be seen.
  ThreadStates states(query);
  ULONG state = 0, reason = 0;
  if (!states.Prepare() || !states.Of(GetCurrentThreadId(), &state, &reason) ||
      state != kThreadRunning) {
    return false;
  }
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
  // From here until ResumeThread: system calls only.
  const LONGLONG begin = CounterNow();
  bool suspended = states.Refresh() && states.ShownSuspended(threadId);
  while (!suspended && MillisecondsLeft(begin, kSuspendPollMs) != 0) {
    Sleep(1);
    suspended = states.Refresh() && states.ShownSuspended(threadId);
  }
  bool inside = false;
  if (suspended) {
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    inside = GetThreadContext(thread, &context) != FALSE &&
             IsStubReturnPoint(stub, readable, reinterpret_cast<const unsigned char*>(context.Rip));
  }
  if (!inside) ResumeThread(thread);
  return inside;
}

#else

bool SuspendInsideStub(HANDLE, DWORD, const void*) { return false; }

#endif

}  // namespace survey
}  // namespace corvane
