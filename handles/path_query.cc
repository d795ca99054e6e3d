#include "handles/path_query.h"

#include <shlwapi.h>

#include <cstring>
#include <cwchar>

#include "base/module_thread.h"
#include "base/nt_api.h"
#include "base/stopwatch.h"
#include "base/thread_error_mode.h"
#include "base/unique_resource.h"
#include "handles/system_handles.h"

// The forced end of a worker.
//
// TerminateThread ends a thread wherever it is, and a thread ended inside the
// heap, the loader or any other user-mode lock leaves that lock held for ever.
// Of the worker's calls only the name query may hang (a synchronous pipe with
// a pending read, some device files), and a thread waiting inside that system
// call holds no user-mode lock. Everything else the worker does (the debugger
// lines, the module and entry-point look-ups, the drive list and volume
// queries, the join) may take locks of the loader, the heap or the debugger
// channel. So the worker may be terminated only while it is inside the name
// query, and the worker and its caller agree on that through a state word in
// the shared block:
//
//   kStarting --worker--> kInQuery --worker--> kResolving --worker--> kFinished
//                           |caller                |caller
//                           v                      v
//                       kTerminating          kAbandoned  (also from kStarting)
//
// (A worker that fails before the name query goes from kStarting straight to
// kFinished.)
//
// On time-out the caller terminates a worker that is in kInQuery. A worker in
// any other state is not touched: the caller gives it up (kAbandoned) and
// returns with no path; the worker writes no further line, stops at its next
// step and frees the block itself. No thread is ever ended while it may hold
// a lock, and the caller returns within the 200 ms bound plus kExitWaitMs.
//
// Lines. A worker claims each of its lines through the state word (the
// kWritingLine bit, set and cleared only by the worker) and writes it only
// while the caller has not given it up. The caller gives a worker up only in
// a state without that bit, so a claimed line is always finished before
// "WaitForSingleObject out", and no line of a given-up worker comes after it.
//
// The module. Every worker holds a reference to this module, taken by the
// caller before CreateThread, and exits through FreeLibraryAndExitThread, so
// its code stays mapped until it has left it, whenever it ends. The caller
// releases the reference itself only when no worker will: when CreateThread
// fails, and for a worker it terminated, once the thread has signalled. An
// unload right after a query is therefore always safe.
//
// The end of a terminated thread is asynchronous, and the worker may still
// touch the state word until it is gone, so the caller waits up to
// kExitWaitMs for the thread object. A thread that is not gone by then (a
// wait in a driver that holds off termination) keeps its block and its
// module reference for good: the caller neither reads nor frees them.
//
// The worker itself allocates nothing and formats nothing: its debugger lines
// are constant texts.

namespace corvane {
namespace {

constexpr DWORD kWorkerWaitMs = 200;
constexpr DWORD kExitWaitMs = 50;

// The copy limit of the worker, in UTF-16 units. The worker's path is at most
// MAX_PATH units with its terminator (the join fails beyond), so the copy
// always fits in wszPath, and the caller's conversion of uLength / 2 = 260
// units reads only the first half of wszPath and always takes the terminator.
constexpr UINT kRequestLength = 2 * MAX_PATH;
static_assert(kRequestLength <= sizeof(NAME_QUERY_REQUEST::wszPath) / sizeof(WCHAR),
              "the worker's copy stays inside wszPath");

// FILE_NAME_INFORMATION with room for MAX_PATH units.
// NOLINTBEGIN(readability-identifier-naming): the SDK's field names
struct FileNameRecord {
  ULONG FileNameLength;
  WCHAR FileName[MAX_PATH];
};
// NOLINTEND(readability-identifier-naming)
static_assert(sizeof(FileNameRecord) == 524, "file-name record of 524 bytes");

enum WorkerState : LONG {
  kStarting,
  kInQuery,
  kResolving,
  kFinished,
  kTerminating,
  kAbandoned,
};
// Added to kStarting or kResolving while the worker writes a line.
constexpr LONG kWritingLine = 0x100;

// The block shared by a caller and its worker: the request, then the state.
struct NameQueryJob {
  NAME_QUERY_REQUEST request;
  volatile LONG state;
  HMODULE pin;  // the worker's reference to this module, set before it starts
};

LONG CompareExchange(volatile LONG* state, LONG value, LONG expected) {
  return InterlockedCompareExchange(state, value, expected);
}

// Worker side. Null `state` means a direct call with nobody waiting.
bool EnterNameQuery(volatile LONG* state) {
  return state == nullptr || CompareExchange(state, kInQuery, kStarting) == kStarting;
}

void LeaveNameQuery(volatile LONG* state) {
  if (state == nullptr || CompareExchange(state, kResolving, kInQuery) == kInQuery) return;
  // The caller is terminating this thread: wait for it in a system call.
  for (;;) Sleep(INFINITE);
}

// Writes a step's line, unless the caller has given the worker up: nobody
// waits for its lines or its result any more, and they would land after the
// caller's "WaitForSingleObject out". The line is claimed first, so the
// caller cannot give the worker up while it is being written.
bool Step(volatile LONG* state, const char* line) {
  if (state != nullptr) {
    for (;;) {
      const LONG seen = *state;
      if (seen == kAbandoned) return false;
      if (CompareExchange(state, seen | kWritingLine, seen) == seen) break;
    }
  }
  OutputDebugStringA(line);
  if (state != nullptr) InterlockedAnd(state, ~kWritingLine);
  return true;
}

BOOL ResolvePath(HANDLE file, LPWSTR out, int max, volatile LONG* state) {
  if (!Step(state, "GetFilePathFromHandleW DEBUG LIND:329")) return 0;
  if (file == INVALID_HANDLE_VALUE || out == nullptr || max == 0) return 0;
  if (!Step(state, "GetFilePathFromHandleW DEBUG LIND:336")) return 0;
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr || !Step(state, "GetFilePathFromHandleW DEBUG LIND:344")) return 0;
  auto query = reinterpret_cast<NtQueryInformationFileFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwQueryInformationFile")));
  if (query == nullptr || !Step(state, "GetFilePathFromHandleW DEBUG LIND:353")) return 0;

