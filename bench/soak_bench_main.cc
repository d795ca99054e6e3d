// soak_bench.exe OUT.json [RUNS]
//
// RUNS (1,000 unless given) consecutive DetectFileUsed + FreeAllocBuff runs
// of Corvane.dll while two helpers hold files on M:, after a warm-up of 20.
// To keep a run short (each file handle costs a worker thread and a walk
// over the drives) the scan's snapshot is cut to the helpers' files on M:
// and to the entries of the session that are not files. Every run must list
// each helper's files; the host's handles (own class-16 entries), threads
// (Toolhelp) and heap use (HeapWalk) after the warm-up must not grow (judged
// 7 s after the last run, when a worker given up late has ended and Wine's
// thread pool has let an extra worker go). Then the
// same for DetectFileUsedExW + FreeDetectResult (every kind, folder windows
// too), over the whole session: each run must list each helper's files.
// Prints tables and writes the figures to OUT.json under "soak" (the Ex
// figures under "soak"."ex", null with the error while the call fails).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/corvane_dll.h"
#include "bench/holder.h"
#include "bench/process_resources.h"
#include "bench/reference_scan.h"
#include "bench/scan_cut.h"
#include "bench/system_snapshot.h"
#include "bench/timing.h"

namespace corvane_bench {
namespace {

constexpr DWORD kExFlags = 0;
constexpr DWORD kPauseMs = 7000;

struct Count {
  const char* what;
  size_t start, end, later, peak;
  int rose;  // the first measured run after which it stood above `start` (0: never)
};

struct Soak {
  Figures f;
  int slow;   // runs over 200 ms
  int wrong;  // runs that did not list what they should
  Count counts[4];
  bool grew;
  std::string newThreads;
};

// `warmUp` runs, then `runs` measured ones of `run` (which times itself
// into `*ms` and says whether its list was right), counting the host's
// resources every 10 runs, after the last and kPauseMs later.
Soak RunSoak(int runs, int warmUp, const std::function<bool(double*)>& run) {
  Soak soak = {};
  std::vector<double> times;
  times.reserve(runs);
  double ms = 0;
  for (int i = 0; i < warmUp; ++i) {
    if (!run(&ms)) ++soak.wrong;
  }
  // Taken before the first count, so that its own block is counted.
  const std::vector<unsigned long> threadsBefore = OwnThreadIds();
  const ProcessResources start = ProcessResources::Now();
  ProcessResources peak = start;
  int rose[4] = {};
  for (int i = 1; i <= runs; ++i) {
    if (!run(&ms)) ++soak.wrong;
    times.push_back(ms);
    if (i % 10 == 0 || i == runs) {
      const ProcessResources r = ProcessResources::Now();
      const size_t now[4] = {r.handles, r.threads, r.heapBlocks, r.heapBytes};
      size_t* high[4] = {&peak.handles, &peak.threads, &peak.heapBlocks, &peak.heapBytes};
      const size_t base[4] = {start.handles, start.threads, start.heapBlocks, start.heapBytes};
      for (int k = 0; k < 4; ++k) {
        *high[k] = std::max(*high[k], now[k]);
        if (rose[k] == 0 && now[k] > base[k]) rose[k] = i;
      }
    }
  }
  const ProcessResources end = ProcessResources::Now();
  // A worker that was given up after its time-out may still be ending, and
  // Wine's thread pool (the COM of the folder phase queues work to it every
  // run) keeps an extra worker, started while another was busy, until it has
  // been idle for 5 s.
  Sleep(kPauseMs);
  const ProcessResources later = ProcessResources::Now();
  // Threads that were not there after the warm-up, by the module they
  // started in (Corvane.dll: a worker of the library).
  for (unsigned long id : OwnThreadIds()) {
    if (std::find(threadsBefore.begin(), threadsBefore.end(), id) != threadsBefore.end()) {
      continue;
    }
    soak.newThreads +=
        (soak.newThreads.empty() ? "" : ", ") + std::to_string(id) + " in " + ThreadStartModule(id);
  }
  soak.f = Summarize(times);
  for (double t : times) soak.slow += t > 200.0 ? 1 : 0;
  soak.counts[0] = {"handles", start.handles, end.handles, later.handles, peak.handles, rose[0]};
  soak.counts[1] = {"threads", start.threads, end.threads, later.threads, peak.threads, rose[1]};
  soak.counts[2] = {"heap blocks",    start.heapBlocks, end.heapBlocks,
                    later.heapBlocks, peak.heapBlocks,  rose[2]};
  soak.counts[3] = {"heap bytes",    start.heapBytes, end.heapBytes,
                    later.heapBytes, peak.heapBytes,  rose[3]};
  for (const Count& c : soak.counts) soak.grew = soak.grew || c.later > c.start;
  return soak;
}

void PrintSoak(const Soak& soak) {
  std::printf("  %-12s %13s %11s %11s %13s %10s  %s\n", "host", "after warm-up", "after runs",
              "7 s later", "highest seen", "rose after", "grew");
  for (const Count& c : soak.counts) {
    std::printf("  %-12s %13zu %11zu %11zu %13zu %10s  %s\n", c.what, c.start, c.end, c.later,
                c.peak, c.rose ? std::to_string(c.rose).c_str() : "-",
                c.later > c.start ? "YES" : "no");
  }
  if (!soak.newThreads.empty()) {
    std::printf("  threads started since the warm-up: %s\n", soak.newThreads.c_str());
  }
}

void WriteSoak(FILE* out, const Soak& soak) {
  std::fprintf(out,
               "\"run_min_ms\": %.3f, \"run_median_ms\": %.3f, \"runs_over_200_ms\": %d, "
               "\"wrong_lists\": %d, \"grew\": %s, \"new_threads\": \"%s\",\n"
               "  \"resources\": [\n",
               soak.f.minMs, soak.f.medianMs, soak.slow, soak.wrong, soak.grew ? "true" : "false",
               soak.newThreads.c_str());
  for (size_t i = 0; i < 4; ++i) {
    const Count& c = soak.counts[i];
    std::fprintf(out,
                 "    {\"what\": \"%s\", \"after_warm_up\": %zu, \"after_runs\": %zu, "
                 "\"after_pause\": %zu, \"highest\": %zu, \"first_rose_after_run\": %d}%s\n",
                 c.what, c.start, c.end, c.later, c.peak, c.rose, i + 1 < 4 ? "," : "");
  }
  std::fprintf(out, "  ]");
}

}  // namespace
}  // namespace corvane_bench

