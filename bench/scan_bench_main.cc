// scan_bench.exe OUT.json [--quick]
//
// Scan cost against handle count: a helper holds N files open on drive M:
// (N = 0, 100, 1,000 and 5,000, on top of the handles of the session), and
// each run times one DetectFileUsed + FreeAllocBuff of Corvane.dll, the
// designed reference scan (a) and the minimal one (b) over the same system.
// Prints a table and writes the figures to OUT.json under "scan".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/corvane_dll.h"
#include "bench/holder.h"
#include "bench/reference_scan.h"
#include "bench/system_snapshot.h"
#include "bench/timing.h"

namespace corvane_bench {
namespace {

constexpr char kDrive = 'M';

struct Row {
  unsigned n;
  SnapshotSize size;
  Figures ours, designed, minimal;
  size_t found_ours, found_designed, found_minimal;
};

// One timed DetectFileUsed + FreeAllocBuff; `found` receives the files
// listed under `watch`.
double TimeOurs(DWORD watch, size_t* found) {
  USED_PROCESS processes;
  PATH_NODE folders;
  const double t0 = NowMs();
  Corvane().DetectFileUsed("M:\\", &processes, &folders);
  const double t1 = NowMs();
  *found = FilesOf(processes, watch);
  const double t2 = NowMs();
  Corvane().FreeAllocBuff(&processes, &folders);
  return (t1 - t0) + (NowMs() - t2);
}

Row MeasureRow(unsigned n, int runs, UCHAR file_type) {
  Row row = {};
  row.n = n;
  std::unique_ptr<Holder> holder;
  if (n > 0) {
    holder.reset(new Holder(
        "M:\\corvane-bench-scan-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n),
        n));
    if (!holder->ready()) {
      std::fprintf(stderr, "scan_bench: the helper could not hold %u files on M:\n", n);
      std::exit(1);
    }
  }
  const DWORD watch = holder ? holder->pid() : 0;
  std::vector<double> ours, designed, minimal;
  std::vector<size_t> entries, examined;
  for (int r = 0; r < runs; ++r) {
    const SnapshotSize size = Measure(TakeSnapshot(), file_type);
    entries.push_back(size.entries);
    examined.push_back(size.examined);
    ours.push_back(TimeOurs(watch, &row.found_ours));
    double t0 = NowMs();
    row.found_designed = DesignedScan(kDrive, file_type, watch).watched;
    designed.push_back(NowMs() - t0);
    t0 = NowMs();
    row.found_minimal = MinimalScan(kDrive, file_type, watch).watched;
    minimal.push_back(NowMs() - t0);
  }
  std::sort(entries.begin(), entries.end());
  std::sort(examined.begin(), examined.end());
  row.size = {entries[entries.size() / 2], examined[examined.size() / 2]};
  row.ours = Summarize(ours);
  row.designed = Summarize(designed);
  row.minimal = Summarize(minimal);
  return row;
}

void PrintFigures(FILE* out, const char* name, const Figures& f) {
  std::fprintf(out, "\"%s\": {\"min_ms\": %.3f, \"median_ms\": %.3f, \"runs\": %d}", name, f.min_ms,
               f.median_ms, f.runs);
}

}  // namespace
}  // namespace corvane_bench