  FileNameRecord name = {};
  NtIoStatusBlock io = {};
  if (!EnterNameQuery(state)) return 0;
  const LONG status = query(file, &io, &name, sizeof name, kFileNameInformation);
  LeaveNameQuery(state);
  if (status != 0 || !Step(state, "GetFilePathFromHandleW DEBUG LIND:361")) return 0;

  WCHAR root[MAX_PATH] = {};
  if (!GetVolumeRootFromHandleW(file, root) ||
      !Step(state, "GetFilePathFromHandleW DEBUG LIND:367")) {
    return 0;
  }

  // The record's name has no terminator of its own.
  WCHAR relative[MAX_PATH + 1] = {};
  ULONG units = name.FileNameLength / sizeof(WCHAR);
  if (units > MAX_PATH) units = MAX_PATH;
  for (ULONG i = 0; i < units; ++i) relative[i] = name.FileName[i];
  if (!PathAppendW(root, relative) || !Step(state, "GetFilePathFromHandleW DEBUG LIND:372")) {
    return 0;
  }
  lstrcpynW(out, root, max);
  Step(state, "GetFilePathFromHandleW DEBUG LIND:377");
  return 1;
}

// Waits for the worker for kWorkerWaitMs measured by the performance counter
// (a wait may end up to a system tick early). True when it ended.
bool AwaitWorker(HANDLE thread) {
  const LONGLONG begin = CounterNow();
  for (;;) {
    const DWORD left = MillisecondsLeft(begin, kWorkerWaitMs);
    if (WaitForSingleObject(thread, left) == WAIT_OBJECT_0) return true;
    if (left == 0 || MillisecondsLeft(begin, kWorkerWaitMs) == 0) return false;
  }
}

// Caller side, after a wait that did not see the worker end. Returns true
// when the block is the caller's again; false when it is left to the worker
// (given up, it frees the block itself) or to nobody (terminated, not gone).
bool StopWorker(HANDLE thread, NameQueryJob* job) {
  for (;;) {
    const LONG state = job->state;
    // The worker holds its own module reference until it exits.
    if (state == kFinished) return true;
    if ((state & kWritingLine) != 0) {
      Sleep(1);  // the claimed line finishes first
      continue;
    }
    if (state == kInQuery) {
      if (CompareExchange(&job->state, kTerminating, kInQuery) != kInQuery) continue;
      TerminateThread(thread, 0);
      if (WaitForSingleObject(thread, kExitWaitMs) != WAIT_OBJECT_0) return false;
      // A terminated worker never reaches FreeLibraryAndExitThread.
      UniqueModule(job->pin).reset();
      return true;
    }
    if (CompareExchange(&job->state, kAbandoned, state) == state) return false;
  }
}

// Converts the worker's path into the caller's MAX_PATH bytes. The fixed
// conversion of uLength / 2 units also converts the zero units after the
// path, so with a double-byte code page it fails whenever the path's ANSI form
// is longer than its UTF-16 form (what the failed call leaves in the buffer is
// not defined; Wine leaves the bytes that fit, down to half a character). The
// path is then converted on its own, and when even that does not fit it is
// shortened to the longest run of whole characters that does. The buffer
// always ends zero-terminated.
void ConvertPath(const NAME_QUERY_REQUEST& request, char* out) {
  const int fixed =
      WideCharToMultiByte(CP_ACP, 0, request.wszPath, static_cast<int>(request.uLength / 2), out,
                          MAX_PATH, nullptr, nullptr);
  if (fixed != 0 && out[MAX_PATH - 1] == '\0') return;
  int units = static_cast<int>(wcsnlen(request.wszPath, MAX_PATH));
  for (; units > 0; --units) {
    if (IS_HIGH_SURROGATE(request.wszPath[units - 1])) continue;
    std::memset(out, 0, MAX_PATH);
    if (WideCharToMultiByte(CP_ACP, 0, request.wszPath, units, out, MAX_PATH - 1, nullptr,
                            nullptr) != 0) {
      return;
    }
  }
  std::memset(out, 0, MAX_PATH);
}

}  // namespace

