// ex_hang_bench.exe OUT.json [--quick]
//
// What hung name queries cost DetectFileUsedExW: a helper holds K files on
// M: whose object-name queries hang (scripted at the DLL's import boundary),
// and another holds 200 files whose queries answer, behind them in the same
// run. Each row times Ex runs (handles only, no folder windows) with the
// hang on and, alternated, with it off, and sets the difference against
// min(K, L) x (time-out + 15 ms), where L is the DLL's bound of lost workers
// per process: a hung query's worker is given up, and once L of them still
// run, the run asks nothing more. Up to the bound, the files that answer
// must all be listed and the hung ones counted as timed out; past it, L
// queries time out and every file not reached (the K - L hung ones left and
// the answering ones not yet listed) must count as unresolved, never vanish.
// Between runs the given-up workers are released and waited for, so that
// every run starts with none. A progress callback records the longest wait
// between reports while queries hang (the contract says 100 ms). Prints a
// table and writes the figures to OUT.json under "query"."ex_hung" (null,
// with the error, while the call fails).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/corvane_dll.h"
#include "bench/holder.h"
#include "bench/name_hang.h"
#include "bench/process_resources.h"
#include "bench/timing.h"
#include "survey/worker.h"

namespace corvane_bench {
namespace {

constexpr DWORD kFlags = CORVANE_FLAG_HANDLES_ONLY | CORVANE_FLAG_NO_FOLDERS;
constexpr unsigned kBehind = 200;
constexpr double kSlackMs = 15.0;
constexpr int kLostBound = static_cast<int>(corvane::survey::kMaxLostWorkers);

// Waits up to 10 s for this process to be back to `threads` threads: the
// workers given up in hung queries leave once the queries are released.
bool ThreadsSettle(size_t threads) {
  for (int i = 0; i < 1000; ++i) {
    if (OwnThreadIds().size() <= threads) return true;
    Sleep(10);
  }
  return false;
}

struct Row {
  int k;
  DWORD timeoutMs;  // as passed; 0 is the default of 200 ms
  ExSeries hung, answered;
  size_t foundBehind;
  ULONG timedOut;
  ULONG unresolved;
  bool right;
  double progressMaxGapMs;  // the longest, over the hung runs
  ULONG progressCalls;      // in the last hung run
  bool progressWentBack;

  double timeout() const { return timeoutMs == 0 ? 200.0 : timeoutMs; }
  // Queries that time out: past the bound, the run stops asking.
  int hungExpected() const { return std::min(k, kLostBound); }
  double bound() const { return hungExpected() * (timeout() + kSlackMs); }
  double over() const { return hung.figures().medianMs - answered.figures().medianMs; }
};

}  // namespace
}  // namespace corvane_bench

