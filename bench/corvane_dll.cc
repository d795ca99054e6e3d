/*
 * Times calls into the loaded DLL, reads their results and writes the figures as JSON pieces.
 * TimeEx takes both entry points from CorvaneEx, runs one detect and free pair, and copies the
 * counts out before the result is freed, so an ExRun holds no pointer into it. ExSeries gathers
 * such runs, and the Print functions turn a series, a ratio or a count into text, with null
 * standing for a failed or negative value. They write no separators, so the caller places commas
 * and braces.
 */
#include "bench/corvane_dll.h"

#include <cstddef>

namespace corvane_bench {

size_t FilesOf(const USED_PROCESS& head, DWORD pid) {
  // A head with process id 0 stands for an empty list, even when `pid` itself is 0.
  if (head.dwProcessId == 0) return 0;
  for (const USED_PROCESS* p = &head; p != nullptr; p = p->pNext) {
    if (p->dwProcessId != pid) continue;
    size_t n = 0;
    for (const PATH_NODE* f = p->pFileList; f != nullptr; f = f->pNext) ++n;
    return n;
  }
  return 0;
}

// The static is filled on the first call, so later calls cost no lookup; a missing export stays
// null and callers must test for it.
const CorvaneExDll& CorvaneEx() {
  static const CorvaneExDll kDll = {
      reinterpret_cast<PFN_DETECTFILEUSEDEXW>(
          reinterpret_cast<void*>(GetProcAddress(Corvane().module, "DetectFileUsedExW"))),
      reinterpret_cast<PFN_FREEDETECTRESULT>(
          reinterpret_cast<void*>(GetProcAddress(Corvane().module, "FreeDetectResult"))),
  };
  return kDll;
}

namespace {

// A field of the result, read only when the library's cbSize covers it.
#define CORVANE_BENCH_FIELD(result, field) (CORVANE_HAS_FIELD(result, field) ? (result)->field : 0)

struct ProgressLog {
  double lastMs;
  double maxGapMs;
  ULONG calls;
  ULONG lastDone;
  bool wentBack;
};

BOOL CALLBACK LogProgress(ULONG done, ULONG, PVOID context) {
  ProgressLog* log = static_cast<ProgressLog*>(context);
  const double now = NowMs();
  if (now - log->lastMs > log->maxGapMs) log->maxGapMs = now - log->lastMs;
  log->lastMs = now;
  // The first report has no predecessor, so it cannot count as going back.
  if (log->calls > 0 && done < log->lastDone) log->wentBack = true;
  log->lastDone = done;
  ++log->calls;
  return TRUE;
}

}  // namespace

size_t UsesOf(const CORVANE_RESULT* result, DWORD pid, DWORD kinds) {
  size_t n = 0;
  if (result == nullptr) return 0;
  const ULONG count = CORVANE_BENCH_FIELD(result, cProcesses);
  const CORVANE_PROCESS* processes = CORVANE_BENCH_FIELD(result, pProcesses);
  for (ULONG i = 0; i < count && processes != nullptr; ++i) {
    if (processes[i].dwProcessId != pid) continue;
    for (ULONG u = 0; u < processes[i].cUses; ++u) {
      // A use counts once however many of the wanted kinds it has: uses with kinds 1, 2 and 3
      // against the mask 1 give 2.
      if (processes[i].pUses[u].dwKinds & kinds) ++n;
    }
  }
  return n;
}

ExRun TimeEx(LPCWSTR path, DWORD flags, DWORD watch, DWORD kinds, DWORD timeoutMs, bool progress) {
  ExRun run = {};
  const CorvaneExDll& dll = CorvaneEx();
  if (dll.DetectFileUsedExW == nullptr || dll.FreeDetectResult == nullptr) {
    run.hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return run;
  }
  CORVANE_OPTIONS options = {};
  options.cbSize = CORVANE_OPTIONS_V1_SIZE;
  options.dwFlags = flags;
  options.dwQueryTimeoutMs = timeoutMs;
  ProgressLog log = {};
  if (progress) {
    options.pfnProgress = LogProgress;
    options.pvContext = &log;
  }
  CORVANE_RESULT* result = nullptr;
  const double t0 = NowMs();
  // Starting the clock here makes the wait before the first report count as a gap too.
  log.lastMs = t0;
  run.hr = dll.DetectFileUsedExW(path, &options, &result);
  const double t1 = NowMs();
  if (progress) {
    // Repeating lastDone keeps this closing call from setting wentBack; it does raise the call
    // count, hence the minus one below.
    LogProgress(log.lastDone, 0, &log);  // the wait from the last report to the return
    run.progressCalls = log.calls - 1;
    run.progressMaxGapMs = log.maxGapMs;
    run.progressWentBack = log.wentBack;
  }
  // Success without a result is turned into a failure, so that the run cannot enter a series as a
  // valid time with zero counts.
  if (run.hr == S_OK && result == nullptr) run.hr = E_POINTER;
  if (run.hr == S_OK) {
    run.found = watch != 0 ? UsesOf(result, watch, kinds) : 0;
    run.processes = CORVANE_BENCH_FIELD(result, cProcesses);
    run.handles = CORVANE_BENCH_FIELD(result, cHandles);
    run.fileHandles = CORVANE_BENCH_FIELD(result, cFileHandles);
    run.timedOut = CORVANE_BENCH_FIELD(result, cTimedOut);
    run.unresolved = CORVANE_BENCH_FIELD(result, cUnresolved);
    run.modulesUnread = CORVANE_BENCH_FIELD(result, cModulesUnread);
  }
  const double t2 = NowMs();
  dll.FreeDetectResult(result);
  // Reading the counts between t1 and t2 is left out: 12 ms of detecting and 1 ms of freeing give
  // 13, however long UsesOf took.
  run.ms = (t1 - t0) + (NowMs() - t2);
  return run;
}

#undef CORVANE_BENCH_FIELD

// Only the first error is kept, and a failed run leaves `ms` and `last` as they were. Any code
// other than S_OK counts as failure, S_FALSE included.
void ExSeries::Add(const ExRun& run) {
  if (run.hr != S_OK) {
    if (error == S_OK) error = run.hr;
    return;
  }
  ms.push_back(run.ms);
  last = run;
}

std::string HresultText(HRESULT hr) {
  // The text needs 11 bytes: "0x", eight digits and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

void PrintFigures(FILE* out, const char* name, const Figures& f) {
  std::fprintf(out, "\"%s\": {\"min_ms\": %.3f, \"median_ms\": %.3f, \"runs\": %d}", name, f.minMs,
               f.medianMs, f.runs);
}

void PrintFigures(FILE* out, const char* name, const ExSeries& s) {
  if (s.ok()) {
    PrintFigures(out, name, s.figures());
  } else {
    // A series with no runs has no error of its own, so E_UNEXPECTED is written for it.
    std::fprintf(out, "\"%s\": null, \"%s_error\": \"%s\"", name, name,
                 HresultText(s.error == S_OK ? E_UNEXPECTED : s.error).c_str());
  }
}

void PrintRatio(FILE* out, const char* name, const ExSeries& s, const Figures& over) {
  // The test for a median above 0 also prevents a division by zero; medians of 30 and 20 ms print
  // 1.5000.
  if (s.ok() && over.medianMs > 0) {
    std::fprintf(out, "\"%s\": %.4f", name, s.figures().medianMs / over.medianMs);
  } else {
    std::fprintf(out, "\"%s\": null", name);
  }
}

void PrintCount(FILE* out, const char* name, long long count) {
  if (count >= 0) {
    std::fprintf(out, "\"%s\": %lld", name, count);
  } else {
    std::fprintf(out, "\"%s\": null", name);
  }
}

}  // namespace corvane_bench
