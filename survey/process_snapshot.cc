/*
 * Takes the system's process list in one query and keeps a small entry per process, sorted by pid
 * for binary search. Take finds the native query at run time and repeats it with a larger buffer
 * until the answer fits, then hands the bytes to Parse. Parse walks the chain of variable-length
 * records, copies out the fields it keeps and replaces the previous entries only once the new ones
 * are complete. The raw answer is freed straight after, so no entry may point into it.
 */
#include "survey/process_snapshot.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/nt_status.h"

namespace corvane {
namespace survey {
namespace {

using NtQuerySystemInformationFn = LONG(NTAPI*)(ULONG informationClass, PVOID information,
                                                ULONG length, PULONG returnLength);
constexpr ULONG kSystemProcessInformation = 5;

// The fixed part of SYSTEM_PROCESS_INFORMATION that the snapshot reads; the
// thread records that follow each entry are passed over by NextEntryOffset.
// NOLINTBEGIN(readability-identifier-naming): the SDK's field names
struct ProcessRecord {
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER WorkingSetPrivateSize;
  ULONG HardFaultCount;
  ULONG NumberOfThreadsHighWatermark;
  ULONGLONG CycleTime;
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  struct {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
  } ImageName;
  LONG BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
};
// NOLINTEND(readability-identifier-naming)
#if defined(_WIN64)
static_assert(offsetof(ProcessRecord, CreateTime) == 32, "CreateTime");
// Records are copied out of the answer byte for byte, so the offsets must match the system's
// layout. Here ImageName starts at 56 and takes 16 bytes, BasePriority sits at 72, and padding
// moves the 8-byte pid to 80. With 4-byte pointers ImageName takes 8, so the pid follows at 68.
static_assert(offsetof(ProcessRecord, UniqueProcessId) == 80, "UniqueProcessId");
static_assert(offsetof(ProcessRecord, SessionId) == 100, "SessionId");
#else
static_assert(offsetof(ProcessRecord, CreateTime) == 32, "CreateTime");
static_assert(offsetof(ProcessRecord, UniqueProcessId) == 68, "UniqueProcessId");
static_assert(offsetof(ProcessRecord, SessionId) == 80, "SessionId");
#endif

// Whether an entry's ImageName, which points into the answer (`data`,
// `bytes`), is services.exe in any case.
bool NamesServiceManager(const BYTE* data, std::size_t bytes, const ProcessRecord& record) {
  static const wchar_t kName[] = L"services.exe";
  constexpr std::size_t kUnits = sizeof kName / sizeof kName[0] - 1;
  const BYTE* name = reinterpret_cast<const BYTE*>(record.ImageName.Buffer);
  // The name has 12 units, so only a Length of 24 bytes goes on. That is tested first, which keeps
  // the subtraction on the next line small, and the range test then keeps the reads inside the
  // answer.
  if (record.ImageName.Length != kUnits * sizeof(wchar_t) || name < data ||
      name > data + bytes - record.ImageName.Length) {
    return false;
  }
  for (std::size_t i = 0; i < kUnits; ++i) {
    wchar_t unit;
    std::memcpy(&unit, name + i * sizeof unit, sizeof unit);
    if (unit >= L'A' && unit <= L'Z') unit = static_cast<wchar_t>(unit - L'A' + L'a');
    if (unit != kName[i]) return false;
  }
  return true;
}

}  // namespace

ProcessSnapshot::~ProcessSnapshot() { std::free(entries_); }

bool ProcessSnapshot::Parse(const BYTE* data, std::size_t bytes) {
  std::size_t count = 0;
  // A first walk only counts, so that the entries can be allocated in one piece. Both walks stop
  // at an offset of 0 or where a whole record no longer fits.
  for (std::size_t at = 0; at + sizeof(ProcessRecord) <= bytes;) {
    ++count;
    ULONG next = 0;
    std::memcpy(&next, data + at, sizeof next);
    if (next == 0) break;
    at += next;
  }
  ProcessEntry* entries =
      static_cast<ProcessEntry*>(std::malloc((count == 0 ? 1 : count) * sizeof(ProcessEntry)));
  if (entries == nullptr) return false;
  std::size_t kept = 0;
  for (std::size_t at = 0; at + sizeof(ProcessRecord) <= bytes && kept < count;) {
    ProcessRecord record;
    std::memcpy(&record, data + at, sizeof record);
    ProcessEntry& entry = entries[kept++];
    entry.pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(record.UniqueProcessId));
    entry.parent =
        static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(record.InheritedFromUniqueProcessId));
    entry.session = record.SessionId;
    entry.start.dwLowDateTime = record.CreateTime.LowPart;
    entry.start.dwHighDateTime = static_cast<DWORD>(record.CreateTime.HighPart);
    entry.serviceManager = NamesServiceManager(data, bytes, record);
    if (record.NextEntryOffset == 0) break;
    at += record.NextEntryOffset;
  }
  std::sort(entries, entries + kept,
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  // The old entries go only now, so a failed allocation above leaves the snapshot as it was.
  std::free(entries_);
  entries_ = entries;
  count_ = kept;
  available_ = true;
  return true;
}

bool ProcessSnapshot::Take() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = ntdll == nullptr
                   ? nullptr
                   : reinterpret_cast<NtQuerySystemInformationFn>(reinterpret_cast<void*>(
                         GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (query == nullptr) return true;
  // Stamped once, before the first attempt, so retries do not move it past the answer.
  GetSystemTimeAsFileTime(&takenAt_);
  ULONG room = 256 * 1024;
  for (int attempt = 0; attempt < 8; ++attempt) {
    BYTE* data = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, room));
    if (data == nullptr) return false;
    ULONG returned = 0;
    const LONG status = query(kSystemProcessInformation, data, room, &returned);
    if (status >= 0) {
      // A returned length of 0 or one beyond the buffer is not usable as a bound, so the buffer's
      // size is taken instead.
      const bool parsed = Parse(data, returned != 0 && returned <= room ? returned : room);
      HeapFree(GetProcessHeap(), 0, data);
      return parsed;
    }
    HeapFree(GetProcessHeap(), 0, data);
    if (status == kStatusNoMemory) return false;
    if (status != kStatusInfoLengthMismatch && status != kStatusBufferTooSmall) return true;
    // Processes start between the calls: ask for more than the last answer.
    const ULONG wanted = returned > room ? returned : room;
    if (wanted > 0x40000000u) return true;
    // A quarter more plus 64 KiB: if 400000 bytes were wanted, the next buffer has 565536. The
    // limit of 1 GiB above keeps this sum within a ULONG.
    room = wanted + wanted / 4 + 64 * 1024;
  }
  return true;
}

const ProcessEntry* ProcessSnapshot::Find(DWORD pid) const {
  const ProcessEntry* end = entries_ + count_;
  const ProcessEntry* at =
      std::lower_bound(static_cast<const ProcessEntry*>(entries_), end, pid,
                       [](const ProcessEntry& e, DWORD value) { return e.pid < value; });
  return at != end && at->pid == pid ? at : nullptr;
}

}  // namespace survey
}  // namespace corvane
