// query_bench.exe OUT.json [--quick]
//
// The cost of one path query: Corvane.dll's runs with the scan's snapshot cut
// to no entry, to one file handle, and to one handle whose name query hangs,
// next to the platform pieces of a query timed by the benchmark itself; then
// K hung name queries in one run (K = 1, 10, 50) against K x 200 ms.
// Prints two tables and writes the figures to OUT.json under "query".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/corvane_dll.h"
#include "bench/reference_scan.h"
#include "bench/scan_cut.h"
#include "bench/system_snapshot.h"
#include "bench/timing.h"

namespace corvane_bench {
namespace {

// Each run is timed on its own, with only `body` between the two clock readings, so that the
// minimum and the median can be taken over single runs.
Figures Repeat(int runs, const std::function<void()>& body) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const double t0 = NowMs();
    body();
    samples.push_back(NowMs() - t0);
  }
  return Summarize(samples);
}

// One DetectFileUsed + FreeAllocBuff on drive M:; `found` receives the
// number of files listed under this process.
void RunOurs(size_t* found) {
  USED_PROCESS processes;
  PATH_NODE folders;
  Corvane().DetectFileUsed("M:\\", &processes, &folders);
  *found = FilesOf(processes, GetCurrentProcessId());
  // Comes after the count, which still reads `processes`.
  Corvane().FreeAllocBuff(&processes, &folders);
}

DWORD WINAPI EmptyWorker(LPVOID) { return 0; }
// Does not return by itself: whoever starts it must end it with TerminateThread.
DWORD WINAPI StuckWorker(LPVOID) {
  Sleep(INFINITE);
  return 0;
}

// `text` as a JSON string body.
std::string Escaped(const char* text) {
  // Only quotes and backslashes are escaped, so a label must hold no control characters.
  std::string s;
  for (; *text != '\0'; ++text) {
    if (*text == '"' || *text == '\\') s += '\\';
    s += *text;
  }
  return s;
}

// One row of the first table and of the JSON "lines" array. A derived row carries 0 as its run
// count, and the printed table leaves the count out.
struct Line {
  const char* what;
  Figures f;
  bool derived;  // a difference of medians, not a measurement
};

void PrintLine(const Line& l) {
  if (l.derived) {
    std::printf("  %-62s %9.3f %9.3f\n", l.what, l.f.minMs, l.f.medianMs);
  } else {
    std::printf("  %-62s %9.3f %9.3f  (%d runs)\n", l.what, l.f.minMs, l.f.medianMs, l.f.runs);
  }
}

}  // namespace
}  // namespace corvane_bench

