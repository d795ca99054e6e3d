/*
 * Holds three scans that find the file handles open on one drive. DesignedScan duplicates each
 * candidate handle into this process and has DesignedQuery resolve its path on a worker thread
 * given 200 ms. MinimalScan and SingleCallScan do their queries on the calling thread with no time
 * limit, the first matching the volume's serial number, the second the prefix of the object name.
 * All three pass over process ids up to 4 and other object types, and their tallies count entries
 * seen, handles duplicated, files found on the drive and those of the process `watch`.
 */
#include "bench/reference_scan.h"

#include <shlwapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/nt_api.h"
#include "bench/system_snapshot.h"

namespace corvane_bench {
namespace {

// The answer to a file-name query. `length` counts bytes and the name has no terminator, so each
// reader copies it into a zeroed, larger buffer.
struct NameRecord {
  ULONG length;
  WCHAR name[MAX_PATH];
};

using IoStatus = corvane::NtIoStatusBlock;

// Shared between DesignedQuery, which allocates and frees it, and its worker, which writes `path`;
// it may be freed only once the worker has ended.
struct Request {
  HANDLE file;
  UINT length;
  WCHAR path[520];
};
#if !defined(_WIN64)
// 4 bytes of handle, 4 of length and 520 * 2 of path make 1048. A 64-bit handle takes 8 bytes, so
// the check holds for 32-bit builds only.
static_assert(sizeof(Request) == 1048, "request block of 1048 bytes");
#endif

// The library's on-drive test for an upper-case drive letter, ASCII only.
bool OnDrive(const char* path, char drive) {
  // Lower case becomes upper by subtracting 32: 'm' is 109 and 'M' is 77. `drive` itself must be
  // upper case already.
  const char first = path[0] >= 'a' && path[0] <= 'z' ? static_cast<char>(path[0] - 32) : path[0];
  return first == drive && path[1] == ':' && path[2] == '\\';
}

void Trace(bool trace, const char* line) {
  if (trace) OutputDebugStringA(line);
}

}  // namespace

// The system gives the name without its drive, so the drive is found by comparing volume serial
// numbers and then put in front. `out` is written only on success; every failure returns before
// that.
bool DesignedResolve(HANDLE file, LPWSTR out, int max, bool trace) {
  Trace(trace, "GetFilePathFromHandleW DEBUG LIND:329");
  Trace(trace, "GetFilePathFromHandleW DEBUG LIND:336");
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return false;
  Trace(trace, "GetFilePathFromHandleW DEBUG LIND:344");
  auto query = reinterpret_cast<QueryInformationFileFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwQueryInformationFile")));
  if (query == nullptr) return false;
  Trace(trace, "GetFilePathFromHandleW DEBUG LIND:353");
  NameRecord record = {};
  IoStatus io = {};
  // Any status but zero fails, including the warning that the name did not fit into the record.
  if (query(file, &io, &record, sizeof record, kFileNameInformation) != 0) return false;
  Trace(trace, "GetFilePathFromHandleW DEBUG LIND:361");
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  WCHAR drives[500] = {};
  if (GetLogicalDriveStringsW(500, drives) == 0) return false;
  WCHAR root[MAX_PATH] = {};
  // Each root in the list is three characters and a terminator, such as "M:\", so the next one
  // starts 4 units on; an empty string ends the list.
  for (const WCHAR* d = drives; *d != L'\0'; d += 4) {
    DWORD serial = 0;
    // The first drive with the file's serial number wins, and one that gives no answer is passed
    // over.
    if (GetVolumeInformationW(d, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) &&
        serial == info.dwVolumeSerialNumber) {
      lstrcpynW(root, d, MAX_PATH);
      break;
    }
  }
  if (root[0] == L'\0') return false;
  Trace(trace, "GetFilePathFromHandleW DEBUG LIND:367");
  WCHAR name[MAX_PATH + 1] = {};
  // The copy is capped at the record's 260 units while `name` has 261 zeroed ones, so it ends in a
  // terminator.
  std::memcpy(name, record.name,
              record.length < sizeof record.name ? record.length : sizeof record.name);
  // "M:\" and "\dir\q.dat" become "M:\dir\q.dat"; the call fails when the result would not fit in
  // MAX_PATH.
  if (!PathAppendW(root, name)) return false;
  Trace(trace, "GetFilePathFromHandleW DEBUG LIND:372");
  lstrcpynW(out, root, max);
  Trace(trace, "GetFilePathFromHandleW DEBUG LIND:377");
  return true;
}

namespace {

// The result is dropped: after a failure the zeroed `path` stays empty, and that is how the
// requester sees it.
DWORD WINAPI DesignedWorker(LPVOID param) {
  Request* request = static_cast<Request*>(param);
  DesignedResolve(request->file, request->path, static_cast<int>(request->length), false);
  return 0;
}

DWORD WINAPI TracedWorker(LPVOID param) {
  Request* request = static_cast<Request*>(param);
  DesignedResolve(request->file, request->path, static_cast<int>(request->length), true);
  return 0;
}

}  // namespace

// Runs DesignedResolve on a new thread and converts its path to ANSI in `out`, which must have
// room for MAX_PATH bytes. With `trace`, a successful query emits 11 debugger lines: 8 from the
// resolve, the two around the wait, and the path itself.
void DesignedQuery(HANDLE heap, HANDLE file, char* out, bool trace) {
  Request* request = static_cast<Request*>(HeapAlloc(heap, 0, sizeof(Request)));
  if (request == nullptr) return;
  std::memset(request, 0, sizeof *request);
  request->file = file;
  // 520, the size of `path` in units; the worker takes it as its limit, while the conversion below
  // halves it to 260.
  request->length = 2 * MAX_PATH;
  HANDLE thread =
      CreateThread(nullptr, 0, trace ? TracedWorker : DesignedWorker, request, 0, nullptr);
  Trace(trace, "WaitForSingleObject in");
  if (thread != nullptr) {
    if (WaitForSingleObject(thread, 200) == WAIT_TIMEOUT) {
      TerminateThread(thread, 0);
      // TerminateThread does not wait for the end, and the worker could still be writing into the
      // request that is read and freed below.
      WaitForSingleObject(thread, INFINITE);
    }
  }
  Trace(trace, "WaitForSingleObject out");
  if (thread != nullptr) CloseHandle(thread);
  std::memset(out, 0, MAX_PATH);
  WideCharToMultiByte(CP_ACP, 0, request->path, static_cast<int>(request->length / 2), out,
                      MAX_PATH, nullptr, nullptr);
  if (trace) OutputDebugStringW(request->path);
  HeapFree(heap, 0, request);
}

namespace {

// The snapshot as the library takes it.
BYTE* DesignedSnapshot(HANDLE heap) {
  // The needed size is not known beforehand, so the block doubles from 32 KiB to 64 KiB and on
  // until the answer fits; any other failure gives null. The caller owns the returned block and
  // must free it from the same heap.
  for (SIZE_T size = 0x8000;; size *= 2) {
    BYTE* block = static_cast<BYTE*>(HeapAlloc(heap, 0, size));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, size);
    HMODULE ntdll = LoadLibraryA("NTDLL.DLL");
    auto query = reinterpret_cast<QuerySystemInformationFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwQuerySystemInformation")));
    const LONG status = query(kSystemHandleInformation, block, static_cast<ULONG>(size), nullptr);
    if (status == kStatusInfoLengthMismatch) {
      HeapFree(heap, 0, block);
      continue;
    }
    if (status < 0) {
      HeapFree(heap, 0, block);
      return nullptr;
    }
    return block;
  }
}

}  // namespace

