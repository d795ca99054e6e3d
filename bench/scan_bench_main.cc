// scan_bench.exe OUT.json [--quick]
//
// Scan cost against handle count: a helper holds N files open on drive M:
// (N = 0, 100, 1,000 and 5,000, on top of the handles of the session), and
// each run times one DetectFileUsed + FreeAllocBuff of Corvane.dll, the
// designed reference scan (a), the minimal one (b), the single-call floor (c)
// and one DetectFileUsedExW + FreeDetectResult (handles only, no folder
// windows) over the same system. Then the same N files held on N: with M:
// scanned (only (b), (c) and Ex: nothing is found), and what the lockers
// without handles add to an Ex run of M: against the memory-walk floor, on
// the session as it is. Prints tables and writes the figures to OUT.json
// under "scan". Ex figures of failed calls are written as null, with the
// error beside them.
//
// scan_bench.exe OUT.json [--quick] --placement: the same rows, but only the
// single-call floor (c) and Ex, and what the lockers add per process; with
// them the floors of the placement: what each request of a handle costs and
// the Ex/(c) that allows (bench/request_costs.h), and the least a walk of an
// idle helper's memory costs (bench/memory_walk.h). For scripts/bench, which
// runs it with the program and the prefix's wineserver pinned to one vCPU
// and to two, and files the figures as each row's "placements".
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/corvane_dll.h"
#include "bench/holder.h"
#include "bench/memory_walk.h"
#include "bench/reference_scan.h"
#include "bench/request_costs.h"
#include "bench/system_snapshot.h"
#include "bench/timing.h"

