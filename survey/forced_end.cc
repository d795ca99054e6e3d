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
// KTHREAD_STATE Waiting and KWAIT_REASON Suspended.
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

// Whether the system shows thread `threadId` of this process waiting in its
// suspension. False when it does not, or cannot tell.
bool ShownSuspended(ZwQuerySystemInformationFn query, DWORD threadId) {
  const HANDLE heap = GetProcessHeap();
  for (ULONG bytes = 512 * 1024; bytes <= 64u * 1024 * 1024; bytes *= 2) {
    UniqueHeapBlock block(heap, HeapAlloc(heap, 0, bytes));
    if (!block) return false;
    ULONG returned = 0;
    const LONG status = query(kSystemProcessInformation, block.get(), bytes, &returned);
    if (status == kStatusInfoLengthMismatch) continue;
    if (status < 0) return false;
    const BYTE* base = static_cast<const BYTE*>(block.get());
    const ULONG_PTR self = GetCurrentProcessId();
    for (ULONG offset = 0;;) {
      if (offset + kProcessRecordBytes > bytes) return false;
      const BYTE* process = base + offset;
      const ULONG next = ReadAt<ULONG>(process, 0);
      const ULONG threads = ReadAt<ULONG>(process, 4);
      if (ReadAt<ULONG_PTR>(process, kProcessIdOffset) == self) {
        if (offset + kProcessRecordBytes + threads * kThreadRecordBytes > bytes) return false;
        for (ULONG t = 0; t < threads; ++t) {
          const BYTE* thread = process + kProcessRecordBytes + t * kThreadRecordBytes;
          if (ReadAt<ULONG_PTR>(thread, kThreadIdOffset) != threadId) continue;
          return ReadAt<ULONG>(thread, kThreadStateOffset) == kThreadWaiting &&
                 ReadAt<ULONG>(thread, kWaitReasonOffset) == kWaitSuspended;
        }
        return false;
      }
      if (next == 0) return false;
      offset += next;
    }
  }
  return false;
}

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
  const DWORD error = GetLastError();
  bool inside = false;
  const unsigned char* stub = static_cast<const unsigned char*>(entry);
  const SIZE_T readable = entry == nullptr ? 0 : ReadableAt(entry);
  std::size_t offsets[2];
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto query =
      ntdll == nullptr
          ? nullptr
          : reinterpret_cast<ZwQuerySystemInformationFn>(
                reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwQuerySystemInformation")));
  // A stub of no known form (a hook's jump) is never a place to end a thread.
  if (query != nullptr && StubReturnOffsets(stub, readable, offsets) != 0 &&
      SuspendThread(thread) != static_cast<DWORD>(-1)) {
    const LONGLONG begin = CounterNow();
    bool suspended = ShownSuspended(query, threadId);
    while (!suspended && MillisecondsLeft(begin, kSuspendPollMs) != 0) {
      Sleep(1);
      suspended = ShownSuspended(query, threadId);
    }
    if (suspended) {
      CONTEXT context = {};
      context.ContextFlags = CONTEXT_CONTROL;
      inside = GetThreadContext(thread, &context) != FALSE &&
               IsStubReturnPoint(stub, readable, reinterpret_cast<const unsigned char*>(context.Rip));
    }
    if (!inside) ResumeThread(thread);
  }
  SetLastError(error);
  return inside;
}

#else

bool SuspendInsideStub(HANDLE, DWORD, const void*) { return false; }

#endif

}  // namespace survey
}  // namespace corvane