int main(int argc, char** argv) {
  using namespace corvane_bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: ex_hang_bench OUT.json [--quick]\n");
    return 2;
  }
  const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
  if (GetDriveTypeA("M:\\") != DRIVE_FIXED) {
    std::fprintf(stderr, "ex_hang_bench: no drive M:\n");
    return 1;
  }
  const std::string stem = "corvane-bench-hung-" + std::to_string(GetCurrentProcessId()) + "-";
  NameHang hang(Corvane().module, L"\\" + std::wstring(stem.begin(), stem.end()));
  Holder behind("M:\\corvane-bench-behind-" + std::to_string(GetCurrentProcessId()), kBehind);
  if (!behind.ready()) {
    std::fprintf(stderr, "ex_hang_bench: the helper could not hold its files\n");
    return 1;
  }
  // The first run pays for loading what runs use, and tells whether Ex works.
  const ExRun first = TimeEx(L"M:\\", kFlags, behind.pid());
  const size_t threads = OwnThreadIds().size();
  struct Plan {
    int k;
    DWORD timeoutMs;
    int runs;
  };
  const std::vector<Plan> plans =
      quick ? std::vector<Plan>{{1, 0, 2}, {kLostBound, 0, 1}, {kLostBound + 2, 0, 1}}
            : std::vector<Plan>{{1, 0, 5},
                                {kLostBound, 0, 3},
                                {kLostBound + 2, 0, 3},
                                {50, 0, 2},
                                {kLostBound, 50, 3}};
  std::vector<Row> rows;
  bool ok = true;
  if (first.hr == S_OK) {
    std::printf(
        "DetectFileUsedExW with K hung name queries and %u answered ones behind them (ms)\n\n",
        kBehind);
    std::printf("(at most %d queries time out in a run: the process's bound of lost workers)\n\n",
                kLostBound);
    std::printf("  %4s %8s | %9s %9s | %9s | %9s %9s | %9s %8s %10s | %8s | %s\n", "K", "time-out",
                "hung min", "hung med", "none hung", "over", "bound", "over/hung", "timedout",
                "unresolved", "prog gap", "behind found");
    for (const Plan& plan : plans) {
      Holder held("M:\\" + stem + std::to_string(plan.k), plan.k);
      if (!held.ready()) {
        std::fprintf(stderr, "ex_hang_bench: the helper could not hold %d files\n", plan.k);
        return 1;
      }
      Row row = {};
      row.k = plan.k;
      row.timeoutMs = plan.timeoutMs;
      row.right = true;
      for (int r = 0; r < plan.runs; ++r) {
        hang.Hang(false);
        row.answered.Add(
            TimeEx(L"M:\\", kFlags, behind.pid(), CORVANE_KIND_FILE, plan.timeoutMs, true));
        hang.Hang(true);
        const ExRun run =
            TimeEx(L"M:\\", kFlags, behind.pid(), CORVANE_KIND_FILE, plan.timeoutMs, true);
        hang.Hang(false);
        const bool settled = ThreadsSettle(threads);
        row.hung.Add(run);
        row.foundBehind = run.found;
        row.timedOut = run.timedOut;
        row.unresolved = run.unresolved;
        row.progressMaxGapMs = std::max(row.progressMaxGapMs, run.progressMaxGapMs);
        row.progressCalls = run.progressCalls;
        row.progressWentBack = row.progressWentBack || run.progressWentBack;
        // Past the bound, what the run did not reach is unresolved: the hung
        // files not asked and the answering ones not listed.
        const ULONG left = static_cast<ULONG>(plan.k - row.hungExpected()) +
                           static_cast<ULONG>(kBehind - std::min<size_t>(run.found, kBehind));
        const bool counted = plan.k <= kLostBound ? run.found == kBehind
                                                  : run.found <= kBehind && run.unresolved >= left;
        row.right = row.right && settled && run.hr == S_OK && counted &&
                    run.timedOut == static_cast<ULONG>(row.hungExpected());
        if (!settled) std::fprintf(stderr, "ex_hang_bench: given-up workers did not end\n");
      }
      rows.push_back(row);
      ok = ok && row.right && row.hung.ok() && row.answered.ok();
      if (row.hung.ok() && row.answered.ok()) {
        std::printf(
            "  %4d %8.0f | %9.1f %9.1f | %9.1f | %9.1f %9.0f | %9.1f %8lu %10lu | %8.1f | "
            "%zu/%u%s\n",
            row.k, row.timeout(), row.hung.figures().minMs, row.hung.figures().medianMs,
            row.answered.figures().medianMs, row.over(), row.bound(),
            row.over() / row.hungExpected(), row.timedOut, row.unresolved, row.progressMaxGapMs,
            row.foundBehind, kBehind, row.right ? "" : "  WRONG");
      } else {
        std::printf("  %4d failed %s\n", row.k,
                    HresultText(row.hung.ok() ? row.answered.error : row.hung.error).c_str());
      }
      std::fflush(stdout);
    }
    // A hang is stopped by ending the worker: give a late one time to end.
    Sleep(500);
  } else {
    std::printf("DetectFileUsedExW failed (%s): no hung-query figures\n",
                HresultText(first.hr).c_str());
    ok = first.hr == E_NOTIMPL;
  }

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "ex_hang_bench: cannot write %s\n", argv[1]);
    return 1;
  }
  if (first.hr != S_OK) {
    std::fprintf(out, "{\"query\": {\"ex_hung\": null, \"ex_hung_error\": \"%s\"}}\n",
                 HresultText(first.hr).c_str());
  } else {
    std::fprintf(out,
                 "{\"query\": {\"ex_hung_slack_ms\": %.0f, \"ex_hung_behind\": %u, "
                 "\"ex_hung_lost_bound\": %d, \"ex_hung\": [\n",
                 kSlackMs, kBehind, kLostBound);
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      std::fprintf(out, "    {\"k\": %d, \"timeout_ms\": %.0f, ", r.k, r.timeout());
      PrintFigures(out, "hung", r.hung);
      std::fprintf(out, ", ");
      PrintFigures(out, "none_hung", r.answered);
      if (r.hung.ok() && r.answered.ok()) {
        std::fprintf(out,
                     ", \"over_ms\": %.3f, \"bound_ms\": %.0f, \"over_per_hung_ms\": %.3f, "
                     "\"within_bound\": %s",
                     r.over(), r.bound(), r.over() / r.hungExpected(),
                     r.over() <= r.bound() ? "true" : "false");
      }
      std::fprintf(out,
                   ", \"timed_out\": %lu, \"unresolved\": %lu, \"found_behind\": %zu, "
                   "\"right\": %s, "
                   "\"progress_max_gap_ms\": %.3f, \"progress_calls\": %lu, "
                   "\"progress_went_back\": %s}%s\n",
                   r.timedOut, r.unresolved, r.foundBehind, r.right ? "true" : "false",
                   r.progressMaxGapMs, r.progressCalls, r.progressWentBack ? "true" : "false",
                   i + 1 < rows.size() ? "," : "");
    }
    std::fprintf(out, "  ]}}\n");
  }
  std::fclose(out);
  if (!ok) std::fprintf(stderr, "ex_hang_bench: a run did not list or count what it should\n");
  return ok ? 0 : 1;
}
