// soak_bench.exe OUT.json [RUNS]
//
// RUNS (1,000 unless given) consecutive DetectFileUsed + FreeAllocBuff runs
// of Corvane.dll while two helpers hold files on M:, after a warm-up of 20.
// To keep a run short (each file handle costs a worker thread and a walk
// over the drives) the scan's snapshot is cut to the helpers' files on M:
// and to the entries of the session that are not files. Every run must list
// each helper's files; the host's handles (own class-16 entries), threads
// (Toolhelp) and heap use (HeapWalk) after the warm-up must not grow (judged
// 2 s after the last run, when a worker given up late has ended). Prints a
// table and writes the figures to OUT.json under "soak".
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
  // Taken before the first count, so that its own block is counted.
  const std::vector<unsigned long> threads_before = OwnThreadIds();
  const ProcessResources start = ProcessResources::Now();
  ProcessResources peak = start;
  // The first measured run after which a count stood above its value after
  // the warm-up (0: never).
  int rose[4] = {};
  for (int i = 1; i <= runs; ++i) {
    run();
    if (i % 10 == 0 || i == runs) {
      const ProcessResources r = ProcessResources::Now();
      const size_t now[4] = {r.handles, r.threads, r.heap_blocks, r.heap_bytes};
      size_t* high[4] = {&peak.handles, &peak.threads, &peak.heap_blocks, &peak.heap_bytes};
      const size_t base[4] = {start.handles, start.threads, start.heap_blocks, start.heap_bytes};
      for (int k = 0; k < 4; ++k) {
        *high[k] = std::max(*high[k], now[k]);
        if (rose[k] == 0 && now[k] > base[k]) rose[k] = i;
      }
    }
  }
  const ProcessResources end = ProcessResources::Now();
  // A worker that was given up after its 200 ms may still be ending.
  Sleep(2000);
  const ProcessResources later = ProcessResources::Now();
  // Threads that were not there after the warm-up, by the module they
  // started in (Corvane.dll: a name-query worker).
  std::string new_threads;
  for (unsigned long id : OwnThreadIds()) {
    if (std::find(threads_before.begin(), threads_before.end(), id) != threads_before.end()) {
      continue;
    }
    new_threads +=
        (new_threads.empty() ? "" : ", ") + std::to_string(id) + " in " + ThreadStartModule(id);
  }
  const Figures f = Summarize(std::vector<double>(times.begin() + kWarmUp, times.end()));
  int slow = 0;
  for (size_t i = kWarmUp; i < times.size(); ++i) slow += times[i] > 200.0 ? 1 : 0;

  struct Row {
    const char* what;
    size_t start, end, later, peak;
    int rose;
  };
  const Row rows[] = {
      {"handles", start.handles, end.handles, later.handles, peak.handles, rose[0]},
      {"threads", start.threads, end.threads, later.threads, peak.threads, rose[1]},
      {"heap blocks", start.heap_blocks, end.heap_blocks, later.heap_blocks, peak.heap_blocks,
       rose[2]},
      {"heap bytes", start.heap_bytes, end.heap_bytes, later.heap_bytes, peak.heap_bytes, rose[3]},
  };
  bool grew = false;
  std::printf(
      "Soak: %d runs after %d warm-up runs, %u helpers holding %u files each on M:\n"
      "(scan of %zu entries, %zu file handles; run: min %.1f ms, median %.1f ms;\n"
      "runs over 200 ms: %d; runs with wrong lists: %d)\n\n",
      runs, kWarmUp, kHelpers, kFiles, size.entries, size.examined, f.min_ms, f.median_ms, slow,
      wrong);
  std::printf("  %-12s %13s %11s %11s %13s %10s  %s\n", "host", "after warm-up", "after runs",
              "2 s later", "highest seen", "rose after", "grew");
  for (const Row& r : rows) {
    const bool g = r.later > r.start;
    grew = grew || g;
    std::printf("  %-12s %13zu %11zu %11zu %13zu %10s  %s\n", r.what, r.start, r.end, r.later,
                r.peak, r.rose ? std::to_string(r.rose).c_str() : "-", g ? "YES" : "no");
  }
  if (!new_threads.empty()) {
    std::printf("  threads started since the warm-up: %s\n", new_threads.c_str());
  }

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "soak_bench: cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(out,
               "{\"soak\": {\"runs\": %d, \"warm_up\": %d, \"helpers\": %u, \"files_each\": %u, "
               "\"entries\": %zu, \"file_handles\": %zu, "
               "\"run_min_ms\": %.3f, \"run_median_ms\": %.3f, \"runs_over_200_ms\": %d, "
               "\"wrong_lists\": %d, \"grew\": %s, \"new_threads\": \"%s\",\n"
               "  \"resources\": [\n",
               runs, kWarmUp, kHelpers, kFiles, size.entries, size.examined, f.min_ms, f.median_ms,
               slow, wrong, grew ? "true" : "false", new_threads.c_str());
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const Row& r = rows[i];
    std::fprintf(out,
                 "    {\"what\": \"%s\", \"after_warm_up\": %zu, \"after_runs\": %zu, "
                 "\"after_pause\": %zu, \"highest\": %zu, \"first_rose_after_run\": %d}%s\n",
                 r.what, r.start, r.end, r.later, r.peak, r.rose,
                 i + 1 < sizeof rows / sizeof rows[0] ? "," : "");
  }
  std::fprintf(out, "  ]}}\n");
  std::fclose(out);
  return grew || wrong != 0 ? 1 : 0;
}