ScanTally DesignedScan(char drive, UCHAR fileType, DWORD watch) {
  ScanTally tally = {};
  HANDLE heap = GetProcessHeap();
  BYTE* block = DesignedSnapshot(heap);
  if (block == nullptr) return tally;
  const ULONG* count = reinterpret_cast<const ULONG*>(block);
  const HandleEntry* entries = reinterpret_cast<const HandleEntry*>(block + sizeof(ULONG));
  ULONG progress = 0;
  // `progress` grows by 100 per entry, so dividing by the count gives a percentage: at index 50 of
  // 200 it is 5000 / 200 = 25.
  for (ULONG i = 0; i < *count; ++i, progress += 100) {
    const HandleEntry& e = entries[i];
    char line[128];
    std::snprintf(line, sizeof line,
                  "DetectFileUsed fProgress:%.3f uIdProcess:%d index:%d count:%d",
                  static_cast<double>(static_cast<float>(static_cast<double>(progress) / *count)),
                  static_cast<int>(e.processId), static_cast<int>(i), static_cast<int>(*count));
    // Sent before the filter below, so its cost grows with all the handles of the system, not just
    // the file handles.
    OutputDebugStringA(line);
    ++tally.entries;
    if (e.processId <= 4 || e.objectType != fileType) continue;
    // Opened anew for every entry, even when the one before belonged to the same process;
    // MinimalScan saves that cost.
    HANDLE process =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE, FALSE, e.processId);
    if (process == nullptr) continue;
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(e.handle)),
                        GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      ++tally.examined;
      char path[MAX_PATH];
      DesignedQuery(heap, duplicate, path, false);
      if (OnDrive(path, drive)) {
        ++tally.found;
        if (e.processId == watch) ++tally.watched;
      }
      CloseHandle(duplicate);
    }
    CloseHandle(process);
  }
  HeapFree(heap, 0, block);
  return tally;
}

