// soak_bench.exe OUT.json [RUNS]
//
// RUNS (1,000 unless given) consecutive DetectFileUsed + FreeAllocBuff runs
// of Corvane.dll while two helpers hold files on M:, after a warm-up of 20.
// To keep a run short (each file handle costs a worker thread and a walk
// over the drives) the scan's snapshot is cut to the helpers' files on M:
// and to the entries of the session that are not files. Every run must list
// each helper's files; the host's handles (own class-16 entries), threads (Toolhelp) and
// heap use (HeapWalk) after the warm-up must not grow. Prints a table and
// writes the figures to OUT.json under "soak".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
  const UCHAR file_type = FileObjectType();
  std::vector<std::unique_ptr<Holder>> holders;
  std::vector<DWORD> pids;
  for (unsigned i = 0; i < kHelpers; ++i) {
    holders.emplace_back(new Holder("M:\\corvane-bench-soak-" +
                                        std::to_string(GetCurrentProcessId()) + "-" +
                                        std::to_string(i),
                                    kFiles));
    if (!holders.back()->ready()) {
      std::fprintf(stderr, "soak_bench: a helper could not hold its files\n");
      return 1;
    }
    pids.push_back(holders.back()->pid());
  }
  std::vector<HandleEntry> files;
  MinimalScan('M', file_type, 0, &files);
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const HandleEntry& e) {
                               return std::find(pids.begin(), pids.end(), e.process_id) ==
                                      pids.end();
                             }),
              files.end());
  auto kept = [&](const HandleEntry& e) {
    if (e.object_type != file_type) return true;
    for (const HandleEntry& f : files) {
      if (f.process_id == e.process_id && f.handle == e.handle) return true;
    }
    return false;
  };
  ScanCut cut(Corvane().module, kept);
  if (!cut.installed()) {
    std::fprintf(stderr, "soak_bench: Corvane.dll's imports cannot be interposed\n");
    return 1;
  }

  std::vector<HandleEntry> seen;
  for (const HandleEntry& e : TakeSnapshot()) {
    if (kept(e)) seen.push_back(e);
  }
  const SnapshotSize size = Measure(seen, file_type);
  int wrong = 0;
  std::vector<double> times;
  times.reserve(runs + kWarmUp);
  auto run = [&] {
    USED_PROCESS processes;
    PATH_NODE folders;
    const double t0 = NowMs();
    Corvane().DetectFileUsed("M:\\", &processes, &folders);
    bool right = true;
    for (DWORD pid : pids) right = right && FilesOf(processes, pid) == kFiles;
    Corvane().FreeAllocBuff(&processes, &folders);
    times.push_back(NowMs() - t0);
    if (!right) ++wrong;
  };
  for (int i = 0; i < kWarmUp; ++i) run();
  const ProcessResources start = ProcessResources::Now();
  ProcessResources peak = start;
  for (int i = 1; i <= runs; ++i) {
    run();
    if (i % 100 == 0 || i == runs) {
      const ProcessResources r = ProcessResources::Now();
      peak.handles = std::max(peak.handles, r.handles);
      peak.threads = std::max(peak.threads, r.threads);
      peak.heap_blocks = std::max(peak.heap_blocks, r.heap_blocks);
      peak.heap_bytes = std::max(peak.heap_bytes, r.heap_bytes);
    }
  }
  const ProcessResources end = ProcessResources::Now();
  const Figures f = Summarize(std::vector<double>(times.begin() + kWarmUp, times.end()));

  struct Row {
    const char* what;
    size_t start, end, peak;
  };
  const Row rows[] = {
      {"handles", start.handles, end.handles, peak.handles},
      {"threads", start.threads, end.threads, peak.threads},
      {"heap blocks", start.heap_blocks, end.heap_blocks, peak.heap_blocks},
      {"heap bytes", start.heap_bytes, end.heap_bytes, peak.heap_bytes},
  };
  bool grew = false;
  std::printf("Soak: %d runs after %d warm-up runs, %u helpers holding %u files each on M:\n"
              "(scan of %zu entries, %zu file handles; run: min %.1f ms, median %.1f ms;\n"
              "runs with wrong lists: %d)\n\n",
              runs, kWarmUp, kHelpers, kFiles, size.entries, size.examined, f.min_ms, f.median_ms,
              wrong);
  std::printf("  %-12s %14s %14s %14s  %s\n", "host", "after warm-up", "after runs", "highest seen",
              "grew");
  for (const Row& r : rows) {
    const bool g = r.end > r.start || r.peak > r.start;
    grew = grew || g;
    std::printf("  %-12s %14zu %14zu %14zu  %s\n", r.what, r.start, r.end, r.peak, g ? "YES" : "no");
  }

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "soak_bench: cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(out,
               "{\"soak\": {\"runs\": %d, \"warm_up\": %d, \"helpers\": %u, \"files_each\": %u, "
               "\"entries\": %zu, \"file_handles\": %zu, "
               "\"run_min_ms\": %.3f, \"run_median_ms\": %.3f, \"wrong_lists\": %d, \"grew\": %s,\n"
               "  \"resources\": [\n",
               runs, kWarmUp, kHelpers, kFiles, size.entries, size.examined, f.min_ms,
               f.median_ms, wrong, grew ? "true" : "false");
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const Row& r = rows[i];
    std::fprintf(out,
                 "    {\"what\": \"%s\", \"after_warm_up\": %zu, \"after_runs\": %zu, "
                 "\"highest\": %zu}%s\n",
                 r.what, r.start, r.end, r.peak, i + 1 < sizeof rows / sizeof rows[0] ? "," : "");
  }
  std::fprintf(out, "  ]}}\n");
  std::fclose(out);
  return grew || wrong != 0 ? 1 : 0;
}
