// The shipping Corvane.dll, loaded from the folder of the running program.
#ifndef CORVANE_BENCH_CORVANE_DLL_H_
#define CORVANE_BENCH_CORVANE_DLL_H_

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "include/corvane.h"
#include "tests/support/corvane_module.h"

namespace corvane_bench {

// Loads the DLL on first use; ends the program when it cannot.
using corvane_test::Corvane;
using corvane_test::CorvaneDll;

// Files listed under `pid` in a process list.
size_t FilesOf(const USED_PROCESS& head, DWORD pid);

// The modern entry points, looked up by name in the loaded DLL (null when
// it lacks them).
struct CorvaneExDll {
  PFN_DETECTFILEUSEDEXW DetectFileUsedExW;
  PFN_FREEDETECTRESULT FreeDetectResult;
};
const CorvaneExDll& CorvaneEx();

// The uses listed under process `pid` that have a kind of `kinds` (0 for a
// null result).
size_t UsesOf(const CORVANE_RESULT* result, DWORD pid, DWORD kinds);

// One timed DetectFileUsedExW + FreeDetectResult. `found` is the uses of
// process `watch` that have a kind of `kinds`; the counts are the result's
// (0 where its cbSize does not cover them, or the call failed). With
// `progress`, a callback that always continues records the longest wait
// from the call to the first report, between reports and from the last
// report to the return, and whether uDone ever went down.
struct ExRun {
  HRESULT hr;
  double ms;
  size_t found;
  ULONG processes, handles, fileHandles, timedOut, unresolved, modulesUnread;
  ULONG progressCalls;
  double progressMaxGapMs;
  bool progressWentBack;
};
ExRun TimeEx(LPCWSTR path, DWORD flags, DWORD watch, DWORD kinds = CORVANE_KIND_FILE,
             DWORD timeoutMs = 0, bool progress = false);

// The runs of one Ex measurement. A failed call makes the whole series
// failed: its figures are then written as null with the first error.
struct ExSeries {
  std::vector<double> ms;
  HRESULT error = S_OK;
  ExRun last = {};

  void Add(const ExRun& run);
  bool ok() const { return error == S_OK && !ms.empty(); }
  Figures figures() const { return Summarize(ms); }
  // The last run's found count, or -1 when the series failed.
  long long found() const { return ok() ? static_cast<long long>(last.found) : -1; }
};

// `0x80004001`.
std::string HresultText(HRESULT hr);

// JSON pieces: `"name": {"min_ms": .., "median_ms": .., "runs": ..}`; for an
// ExSeries the same, or `"name": null, "name_error": "0x........"`; a ratio
// of medians, or null; a count, or null when negative.
void PrintFigures(FILE* out, const char* name, const Figures& f);
void PrintFigures(FILE* out, const char* name, const ExSeries& s);
void PrintRatio(FILE* out, const char* name, const ExSeries& s, const Figures& over);
void PrintCount(FILE* out, const char* name, long long count);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_CORVANE_DLL_H_