// Measures in three stages: whole runs of the DLL, the platform pieces, then K hung queries in one
// run. The JSON is written only at the end, so an early exit leaves no figures. Returns 2 for a
// missing argument, 1 when something cannot be set up or written or a run lists the wrong number
// of files, and 0 otherwise.
int main(int argc, char** argv) {
  using namespace corvane_bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: query_bench OUT.json [--quick]\n");
    return 2;
  }
  // The switch is recognised only as the second argument, after the output path.
  const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
  if (GetDriveTypeA("M:\\") != DRIVE_FIXED) {
    std::fprintf(stderr, "query_bench: no drive M:\n");
    return 1;
  }
  const std::string dir = "M:\\corvane-bench-query-" + std::to_string(GetCurrentProcessId());
  const std::string path = dir + "\\q.dat";
  CreateDirectoryA(dir.c_str(), nullptr);
  // The file deletes itself once its last handle is closed, duplicates included, which is what
  // lets the folder be removed at the end.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "query_bench: cannot create %s\n", path.c_str());
    return 1;
  }
  // Multiplies the run counts: the alternating pairs are 10 or 40, the hung runs 2 or 8, most
  // platform pieces 25 or 100, and the stuck worker 1 or 4.
  const int scale = quick ? 1 : 4;
  size_t found = 0;
  bool ok = true;
  RunOurs(&found);  // the first run pays for loading what runs use

  // The runs with and without the query alternate, so that the machine's
  // drift falls on both alike.
  std::vector<Line> lines;
  // Declared outside the block because the median of `empty` is also subtracted in the hung-query
  // table and in the JSON.
  Figures empty, one, hung;
  {
    // The snapshot entry of `file` in this process, taken before the cut is installed.
    std::vector<HandleEntry> kept = OwnEntries(TakeSnapshot(), {file});
    // Flipped between runs; the predicate reads it by reference, so one installed cut serves both
    // cases.
    volatile bool withFile = false;
    // Process id and handle value are compared together, since a handle value means something only
    // within its own process.
    ScanCut cut(Corvane().module, [&](const HandleEntry& e) {
      return withFile && !kept.empty() && e.processId == kept[0].processId &&
             e.handle == kept[0].handle;
    });
    // Without an entry for the file the predicate could match nothing, and the runs with the file
    // would measure the same as those without.
    if (!cut.installed() || kept.empty()) {
      std::fprintf(stderr, "query_bench: Corvane.dll's imports cannot be interposed\n");
      return 1;
    }
    std::vector<double> noneMs, oneMs, hungMs;
    for (int i = 0; i < 10 * scale; ++i) {
      withFile = false;
      double t0 = NowMs();
      RunOurs(&found);
      noneMs.push_back(NowMs() - t0);
      // With no entry let through, a run must list no file of this process; one wrong run keeps
      // `ok` false to the end.
      ok = ok && found == 0;
      withFile = true;
      t0 = NowMs();
      RunOurs(&found);
      oneMs.push_back(NowMs() - t0);
      ok = ok && found == 1;
    }
    // `withFile` is still true from the last pass of the loop above, so the hung runs see the same
    // single handle.
    cut.HangNameQueries(true);
    for (int i = 0; i < 2 * scale; ++i) {
      const double t0 = NowMs();
      RunOurs(&found);
      hungMs.push_back(NowMs() - t0);
      // A query that hangs yields no path, so the file must be missing from the list.
      ok = ok && found == 0;
    }
    empty = Summarize(noneMs);
    one = Summarize(oneMs);
    hung = Summarize(hungMs);
  }
  lines.push_back({"run, scan snapshot cut to no entry (fixed cost of a run)", empty, false});
  lines.push_back({"run, scan snapshot cut to one file handle on M:", one, false});
  // The fixed cost is taken off figure by figure: medians of 12.0 ms without and 12.5 ms with the
  // file give 0.5 ms. This is a difference of medians, not a median of differences, and noise can
  // make it negative.
  lines.push_back({"=> one path query in a run (ours; differences of min, median)",
                   {one.minMs - empty.minMs, one.medianMs - empty.medianMs, 0},
                   true});
  lines.push_back({"run, one file handle whose name query hangs", hung, false});
  lines.push_back({"=> one hung query in a run (ours; differences of min, median)",
                   {hung.minMs - empty.minMs, hung.medianMs - empty.medianMs, 0},
                   true});

  const int n = 25 * scale;
  const HANDLE heap = GetProcessHeap();
  WCHAR wide[MAX_PATH];
  char narrow[MAX_PATH];
  DesignedResolve(file, wide, MAX_PATH, false);
  lines.push_back({"bench: thread start + wait, empty worker",
                   Repeat(n,
                          [] {
                            HANDLE t = CreateThread(nullptr, 0, EmptyWorker, nullptr, 0, nullptr);
                            WaitForSingleObject(t, 200);
                            CloseHandle(t);
                          }),
                   false});
  lines.push_back({"bench: the worker's calls on the calling thread",
                   Repeat(n, [&] { DesignedResolve(file, wide, MAX_PATH, false); }), false});
  lines.push_back({"bench: name query alone (ZwQueryInformationFile)",
                   Repeat(n,
                          [&] {
                            // Laid out as the system answers: the length in bytes, then the name.
                            // It is cleared in every run, so the clearing is part of the time.
                            struct {
                              ULONG length;
                              WCHAR name[MAX_PATH];
                            } record = {};
                            // Two pointer-sized words take the place of the I/O status block,
                            // which is a status and an information word.
                            ULONG_PTR io[2] = {};
                            RealQueryInformationFile()(file, io, &record, sizeof record,
                                                       kFileNameInformation);
                          }),
                   false});
  // A designed query asks this of one drive after another until the serial number matches, so its
  // share of the cost grows with the drives listed before the file's own.
  lines.push_back({"bench: GetVolumeInformationW of one drive (M:)",
                   Repeat(n,
                          [] {
                            DWORD serial = 0;
                            GetVolumeInformationW(L"M:\\", nullptr, 0, &serial, nullptr, nullptr,
                                                  nullptr, 0);
                          }),
                   false});
  lines.push_back({"bench: query as designed (worker, wait, conversion)",
                   Repeat(n, [&] { DesignedQuery(heap, file, narrow, false); }), false});
  lines.push_back({"bench: the same with the design's 11 debugger lines of a query",
                   Repeat(n, [&] { DesignedQuery(heap, file, narrow, true); }), false});
  lines.push_back({"bench: ANSI conversion of the path",
                   Repeat(n,
                          [&] {
                            WideCharToMultiByte(CP_ACP, 0, wide, MAX_PATH, narrow, MAX_PATH,
                                                nullptr, nullptr);
                          }),
                   false});
  lines.push_back({"bench: one debugger line (OutputDebugStringA)",
                   Repeat(n, [] { OutputDebugStringA("GetFilePathFromHandleW DEBUG LIND:329"); }),
                   false});
  // Few runs, since each one lasts at least the 200 ms of the wait.
  lines.push_back({"bench: stuck worker, 200 ms wait, TerminateThread, wait",
                   Repeat(scale,
                          [] {
                            HANDLE t = CreateThread(nullptr, 0, StuckWorker, nullptr, 0, nullptr);
                            if (WaitForSingleObject(t, 200) == WAIT_TIMEOUT) {
                              TerminateThread(t, 0);
                              // TerminateThread only asks for the end and returns at once; this
                              // second wait is what makes the thread's real end part of the time.
                              WaitForSingleObject(t, INFINITE);
                            }
                            CloseHandle(t);
                          }),
                   false});

  std::printf("One path query on this platform (ms)\n\n  %-62s %9s %9s\n", "", "min", "median");
  for (const Line& l : lines) PrintLine(l);

  struct Hung {
    int k;
    Figures f;
  };
  std::vector<Hung> hungRows;
  std::printf("\nHung name queries: K handles in one run, each query hanging (ms)\n\n");
  std::printf("  %4s %10s %10s %10s %14s %16s\n", "K", "min", "median", "K x 200", "median/K",
              "over 200 per K");
  for (int k : quick ? std::vector<int>{1, 10} : std::vector<int>{1, 10, 50}) {
    // Duplicates of one file handle are separate entries in the system's handle list, so K copies
    // give K name queries on the same file.
    std::vector<HANDLE> copies;
    for (int i = 0; i < k; ++i) {
      HANDLE copy = nullptr;
      DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      copies.push_back(copy);
    }
    Figures f;
    {
      // The snapshot must come after the copies are made, or their entries would not be in it.
      ScanCut cut(Corvane().module, OwnEntries(TakeSnapshot(), copies));
      cut.HangNameQueries(true);
      // Fewer runs as K grows: 5 for K = 1, 3 for K = 10 and 2 for K = 50, where 50 waits of 200
      // ms one after another already take 10 seconds a run.
      f = Repeat(k >= 50 ? 2 : (k >= 10 ? 3 : 5), [&] { RunOurs(&found); });
      ok = ok && found == 0;
    }
    // Closed only after the cut is gone, since the runs above work on these handles.
    for (HANDLE copy : copies) CloseHandle(copy);
    hungRows.push_back({k, f});
    // With K = 10, a median of 2150 ms and a fixed cost of 50 ms, the last two columns are 2150 /
    // 10 = 215 and (2150 - 50) / 10 - 200 = 10. Only the last column takes off the fixed cost.
    std::printf("  %4d %10.1f %10.1f %10d %14.2f %16.2f\n", k, f.minMs, f.medianMs, k * 200,
                f.medianMs / k, (f.medianMs - empty.medianMs) / k - 200.0);
    // Shows each row as soon as it is known, as the next K may take much longer.
    std::fflush(stdout);
  }
  // Closing the handle deletes the file, and the folder can be removed only once it is empty; keep
  // this order.
  CloseHandle(file);
  RemoveDirectoryA(dir.c_str());

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "query_bench: cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(out, "{\"query\": {\"lines\": [\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    // JSON allows no comma after the last element, hence the test of the index.
    std::fprintf(out,
                 "    {\"what\": \"%s\", \"min_ms\": %.4f, \"median_ms\": %.4f, \"runs\": %d}%s\n",
                 Escaped(l.what).c_str(), l.f.minMs, l.f.medianMs, l.f.runs,
                 i + 1 < lines.size() ? "," : "");
  }
  std::fprintf(out, "  ],\n  \"hung\": [\n");
  for (size_t i = 0; i < hungRows.size(); ++i) {
    const Hung& h = hungRows[i];
    std::fprintf(out,
                 "    {\"k\": %d, \"min_ms\": %.3f, \"median_ms\": %.3f, \"runs\": %d, "
                 "\"bound_ms\": %d, \"median_per_query_ms\": %.3f, "
                 "\"over_bound_per_query_ms\": %.3f}%s\n",
                 h.k, h.f.minMs, h.f.medianMs, h.f.runs, h.k * 200, h.f.medianMs / h.k,
                 (h.f.medianMs - empty.medianMs) / h.k - 200.0, i + 1 < hungRows.size() ? "," : "");
  }
  std::fprintf(out, "  ]}}\n");
  std::fclose(out);
  // The figures are written even when a run listed the wrong files; the exit code alone tells a
  // script not to rely on them.
  if (!ok) std::fprintf(stderr, "query_bench: a run did not list what it should\n");
  return ok ? 0 : 1;
}
