// report_bench.exe OUT.json [--quick]
//
// What corvane.exe's progress bar costs: the report of drive M: while a
// helper holds 3,000 files there, run with the bar (--progress, drawn to a
// file) and without it (--no-progress), the two alternating. Prints both and
// writes them to OUT.json under "report", with "bar_over_no_bar", the ratio
// of the medians (the goal is at most 1.05), and the ratio of the minima.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/holder.h"
#include "bench/timing.h"

namespace corvane_bench {
namespace {

constexpr unsigned kHeldFiles = 3000;

// Runs corvane.exe with `args`, its output to NUL. Returns its exit status
// (0xffffffff when it did not start) and its time in `ms`.
DWORD RunTool(const std::string& args, double* ms) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  std::string command = "\"" + BesideExe("corvane.exe") + "\" " + args;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = nul;
  si.hStdError = nul;
  PROCESS_INFORMATION pi = {};
  const double t0 = NowMs();
  DWORD status = 0xffffffff;
  if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    *ms = NowMs() - t0;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  return status;
}

void Print(const char* what, const Figures& f) {
  std::printf("  %-40s %9.1f %9.1f  (%d runs)\n", what, f.minMs, f.medianMs, f.runs);
}

std::string Json(const Figures& f) {
  char text[128];
  std::snprintf(text, sizeof text, "{\"min_ms\": %.3f, \"median_ms\": %.3f, \"runs\": %d}", f.minMs,
                f.medianMs, f.runs);
  return text;
}

}  // namespace
}  // namespace corvane_bench

int main(int argc, char** argv) {
  using namespace corvane_bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: report_bench OUT.json [--quick]\n");
    return 2;
  }
  const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
  if (GetDriveTypeA("M:\\") != DRIVE_FIXED) {
    std::fprintf(stderr, "report_bench: no drive M:\n");
    return 1;
  }
  Holder holder("M:\\corvane-bench-report-" + std::to_string(GetCurrentProcessId()), kHeldFiles);
  if (!holder.ready()) {
    std::fprintf(stderr, "report_bench: the helper does not hold its %u files\n", kHeldFiles);
    return 1;
  }
  // Whole processes under Wine vary by tens of percent from run to run; many
  // pairs make the medians steady.
  const int runs = quick ? 5 : 21;
  double ms = 0;
  // The first run pays for loading what runs use.
  const DWORD first = RunTool("M: --no-progress", &ms);
  std::string error;
  std::vector<double> bar, noBar;
  if (first != 1) {
    error = "corvane.exe M: ended with status " + std::to_string(first) + ", not 1";
  } else {
    for (int i = 0; i < runs && error.empty(); ++i) {
      const bool withBarFirst = i % 2 == 0;  // alternate, so that drift falls on both
      for (int half = 0; half < 2; ++half) {
        const bool withBar = (half == 0) == withBarFirst;
        const DWORD status = RunTool(withBar ? "M: --progress" : "M: --no-progress", &ms);
        if (status != 1) {
          error = "corvane.exe M: ended with status " + std::to_string(status) + ", not 1";
          break;
        }
        (withBar ? bar : noBar).push_back(ms);
      }
    }
  }
  std::printf("corvane.exe M: with %u held files (min, median ms)\n", kHeldFiles);
  std::string json = "{\"report\": {\"held_files\": " + std::to_string(kHeldFiles);
  if (!error.empty()) {
    std::printf("  %s\n", error.c_str());
    json += ", \"error\": \"" + error + "\", \"bar_over_no_bar\": null}}\n";
  } else {
    const Figures with = Summarize(bar), without = Summarize(noBar);
    Print("with the bar (--progress)", with);
    Print("without it (--no-progress)", without);
    const double ratio = without.medianMs > 0 ? with.medianMs / without.medianMs : 0;
    const double minRatio = without.minMs > 0 ? with.minMs / without.minMs : 0;
    std::printf("  bar / no bar: %.3f of the medians, %.3f of the minima (goal: at most 1.05)\n",
                ratio, minRatio);
    char tail[96];
    std::snprintf(tail, sizeof tail,
                  ", \"bar_over_no_bar\": %.4f, \"min_bar_over_no_bar\": %.4f}}\n", ratio,
                  minRatio);
    json += ", \"bar\": " + Json(with) + ", \"no_bar\": " + Json(without) + tail;
  }
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "report_bench: cannot write %s\n", argv[1]);
    return 1;
  }
  std::fputs(json.c_str(), out);
  std::fclose(out);
  return error.empty() ? 0 : 1;
}