int main(int argc, char** argv) {
  using namespace corvane_bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: soak_bench OUT.json [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1000;
  constexpr int kWarmUp = 20;
  constexpr unsigned kHelpers = 2, kFiles = 3;
  if (GetDriveTypeA("M:\\") != DRIVE_FIXED) {
    std::fprintf(stderr, "soak_bench: no drive M:\n");
    return 1;
  }
  const UCHAR fileType = FileObjectType();
  std::vector<std::unique_ptr<Holder>> holders;
  std::vector<DWORD> pids;
  for (unsigned i = 0; i < kHelpers; ++i) {
    holders.emplace_back(new Holder(
        "M:\\corvane-bench-soak-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(i),
        kFiles));
    if (!holders.back()->ready()) {
      std::fprintf(stderr, "soak_bench: a helper could not hold its files\n");
      return 1;
    }
    pids.push_back(holders.back()->pid());
  }
  std::vector<HandleEntry> files;
  MinimalScan('M', fileType, 0, &files);
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const HandleEntry& e) {
                               return std::find(pids.begin(), pids.end(), e.processId) ==
                                      pids.end();
                             }),
              files.end());
  auto kept = [&](const HandleEntry& e) {
    if (e.objectType != fileType) return true;
    for (const HandleEntry& f : files) {
      if (f.processId == e.processId && f.handle == e.handle) return true;
    }
    return false;
  };
  std::unique_ptr<ScanCut> cutScope(new ScanCut(Corvane().module, kept));
  if (!cutScope->installed()) {
    std::fprintf(stderr, "soak_bench: Corvane.dll's imports cannot be interposed\n");
    return 1;
  }

  std::vector<HandleEntry> seen;
  for (const HandleEntry& e : TakeSnapshot()) {
    if (kept(e)) seen.push_back(e);
  }
  const SnapshotSize size = Measure(seen, fileType);
  const Soak classic = RunSoak(runs, kWarmUp, [&](double* ms) {
    USED_PROCESS processes;
    PATH_NODE folders;
    const double t0 = NowMs();
    Corvane().DetectFileUsed("M:\\", &processes, &folders);
    bool right = true;
    for (DWORD pid : pids) right = right && FilesOf(processes, pid) == kFiles;
    Corvane().FreeAllocBuff(&processes, &folders);
    *ms = NowMs() - t0;
    return right;
  });
  std::printf(
      "Soak: %d runs after %d warm-up runs, %u helpers holding %u files each on M:\n"
      "(scan of %zu entries, %zu file handles; run: min %.1f ms, median %.1f ms;\n"
      "runs over 200 ms: %d; runs with wrong lists: %d)\n\n",
      runs, kWarmUp, kHelpers, kFiles, size.entries, size.examined, classic.f.minMs,
      classic.f.medianMs, classic.slow, classic.wrong);
  PrintSoak(classic);
  // The cut stays for the classic runs only.
  cutScope.reset();

  const ExRun probe = TimeEx(L"M:\\", kExFlags, 0);
  Soak ex = {};
  if (probe.hr == S_OK) {
    HRESULT failed = S_OK;
    ex = RunSoak(runs, kWarmUp, [&](double* ms) {
      CORVANE_OPTIONS options = {};
      options.cbSize = CORVANE_OPTIONS_V1_SIZE;
      options.dwFlags = kExFlags;
      CORVANE_RESULT* result = nullptr;
      const double t0 = NowMs();
      const HRESULT hr = CorvaneEx().DetectFileUsedExW(L"M:\\", &options, &result);
      bool right = hr == S_OK && result != nullptr;
      if (hr != S_OK && failed == S_OK) failed = hr;
      for (DWORD pid : pids) right = right && UsesOf(result, pid, CORVANE_KIND_FILE) == kFiles;
      CorvaneEx().FreeDetectResult(result);
      *ms = NowMs() - t0;
      return right;
    });
    std::printf(
        "\nSoak of DetectFileUsedExW: %d runs after %d warm-up runs, every kind and the folder\n"
        "windows, whole session (run: min %.1f ms, median %.1f ms; runs with wrong lists: %d)\n\n",
        runs, kWarmUp, ex.f.minMs, ex.f.medianMs, ex.wrong);
    PrintSoak(ex);
    if (failed != S_OK) std::printf("  a run failed: %s\n", HresultText(failed).c_str());
  } else {
    std::printf("\nSoak of DetectFileUsedExW: the call fails (%s), no runs\n",
                HresultText(probe.hr).c_str());
  }

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "soak_bench: cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(out,
               "{\"soak\": {\"runs\": %d, \"warm_up\": %d, \"pause_ms\": %lu, \"helpers\": %u, "
               "\"files_each\": %u, "
               "\"entries\": %zu, \"file_handles\": %zu, ",
               runs, kWarmUp, static_cast<unsigned long>(kPauseMs), kHelpers, kFiles, size.entries,
               size.examined);
  WriteSoak(out, classic);
  if (probe.hr == S_OK) {
    std::fprintf(out, ",\n  \"ex\": {\"flags\": %lu, ", static_cast<unsigned long>(kExFlags));
    WriteSoak(out, ex);
    std::fprintf(out, "}");
  } else {
    std::fprintf(out, ",\n  \"ex\": null, \"ex_error\": \"%s\"", HresultText(probe.hr).c_str());
  }
  std::fprintf(out, "}}\n");
  std::fclose(out);
  const bool exBad = probe.hr == S_OK ? ex.grew || ex.wrong != 0 : probe.hr != E_NOTIMPL;
  return classic.grew || classic.wrong != 0 || exBad ? 1 : 0;
}