namespace corvane_bench {
namespace {

constexpr char kDrive = 'M';
// The scan itself: no images, modules, mapped views or folder windows.
constexpr DWORD kExScanFlags = CORVANE_FLAG_HANDLES_ONLY | CORVANE_FLAG_NO_FOLDERS;

struct Row {
  unsigned n;
  SnapshotSize size;
  Figures ours, designed, minimal, singleCall;
  ExSeries ex;
  size_t foundOurs, foundDesigned, foundMinimal, foundSingleCall;
  bool classic;  // ours and (a) measured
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

// `holderDrive`: where the helper holds its N files; the scans are of M:.
// `classic`: whether DetectFileUsed and (a) are timed too.
// `floorOnly`: only (c) and Ex.
Row MeasureRow(unsigned n, int runs, UCHAR fileType, char holderDrive, bool classic,
               bool floorOnly = false) {
  Row row = {};
  row.n = n;
  row.classic = classic;
  std::unique_ptr<Holder> holder;
  if (n > 0) {
    holder.reset(new Holder(std::string(1, holderDrive) + ":\\corvane-bench-scan-" +
                                std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n),
                            n));
    if (!holder->ready()) {
      std::fprintf(stderr, "scan_bench: the helper could not hold %u files on %c:\n", n,
                   holderDrive);
      std::exit(1);
    }
  }
  const DWORD watch = holder ? holder->pid() : 0;
  std::vector<double> ours, designed, minimal, singleCall;
  std::vector<size_t> entries, examined;
  for (int r = 0; r < runs; ++r) {
    const SnapshotSize size = Measure(TakeSnapshot(), fileType);
    entries.push_back(size.entries);
    examined.push_back(size.examined);
    double t0;
    if (classic) {
      ours.push_back(TimeOurs(watch, &row.foundOurs));
      t0 = NowMs();
      row.foundDesigned = DesignedScan(kDrive, fileType, watch).watched;
      designed.push_back(NowMs() - t0);
    }
    if (!floorOnly) {
      t0 = NowMs();
      row.foundMinimal = MinimalScan(kDrive, fileType, watch).watched;
      minimal.push_back(NowMs() - t0);
    }
    t0 = NowMs();
    row.foundSingleCall = SingleCallScan(kDrive, fileType, watch).watched;
    singleCall.push_back(NowMs() - t0);
    row.ex.Add(TimeEx(L"M:\\", kExScanFlags, watch));
  }
  std::sort(entries.begin(), entries.end());
  std::sort(examined.begin(), examined.end());
  row.size = {entries[entries.size() / 2], examined[examined.size() / 2]};
  row.ours = Summarize(ours);
  row.designed = Summarize(designed);
  row.minimal = Summarize(minimal);
  row.singleCall = Summarize(singleCall);
  return row;
}

// What the row's scans should find of the helper's files.
unsigned Expected(const Row& r, bool elsewhere) { return elsewhere ? 0 : r.n; }

bool RowRight(const Row& r, bool elsewhere) {
  const unsigned want = Expected(r, elsewhere);
  return (!r.classic || (r.foundOurs == want && r.foundDesigned == want)) &&
         (r.minimal.runs == 0 || r.foundMinimal == want) && r.foundSingleCall == want &&
         (!r.ex.ok() || r.ex.found() == want);
}

void PrintRow(FILE* out, const Row& r, bool last) {
  std::fprintf(out, "    {\"n\": %u, \"entries\": %zu, \"file_handles\": %zu, ", r.n,
               r.size.entries, r.size.examined);
  if (r.classic) {
    PrintFigures(out, "ours", r.ours);
    std::fprintf(out, ", ");
    PrintFigures(out, "designed", r.designed);
    std::fprintf(out, ", ");
  }
  PrintFigures(out, "minimal", r.minimal);
  std::fprintf(out, ", ");
  PrintFigures(out, "single_call", r.singleCall);
  std::fprintf(out, ", ");
  PrintFigures(out, "ex", r.ex);
  std::fprintf(out, ", ");
  if (r.classic) {
    std::fprintf(out,
                 "\"ours_us_per_entry\": %.2f, \"ours_us_per_file_handle\": %.2f, "
                 "\"ours_over_designed\": %.4f, \"ours_over_minimal\": %.3f, "
                 "\"ours_over_designed_min\": %.4f, \"ours_over_minimal_min\": %.3f, ",
                 1000.0 * r.ours.medianMs / r.size.entries,
                 1000.0 * r.ours.medianMs / r.size.examined, r.ours.medianMs / r.designed.medianMs,
                 r.ours.medianMs / r.minimal.medianMs, r.ours.minMs / r.designed.minMs,
                 r.ours.minMs / r.minimal.minMs);
  }
  PrintRatio(out, "ex_over_single_call", r.ex, r.singleCall);
  std::fprintf(out, ", ");
  PrintRatio(out, "ex_over_minimal", r.ex, r.minimal);
  if (r.ex.ok()) {
    std::fprintf(out,
                 ", \"ex_counts\": {\"handles\": %lu, \"file_handles\": %lu, "
                 "\"timed_out\": %lu, \"unresolved\": %lu}",
                 r.ex.last.handles, r.ex.last.fileHandles, r.ex.last.timedOut,
                 r.ex.last.unresolved);
  }
  std::fprintf(out, ", \"found\": {");
  if (r.classic) {
    std::fprintf(out, "\"ours\": %zu, \"designed\": %zu, ", r.foundOurs, r.foundDesigned);
  }
  std::fprintf(out, "\"minimal\": %zu, \"single_call\": %zu, ", r.foundMinimal, r.foundSingleCall);
  PrintCount(out, "ex", r.ex.found());
  std::fprintf(out, "}}%s\n", last ? "" : ",");
}

// The ex columns of a table line: median, ratios and found, or the error.
std::string ExColumns(const Row& r) {
  char text[96];
  if (r.ex.ok()) {
    std::snprintf(text, sizeof text, "%9.1f %9.1f | %8.3f %8.3f | %lld", r.ex.figures().minMs,
                  r.ex.figures().medianMs, r.ex.figures().medianMs / r.singleCall.medianMs,
                  r.ex.figures().medianMs / r.minimal.medianMs, r.ex.found());
  } else {
    std::snprintf(text, sizeof text, "%-19s | %17s | -",
                  ("failed " + HresultText(r.ex.error)).c_str(), "-");
  }
  return text;
}

struct Lockers {
  ExSeries handlesOnly, full;
  Figures walk, walkWalkable;
  WalkTally tally, tallyWalkable;
};

// An Ex run of M: with and without the lockers (no folder windows either
// way), alternated with the memory-walk floor, of every process and of the
// processes that a library of the bench's width can walk (a 32-bit one
// cannot walk 64-bit processes).
Lockers MeasureLockers(int runs) {
  Lockers l = {};
  std::vector<double> walk, walkWalkable;
  for (int r = 0; r < runs; ++r) {
    l.handlesOnly.Add(TimeEx(L"M:\\", kExScanFlags, 0));
    l.full.Add(TimeEx(L"M:\\", CORVANE_FLAG_NO_FOLDERS, 0));
    double t0 = NowMs();
    l.tally = WalkFloor();
    walk.push_back(NowMs() - t0);
    t0 = NowMs();
    l.tallyWalkable = WalkFloor(true);
    walkWalkable.push_back(NowMs() - t0);
  }
  l.walk = Summarize(walk);
  l.walkWalkable = Summarize(walkWalkable);
  return l;
}

void PrintLockers(FILE* out, const Lockers& l) {
  std::fprintf(out, "  \"lockers\": {");
  if (l.handlesOnly.ok()) {
    std::fprintf(out, "\"ex_handles_only_ms\": %.3f, ", l.handlesOnly.figures().medianMs);
  } else {
    std::fprintf(out, "\"ex_handles_only_ms\": null, \"ex_handles_only_error\": \"%s\", ",
                 HresultText(l.handlesOnly.error).c_str());
  }
  if (l.full.ok()) {
    std::fprintf(out, "\"ex_full_ms\": %.3f, ", l.full.figures().medianMs);
  } else {
    std::fprintf(out, "\"ex_full_ms\": null, \"ex_full_error\": \"%s\", ",
                 HresultText(l.full.error).c_str());
  }
  std::fprintf(out, "\"walk_floor_ms\": %.3f, ", l.walk.medianMs);
  const bool both = l.handlesOnly.ok() && l.full.ok();
  const double added = both ? l.full.figures().medianMs - l.handlesOnly.figures().medianMs : 0.0;
  if (both && l.walk.medianMs > 0) {
    std::fprintf(out, "\"added_over_floor\": %.4f, ", added / l.walk.medianMs);
  } else {
    std::fprintf(out, "\"added_over_floor\": null, ");
  }
  std::fprintf(out, "\"walk_floor_walkable_ms\": %.3f, ", l.walkWalkable.medianMs);
  if (both && l.walkWalkable.medianMs > 0) {
    std::fprintf(out, "\"added_over_walkable_floor\": %.4f, ", added / l.walkWalkable.medianMs);
  } else {
    std::fprintf(out, "\"added_over_walkable_floor\": null, ");
  }
  std::fprintf(out,
               "\"runs\": %d, \"median_of\": \"each figure\", \"ex_flags\": "
               "{\"handles_only\": %lu, \"full\": %lu}, ",
               l.walk.runs, static_cast<unsigned long>(kExScanFlags),
               static_cast<unsigned long>(CORVANE_FLAG_NO_FOLDERS));
  if (l.full.ok()) {
    std::fprintf(out, "\"ex_full_modules_unread\": %lu, ", l.full.last.modulesUnread);
  }
  std::fprintf(out,
               "\"walk\": {\"processes\": %zu, \"opened\": %zu, \"wider\": %zu, "
               "\"regions\": %zu, \"asked\": %zu, \"named\": %zu, "
               "\"walkable_regions\": %zu, \"walkable_asked\": %zu}}",
               l.tally.processes, l.tally.opened, l.tally.wider, l.tally.regions, l.tally.asked,
               l.tally.named, l.tallyWalkable.regions, l.tallyWalkable.asked);
}

// The processes above id 4: those the lockers read.
size_t ProcessCount() {
  std::vector<DWORD> ids(4096);
  DWORD bytes = 0;
  if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return 0;
  size_t n = 0;
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) n += ids[i] > 4 ? 1 : 0;
  return n;
}

struct Plan {
  unsigned n;
  int runs;
};

std::vector<Plan> Plans(bool quick) {
  return quick ? std::vector<Plan>{{0, 2}, {100, 2}}
               : std::vector<Plan>{{0, 7}, {100, 7}, {1000, 5}, {5000, 3}};
}

std::vector<Plan> ElsewherePlans(bool quick) {
  return quick ? std::vector<Plan>{{100, 2}} : std::vector<Plan>{{100, 7}, {1000, 5}, {5000, 3}};
}

void PrintPlacementRow(FILE* out, const Row& r, bool last) {
  std::fprintf(out, "    {\"n\": %u, \"file_handles\": %zu, \"single_call_ms\": %.3f, ", r.n,
               r.size.examined, r.singleCall.medianMs);
  if (r.ex.ok()) {
    std::fprintf(out, "\"ex_ms\": %.3f, ", r.ex.figures().medianMs);
  } else {
    std::fprintf(out, "\"ex_ms\": null, ");
  }
  PrintRatio(out, "ex_over_single_call", r.ex, r.singleCall);
  std::fprintf(out, "}%s\n", last ? "" : ",");
}

// The --placement run: (c) and Ex of every row, the requests of one handle,
// and the lockers' added cost of one more idle process (an Ex run with them
// less one without, with and without a few idle helpers, over the helpers)
// beside the floor of walking those helpers.
int RunPlacement(const char* path, bool quick, UCHAR fileType, bool elsewhere) {
  TimeEx(L"M:\\", kExScanFlags, 0);
  TimeEx(L"M:\\", CORVANE_FLAG_NO_FOLDERS, 0);
  SingleCallScan(kDrive, fileType, 0);
  std::vector<Row> rows, elsewhereRows;
  for (const Plan& plan : Plans(quick)) {
    rows.push_back(MeasureRow(plan.n, plan.runs, fileType, 'M', false, true));
  }
  if (elsewhere) {
    for (const Plan& plan : ElsewherePlans(quick)) {
      elsewhereRows.push_back(MeasureRow(plan.n, plan.runs, fileType, 'N', false, true));
    }
  }
  // The requests of one handle, over the files of a helper of its own.
  RequestCosts costs;
  bool costed = false;
  {
    Holder holder("M:\\corvane-bench-requests-" + std::to_string(GetCurrentProcessId()), 500);
    std::vector<HandleEntry> onDrive, held;
    if (holder.ready()) MinimalScan(kDrive, fileType, holder.pid(), &onDrive);
    for (const HandleEntry& e : onDrive) {
      if (e.processId == holder.pid()) held.push_back(e);
    }
    costed = MeasureRequestCosts(holder.pid(), held, quick ? 3 : 7, &costs);
  }
  // The lockers' cost of one more idle process of the bench's width: what
  // they add to a run with kIdle idle helpers, less what they add without.
  constexpr int kIdle = 4;
  const int runs = quick ? 3 : 9;
  ExSeries handlesOnly[2], full[2];
  size_t processes[2] = {};
  std::vector<AllocationFloor> allocationFloor;  // of each idle helper
  for (int with = 0; with < 2; ++with) {
    std::vector<std::unique_ptr<Holder>> idle;
    for (int i = 0; with == 1 && i < kIdle; ++i) {
      idle.emplace_back(new Holder("N:\\corvane-bench-idle-" +
                                       std::to_string(GetCurrentProcessId()) + "-" +
                                       std::to_string(i),
                                   0));
    }
    processes[with] = ProcessCount();
    for (const auto& helper : idle) {
      AllocationFloor one;
      if (!MeasureAllocationFloor(helper->pid(), quick ? 3 : 7, &one)) continue;
      allocationFloor.push_back(one);
    }
    for (int r = 0; r < runs; ++r) {
      handlesOnly[with].Add(TimeEx(L"M:\\", kExScanFlags, 0));
      full[with].Add(TimeEx(L"M:\\", CORVANE_FLAG_NO_FOLDERS, 0));
    }
  }
  const bool lockers = handlesOnly[0].ok() && full[0].ok() && handlesOnly[1].ok() && full[1].ok() &&
                       processes[1] > processes[0];
  auto added = [&](int with) {
    return full[with].figures().medianMs - handlesOnly[with].figures().medianMs;
  };
  const double perProcess =
      lockers ? (added(1) - added(0)) / static_cast<double>(processes[1] - processes[0]) : 0.0;

  std::printf("%9s %6s %6s | %9s %9s | %8s | %s\n", "", "N", "files", "(c) med", "ex med", "ex/(c)",
              "found (c)/ex");
  for (int set = 0; set < 2; ++set) {
    for (const Row& r : set == 0 ? rows : elsewhereRows) {
      std::printf("%9s %6u %6zu | %9.1f %9.1f | %8.3f | %zu/%lld%s\n",
                  set == 0 ? "on M:" : "elsewhere", r.n, r.size.examined, r.singleCall.medianMs,
                  r.ex.ok() ? r.ex.figures().medianMs : -1.0,
                  r.ex.ok() ? r.ex.figures().medianMs / r.singleCall.medianMs : -1.0,
                  r.foundSingleCall, r.ex.found(), RowRight(r, set == 1) ? "" : "  MISMATCH");
    }
  }
  if (costed) {
    std::printf(
        "requests of one handle (us): duplicate and close %.1f, name %.1f, kind %.1f; two "
        "threads over one: %.2f, %.2f with the kind, %.2f for names;\nEx/(c) floor %.3f in the "
        "scope, %.3f elsewhere; the process list %.2f ms\n",
        costs.dupCloseUs, costs.nameUs, costs.kindUs, costs.dupCloseSpeedup, costs.kindSpeedup,
        costs.nameSpeedup, costs.floor, costs.elsewhereFloor, costs.processListMs);
  }
  if (lockers) {
    if (!allocationFloor.empty()) {
      const AllocationFloor& f = allocationFloor.front();
      std::printf(
          "an idle helper: %zu regions, %zu allocations, %zu gaps, %zu mapped; basic query %.1f "
          "us, name %.1f us: floor %.2f ms per process (region information: 0x%08lx); %zu "
          "queries without it: %.2f ms\n",
          f.regions, f.allocations, f.gaps, f.mapped, f.basicUs, f.nameUs, f.floorMs,
          static_cast<unsigned long>(f.regionInfo), f.provenQueries, f.provenFloorMs);
    }
    std::printf(
        "lockers: they add %.1f ms to Ex with %zu processes, %.1f ms with %zu: %.2f ms per "
        "idle process\n",
        added(0), processes[0], added(1), processes[1], perProcess);
  }

  FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::fprintf(stderr, "scan_bench: cannot write %s\n", path);
    return 1;
  }
  std::fprintf(out, "{\"rows\": [\n");
  for (size_t i = 0; i < rows.size(); ++i) PrintPlacementRow(out, rows[i], i + 1 == rows.size());
  std::fprintf(out, "  ],\n  \"elsewhere_rows\": [\n");
  for (size_t i = 0; i < elsewhereRows.size(); ++i) {
    PrintPlacementRow(out, elsewhereRows[i], i + 1 == elsewhereRows.size());
  }
  std::fprintf(out, "  ],\n  \"request_costs\": ");
  if (costed) {
    std::fprintf(out,
                 "{\"handles\": %zu, \"dup_close_us\": %.2f, \"name_us\": %.2f, "
                 "\"kind_us\": %.2f, \"two_threads_speedup\": {\"dup_close\": %.3f, "
                 "\"dup_kind_close\": %.3f, \"name\": %.3f}, \"ex_over_single_call_floor\": "
                 "%.4f, \"elsewhere_floor\": %.4f, \"process_list_ms\": %.3f},\n",
                 costs.handles, costs.dupCloseUs, costs.nameUs, costs.kindUs, costs.dupCloseSpeedup,
                 costs.kindSpeedup, costs.nameSpeedup, costs.floor, costs.elsewhereFloor,
                 costs.processListMs);
  } else {
    std::fprintf(out, "null,\n");
  }
  std::fprintf(out, "  \"lockers\": {\"processes\": [%zu, %zu], ", processes[0], processes[1]);
  if (!allocationFloor.empty()) {
    double floorMs = 0, provenMs = 0;
    for (const AllocationFloor& f : allocationFloor) {
      floorMs += f.floorMs;
      provenMs += f.provenFloorMs;
    }
    const AllocationFloor& f = allocationFloor.front();
    const double helpers = static_cast<double>(allocationFloor.size());
    std::fprintf(out,
                 "\"floor_per_process_ms\": %.4f, \"proven_floor_per_process_ms\": %.4f, "
                 "\"floor_of\": {\"regions\": %zu, \"allocations\": %zu, \"gaps\": %zu, "
                 "\"mapped\": %zu, \"proven_queries\": %zu, \"basic_query_us\": %.2f, "
                 "\"name_query_us\": %.2f, \"region_information_status\": \"0x%08lx\"}, ",
                 floorMs / helpers, provenMs / helpers, f.regions, f.allocations, f.gaps, f.mapped,
                 f.provenQueries, f.basicUs, f.nameUs, static_cast<unsigned long>(f.regionInfo));
  }
  if (lockers) {
    std::fprintf(out,
                 "\"added_ms\": [%.3f, %.3f], \"added_per_process_ms\": %.4f, \"runs\": %d}}\n",
                 added(0), added(1), perProcess, runs);
  } else {
    std::fprintf(out, "\"added_per_process_ms\": null}}\n");
  }
  std::fclose(out);
  bool ok = lockers;
  for (const Row& r : rows) ok = ok && r.ex.ok() && RowRight(r, false);
  for (const Row& r : elsewhereRows) ok = ok && r.ex.ok() && RowRight(r, true);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace corvane_bench

int main(int argc, char** argv) {
  using namespace corvane_bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_bench OUT.json [--quick] [--placement]\n");
    return 2;
  }
  bool quick = false, placement = false;
  for (int i = 2; i < argc; ++i) {
    quick = quick || std::strcmp(argv[i], "--quick") == 0;
    placement = placement || std::strcmp(argv[i], "--placement") == 0;
  }
  if (GetDriveTypeA("M:\\") != DRIVE_FIXED) {
    std::fprintf(stderr, "scan_bench: no drive M:\n");
    return 1;
  }
  const bool elsewhere = GetDriveTypeA("N:\\") == DRIVE_FIXED;
  const UCHAR fileType = FileObjectType();
  if (fileType == 0) {
    std::fprintf(stderr, "scan_bench: the file type number cannot be learnt\n");
    return 1;
  }
  if (placement) return RunPlacement(argv[1], quick, fileType, elsewhere);
  const SnapshotSize session = Measure(TakeSnapshot(), fileType);
  // The first run of a process pays for loading what the run uses.
  size_t ignored = 0;
  TimeOurs(0, &ignored);
  DesignedScan(kDrive, fileType, 0);
  MinimalScan(kDrive, fileType, 0);
  SingleCallScan(kDrive, fileType, 0);
  TimeEx(L"M:\\", kExScanFlags, 0);
  TimeEx(L"M:\\", CORVANE_FLAG_NO_FOLDERS, 0);
  WalkFloor();