DWORD WINAPI QueryNameThreadProc(LPVOID request) {
  NameQueryJob* job =
      CONTAINING_RECORD(static_cast<NAME_QUERY_REQUEST*>(request), NameQueryJob, request);
  // Read before kFinished: from then on the block is the caller's.
  HMODULE pin = job->pin;
  {
    // The volume queries of pulled media fail rather than wait in a box.
    NoCriticalErrorBoxes noBoxes;
    ResolvePath(job->request.hFile, job->request.wszPath, static_cast<int>(job->request.uLength),
                &job->state);
  }
  LONG state = job->state;
  while (state == kStarting || state == kResolving) {
    const LONG seen = CompareExchange(&job->state, kFinished, state);
    if (seen == state) FreeLibraryAndExitThread(pin, 0);
    state = seen;
  }
  // Given up by the caller: nobody else will free the block.
  HeapFree(g_hHeap, 0, job);
  FreeLibraryAndExitThread(pin, 0);
}

BOOL GetFilePathFromHandleW(HANDLE file, LPWSTR out, int max) {
  return ResolvePath(file, out, max, nullptr);
}

BOOL GetVolumeRootFromHandleW(HANDLE file, LPWSTR root) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return 0;
  WCHAR drives[500] = {};
  if (GetLogicalDriveStringsW(500, drives) == 0) return 0;
  for (const WCHAR* drive = drives; drive + 4 <= drives + 500 && *drive != L'\0'; drive += 4) {
    DWORD serial = 0;
    if (GetVolumeInformationW(drive, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) &&
        serial == info.dwVolumeSerialNumber) {
      lstrcpynW(root, drive, MAX_PATH);
      return 1;
    }
  }
  return 0;
}

void GetFilePathWithTimeout(char* out, HANDLE file, NameQueryRun* run) {
  if (run->givenUp >= kMaxGivenUpWorkers) {
    // Filed as a time-out is, with no thread left behind for it.
    std::memset(out, 0, MAX_PATH);
    OutputDebugStringA("WaitForSingleObject in");
    OutputDebugStringA("WaitForSingleObject out");
    OutputDebugStringW(L"");
    return;
  }
  NameQueryJob* job = static_cast<NameQueryJob*>(HeapAlloc(g_hHeap, 0, sizeof(NameQueryJob)));
  if (job == nullptr) {
    std::memset(out, 0, MAX_PATH);
    return;
  }
  std::memset(job, 0, sizeof *job);
  job->request.hFile = file;
  job->request.uLength = kRequestLength;

  // The worker holds a reference to this module; without one no worker is
  // started.
  UniqueHandle thread;
  StartModuleThread(&QueryNameThreadProc, &job->request, 0, &job->pin, &thread);
  OutputDebugStringA("WaitForSingleObject in");
  bool ours = true;
  if (thread && !AwaitWorker(thread.get())) {
    ours = StopWorker(thread.get(), job);
    if (!ours) ++run->givenUp;
  }
  OutputDebugStringA("WaitForSingleObject out");
  thread.reset();

  std::memset(out, 0, MAX_PATH);
  if (!ours) {
    OutputDebugStringW(L"");
    return;
  }
  ConvertPath(job->request, out);
  OutputDebugStringW(job->request.wszPath);
  HeapFree(g_hHeap, 0, job);
}

}  // namespace corvane