int main(int argc, char** argv) {
  using namespace corvane_bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_bench OUT.json [--quick]\n");
    return 2;
  }
  const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
  if (GetDriveTypeA("M:\\") != DRIVE_FIXED) {
    std::fprintf(stderr, "scan_bench: no drive M:\n");
    return 1;
  }
  const UCHAR file_type = FileObjectType();
  if (file_type == 0) {
    std::fprintf(stderr, "scan_bench: the file type number cannot be learnt\n");
    return 1;
  }
  const SnapshotSize session = Measure(TakeSnapshot(), file_type);
  // The first run of a process pays for loading what the run uses.
  size_t ignored = 0;
  TimeOurs(0, &ignored);
  DesignedScan(kDrive, file_type, 0);
  MinimalScan(kDrive, file_type, 0);

  struct Plan {
    unsigned n;
    int runs;
  };
  const std::vector<Plan> plans = quick ? std::vector<Plan>{{0, 2}, {100, 2}}
                                        : std::vector<Plan>{{0, 7}, {100, 7}, {1000, 5}, {5000, 3}};
  std::vector<Row> rows;
  std::printf(
      "Scan of drive M: against handle count (times in ms; N files held by a helper,\n"
      "on top of the session's handles; (a) designed reference, (b) minimal reference)\n\n");
  std::printf("%6s %7s %6s | %9s %9s | %9s %9s | %9s %9s | %9s %9s | %8s %8s | %s\n", "N",
              "entries", "files", "ours min", "ours med", "(a) min", "(a) med", "(b) min",
              "(b) med", "us/entry", "us/file", "ours/(a)", "ours/(b)", "found ours/(a)/(b)");
  for (const Plan& plan : plans) {
    const Row r = MeasureRow(plan.n, plan.runs, file_type);
    rows.push_back(r);
    std::printf(
        "%6u %7zu %6zu | %9.1f %9.1f | %9.1f %9.1f | %9.1f %9.1f | %9.1f %9.1f | %8.3f %8.2f"
        " | %zu/%zu/%zu%s\n",
        r.n, r.size.entries, r.size.examined, r.ours.min_ms, r.ours.median_ms, r.designed.min_ms,
        r.designed.median_ms, r.minimal.min_ms, r.minimal.median_ms,
        1000.0 * r.ours.median_ms / r.size.entries, 1000.0 * r.ours.median_ms / r.size.examined,
        r.ours.median_ms / r.designed.median_ms, r.ours.median_ms / r.minimal.median_ms,
        r.found_ours, r.found_designed, r.found_minimal,
        r.found_ours == r.n && r.found_designed == r.n && r.found_minimal == r.n ? ""
                                                                                 : "  MISMATCH");
    std::fflush(stdout);
  }

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "scan_bench: cannot write %s\n", argv[1]);
    return 1;
  }
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  std::fprintf(out,
               "{\"scan\": {\"processors\": %lu, \"file_type\": %u, \"session\": "
               "{\"entries\": %zu, \"file_handles\": %zu},\n  \"rows\": [\n",
               si.dwNumberOfProcessors, file_type, session.entries, session.examined);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::fprintf(out, "    {\"n\": %u, \"entries\": %zu, \"file_handles\": %zu, ", r.n,
                 r.size.entries, r.size.examined);
    PrintFigures(out, "ours", r.ours);
    std::fprintf(out, ", ");
    PrintFigures(out, "designed", r.designed);
    std::fprintf(out, ", ");
    PrintFigures(out, "minimal", r.minimal);
    std::fprintf(out,
                 ", \"ours_us_per_entry\": %.2f, \"ours_us_per_file_handle\": %.2f, "
                 "\"ours_over_designed\": %.4f, \"ours_over_minimal\": %.3f, "
                 "\"ours_over_designed_min\": %.4f, \"ours_over_minimal_min\": %.3f, "
                 "\"found\": {\"ours\": %zu, \"designed\": %zu, \"minimal\": %zu}}%s\n",
                 1000.0 * r.ours.median_ms / r.size.entries,
                 1000.0 * r.ours.median_ms / r.size.examined,
                 r.ours.median_ms / r.designed.median_ms, r.ours.median_ms / r.minimal.median_ms,
                 r.ours.min_ms / r.designed.min_ms, r.ours.min_ms / r.minimal.min_ms, r.found_ours,
                 r.found_designed, r.found_minimal, i + 1 < rows.size() ? "," : "");
  }
  std::fprintf(out, "  ]}}\n");
  std::fclose(out);
  bool ok = true;
  for (const Row& r : rows) {
    ok = ok && r.found_ours == r.n && r.found_designed == r.n && r.found_minimal == r.n;
  }
  return ok ? 0 : 1;
}