  const std::vector<Plan> plans = Plans(quick);
  const std::vector<Plan> elsewherePlans = elsewhere ? ElsewherePlans(quick) : std::vector<Plan>{};
  std::vector<Row> rows, elsewhereRows;
  std::printf(
      "Scan of drive M: against handle count (times in ms; N files held by a helper,\n"
      "on top of the session's handles; (a) designed reference, (b) minimal reference)\n\n");
  std::printf("%6s %7s %6s | %9s %9s | %9s %9s | %9s %9s | %9s %9s | %8s %8s | %s\n", "N",
              "entries", "files", "ours min", "ours med", "(a) min", "(a) med", "(b) min",
              "(b) med", "us/entry", "us/file", "ours/(a)", "ours/(b)", "found ours/(a)/(b)");
  for (const Plan& plan : plans) {
    const Row r = MeasureRow(plan.n, plan.runs, fileType, 'M', true);
    rows.push_back(r);
    std::printf(
        "%6u %7zu %6zu | %9.1f %9.1f | %9.1f %9.1f | %9.1f %9.1f | %9.1f %9.1f | %8.3f %8.2f"
        " | %zu/%zu/%zu%s\n",
        r.n, r.size.entries, r.size.examined, r.ours.minMs, r.ours.medianMs, r.designed.minMs,
        r.designed.medianMs, r.minimal.minMs, r.minimal.medianMs,
        1000.0 * r.ours.medianMs / r.size.entries, 1000.0 * r.ours.medianMs / r.size.examined,
        r.ours.medianMs / r.designed.medianMs, r.ours.medianMs / r.minimal.medianMs, r.foundOurs,
        r.foundDesigned, r.foundMinimal, RowRight(r, false) ? "" : "  MISMATCH");
    std::fflush(stdout);
  }
  for (const Plan& plan : elsewherePlans) {
    elsewhereRows.push_back(MeasureRow(plan.n, plan.runs, fileType, 'N', false));
  }