ScanTally MinimalScan(char drive, UCHAR fileType, DWORD watch, std::vector<HandleEntry>* onDrive) {
  ScanTally tally = {};
  const WCHAR root[4] = {static_cast<WCHAR>(drive), L':', L'\\', L'\0'};
  DWORD serial = 0;
  // A drive that gives no serial number ends the scan with a tally of zeros, before a snapshot is
  // taken.
  if (!GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return tally;
  }
  const QueryInformationFileFn query = RealQueryInformationFile();
  const std::vector<HandleEntry> snapshot = TakeSnapshot();
  HANDLE process = nullptr;
  DWORD opened = 0;
  for (const HandleEntry& e : snapshot) {
    ++tally.entries;
    if (e.processId <= 4 || e.objectType != fileType) continue;
    // Neighbouring entries of one process share a single open: ids 8, 8, 12 cost two. A failed
    // open is remembered too, as null, so the rest of that run is skipped without another try.
    if (e.processId != opened) {
      if (process != nullptr) CloseHandle(process);
      process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, e.processId);
      opened = e.processId;
    }
    if (process == nullptr) continue;
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(e.handle)),
                         GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      continue;
    }
    ++tally.examined;
    NameRecord record = {};
    IoStatus io = {};
    BY_HANDLE_FILE_INFORMATION info;
    if (query(duplicate, &io, &record, sizeof record, kFileNameInformation) == 0 &&
        GetFileInformationByHandle(duplicate, &info) && info.dwVolumeSerialNumber == serial) {
      // The 3 extra units hold the drive letter, the colon and a terminator; the name brings its
      // own leading backslash.
      WCHAR wide[MAX_PATH + 3] = {static_cast<WCHAR>(drive), L':'};
      std::memcpy(wide + 2, record.name,
                  record.length < sizeof record.name ? record.length : sizeof record.name);
      char path[MAX_PATH] = {};
      // Zero also means that the path did not fit in MAX_PATH bytes; such a file is examined but
      // not counted as found.
      if (WideCharToMultiByte(CP_ACP, 0, wide, -1, path, MAX_PATH, nullptr, nullptr) != 0) {
        ++tally.found;
        if (e.processId == watch) ++tally.watched;
        // The entry keeps the handle value of the owning process, not that of the duplicate, which
        // is closed below.
        if (onDrive != nullptr) onDrive->push_back(e);
      }
    }
    CloseHandle(duplicate);
  }
  // The loop closes a process only on moving to the next, so the last one is still open here.
  if (process != nullptr) CloseHandle(process);
  return tally;
}

}  // namespace corvane_bench

namespace corvane_bench {
namespace {

using QueryObjectFn = corvane::NtQueryObjectFn;
using CountedName = corvane::NtUnicodeString;
using corvane::kObjectNameInformation;

// `name` (`length` units) begins with `prefix`, without regard to case.
bool HasPrefix(const WCHAR* name, size_t length, const std::wstring& prefix) {
  // An empty prefix must match nothing: the device prefix stays empty when the drive's target
  // cannot be looked up, and would otherwise match every name.
  return !prefix.empty() && length >= prefix.size() &&
         CompareStringOrdinal(name, static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

ScanTally SingleCallScan(char drive, UCHAR fileType, DWORD watch) {
  ScanTally tally = {};
  static const auto kQuery = corvane::NtProc<QueryObjectFn>("NtQueryObject");
  if (kQuery == nullptr) return tally;
  const WCHAR letter[3] = {static_cast<WCHAR>(drive), L':', L'\0'};
  const std::wstring dos = std::wstring(L"\\??\\") + letter + L"\\";
  std::wstring device;
  WCHAR target[MAX_PATH] = {};
  // The added backslash ends the prefix at a whole component, so that a device ending in "Volume1"
  // does not match one ending in "Volume10".
  if (QueryDosDeviceW(letter, target, MAX_PATH) != 0) device = std::wstring(target) + L"\\";
  // Room for the longest name a counted string can hold.
  std::vector<ULONG_PTR> block((sizeof(CountedName) + 0x10000) / sizeof(ULONG_PTR) + 1);
  const ULONG blockBytes = static_cast<ULONG>(block.size() * sizeof(ULONG_PTR));
  const std::vector<HandleEntry> snapshot = TakeSnapshot();
  HANDLE process = nullptr;
  DWORD opened = 0;
  for (const HandleEntry& e : snapshot) {
    ++tally.entries;
    if (e.processId <= 4 || e.objectType != fileType) continue;
    if (e.processId != opened) {
      if (process != nullptr) CloseHandle(process);
      process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, e.processId);
      opened = e.processId;
    }
    if (process == nullptr) continue;
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(e.handle)),
                         GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      continue;
    }
    ++tally.examined;
    ULONG returned = 0;
    if (kQuery(duplicate, kObjectNameInformation, block.data(), blockBytes, &returned) == 0) {
      // The name's buffer points into `block`, which the next query overwrites, so the comparison
      // must be done within this pass.
      const CountedName* name = reinterpret_cast<const CountedName*>(block.data());
      const size_t length = name->length / sizeof(WCHAR);
      if (name->buffer != nullptr &&
          (HasPrefix(name->buffer, length, dos) || HasPrefix(name->buffer, length, device))) {
        ++tally.found;
        if (e.processId == watch) ++tally.watched;
      }
    }
    CloseHandle(duplicate);
  }
  if (process != nullptr) CloseHandle(process);
  return tally;
}

}  // namespace corvane_bench
