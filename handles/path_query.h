// Turning a file handle into a drive-letter path, on a worker thread that is
// given at most 200 ms.
#ifndef CORVANE_HANDLES_PATH_QUERY_H_
#define CORVANE_HANDLES_PATH_QUERY_H_

#include <windows.h>

#include <cstddef>

namespace corvane {

// The block that a query's caller and its worker share.
struct NAME_QUERY_REQUEST {
  HANDLE hFile;        // the handle to query
  UINT uLength;        // the worker's copy limit in UTF-16 units; the caller
                       // converts uLength / 2 units
  WCHAR wszPath[520];  // the worker's result: a drive-letter path, or empty
};

#if !defined(_WIN64)
static_assert(sizeof(NAME_QUERY_REQUEST) == 1048, "NAME_QUERY_REQUEST is 1048 bytes");
static_assert(offsetof(NAME_QUERY_REQUEST, wszPath) == 8, "NAME_QUERY_REQUEST.wszPath");
#endif

// The workers that one run gave up (left running: stopped outside the name
// query, or terminated without signalling its end). Each keeps a thread and
// its stack; with a disconnected network drive every query would, and a
// 32-bit host would run out of address space. So past kMaxGivenUpWorkers in
// a run, no further worker is started: those queries are filed as a
// time-out is (no path).
struct NameQueryRun {
  int givenUp = 0;
};
constexpr int kMaxGivenUpWorkers = 4;

// Resolves `file` (a handle of the calling process, left open) into `out`, a
// buffer of MAX_PATH bytes, which on return holds a zero-terminated
// drive-letter path in the ANSI code page or is all zero. Runs the query on a
// worker thread of its own and waits for it at most 200 ms. On time-out a
// worker inside the name query is terminated; a worker anywhere else is not
// ended but given up (a line it has begun is finished first; it writes no
// further line and frees its request block itself), and `out` stays all
// zero. Every worker holds a reference to this module until it has left the
// module's code, so unloading the module after the call is safe. When the
// heap refuses the request block, `out` is all zero and nothing else happens.
// Writes "WaitForSingleObject in", "WaitForSingleObject out" and the wide
// path (an empty line when there is none); the worker writes the numbered
// lines of GetFilePathFromHandleW. Once `run` has given up
// kMaxGivenUpWorkers workers, no worker starts: `out` is all zero and the
// lines are those of a time-out ("in", "out", an empty line).
void GetFilePathWithTimeout(char* out, HANDLE file, NameQueryRun* run);

// The worker's thread routine; `request` is a NAME_QUERY_REQUEST.
DWORD WINAPI QueryNameThreadProc(LPVOID request);

// Writes into `out` (at most `max` units with the terminator) the drive-letter
// path of the file behind `file`. Returns 1 on success, 0 with `out`
// untouched otherwise. Writes "GetFilePathFromHandleW DEBUG LIND:N" for each
// step N it passes.
BOOL GetFilePathFromHandleW(HANDLE file, LPWSTR out, int max);

// Writes into `root` (MAX_PATH units) the first drive root of the system's
// list whose volume serial number is that of the file's volume. Returns 1 on
// success, 0 with `root` untouched otherwise.
BOOL GetVolumeRootFromHandleW(HANDLE file, LPWSTR root);

}  // namespace corvane

#endif  // CORVANE_HANDLES_PATH_QUERY_H_