  std::printf(
      "\nDetectFileUsedExW (handles only, no folder windows) against (b) and the single-call\n"
      "floor (c); \"elsewhere\": the N files are held on N:, the scan is of M: (ms)\n\n");
  std::printf("%9s %6s %6s | %9s %9s | %9s %9s | %9s %9s | %8s %8s | %s\n", "", "N", "files",
              "(b) min", "(b) med", "(c) min", "(c) med", "ex min", "ex med", "ex/(c)", "ex/(b)",
              "found (b)/(c)/ex");
  for (int set = 0; set < 2; ++set) {
    for (const Row& r : set == 0 ? rows : elsewhereRows) {
      std::printf("%9s %6u %6zu | %9.1f %9.1f | %9.1f %9.1f | %s (%zu/%zu)%s\n",
                  set == 0 ? "on M:" : "elsewhere", r.n, r.size.examined, r.minimal.minMs,
                  r.minimal.medianMs, r.singleCall.minMs, r.singleCall.medianMs,
                  ExColumns(r).c_str(), r.foundMinimal, r.foundSingleCall,
                  RowRight(r, set == 1) ? "" : "  MISMATCH");
    }
  }
  if (!elsewhere) std::printf("(no drive N:: no elsewhere rows)\n");
  std::fflush(stdout);

  const Lockers lockers = MeasureLockers(quick ? 2 : 7);
  auto median = [](const ExSeries& e) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", e.figures().medianMs);
    return e.ok() ? std::string(text) : "failed " + HresultText(e.error);
  };
  std::printf(
      "\nLockers without handles on the session as it is (medians, ms): Ex of M: handles only "
      "%s, full %s;\nmemory-walk floor %.1f (%zu of %zu processes, %zu regions, %zu names asked);"
      "\nthe same without the %zu 64-bit processes a 32-bit library cannot walk %.1f\n",
      median(lockers.handlesOnly).c_str(), median(lockers.full).c_str(), lockers.walk.medianMs,
      lockers.tally.opened, lockers.tally.processes, lockers.tally.regions, lockers.tally.asked,
      lockers.tally.wider, lockers.walkWalkable.medianMs);
  if (lockers.handlesOnly.ok() && lockers.full.ok()) {
    std::printf("added over the floor: %.3f\n",
                (lockers.full.figures().medianMs - lockers.handlesOnly.figures().medianMs) /
                    lockers.walk.medianMs);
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
               "{\"entries\": %zu, \"file_handles\": %zu}, \"ex_flags\": %lu,\n  \"rows\": [\n",
               si.dwNumberOfProcessors, fileType, session.entries, session.examined,
               static_cast<unsigned long>(kExScanFlags));
  for (size_t i = 0; i < rows.size(); ++i) PrintRow(out, rows[i], i + 1 == rows.size());
  std::fprintf(out, "  ],\n  \"elsewhere_rows\": [\n");
  for (size_t i = 0; i < elsewhereRows.size(); ++i) {
    PrintRow(out, elsewhereRows[i], i + 1 == elsewhereRows.size());
  }
  std::fprintf(out, "  ],\n");
  PrintLockers(out, lockers);
  std::fprintf(out, "}}\n");
  std::fclose(out);
  bool ok = true;
  for (const Row& r : rows) ok = ok && RowRight(r, false);
  for (const Row& r : elsewhereRows) ok = ok && RowRight(r, true);
  // A failed Ex call is written as null; it fails the benchmark only once
  // the DLL has the entry point built (anything but E_NOTIMPL).
  std::vector<const ExSeries*> series = {&lockers.handlesOnly, &lockers.full};
  for (const Row& r : rows) series.push_back(&r.ex);
  for (const Row& r : elsewhereRows) series.push_back(&r.ex);
  for (const ExSeries* s : series) {
    if (!s->ok() && s->error != E_NOTIMPL) ok = false;
  }
  return ok ? 0 : 1;
}
