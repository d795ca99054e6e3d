/*
 * Scans repeatedly until the scope is no longer held or the time is up, then prints the last
 * result and turns it into an exit status. Without a wait time the first scan is also the last.
 * Between scans, a console gets a redrawn report with a countdown, and a redirected report gets a
 * line when the holders change; the quiet, JSON and pid outputs stay silent until the end.
 * Interrupts, failed scans and trace errors leave the loop early.
 */
#include "tools/report/wait_loop.h"

#include <windows.h>

#include "tools/report/exit_status.h"
#include "tools/report/findings.h"
#include "tools/report/human_report.h"
#include "tools/report/interrupt.h"
#include "tools/report/json_report.h"
#include "tools/report/live_area.h"
#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

constexpr DWORD kWaitIntervalMs = 1000;

// A holder outweighs gaps in the scan: one process found in an incomplete scan still gives kHeld.
// Completeness matters only when nothing was found.
int StatusOf(const Findings& findings) {
  if (!findings.Empty()) return kHeld;
  return findings.Complete() ? kFree : kIncomplete;
}

// What the run prints on standard output for `findings`.
std::string OutputText(Output output, const Findings& findings) {
  switch (output) {
    case Output::kQuiet:
      return std::string();
    case Output::kJson:
      return JsonReport(findings);
    case Output::kPids: {
      std::string out;
      for (DWORD pid : HoldingPids(findings)) out += std::to_string(pid) + "\n";
      return out;
    }
    case Output::kReport:
      break;
  }
  return HumanReport(findings);
}

// One line for a change seen while waiting, e.g. "5 s: 2 processes use 3
// paths on M:; no folder window shows it (app.exe 12, x.exe 34)".
std::string ChangeLine(const Findings& findings, ULONGLONG elapsedMs) {
  // Whole seconds, rounded down: 5999 ms shows as "5 s".
  std::string line = std::to_string(elapsedMs / 1000) + " s: " + Summary(findings);
  std::string who;
  for (const ProcessFinding& process : findings.processes) {
    who += (who.empty() ? "" : ", ") +
           (process.image.empty() ? std::string("(unknown)") : WideToUtf8(process.image)) + " " +
           std::to_string(process.pid);
  }
  if (!who.empty()) line += " (" + who + ")";
  return line + "\n";
}

// Each return of ScanAndReport passes through here, which keeps its promise to call
// AllowInterruptedExit once the output is done.
int Finish(int status) {
  AllowInterruptedExit();
  return status;
}

}  // namespace

int ScanAndReport(const Arguments& arguments, Scanner* scanner, ProgressBar* bar, bool barShown,
                  const std::string& label, TraceFile* trace) {
  const bool waiting = arguments.waitSeconds > 0;
  const bool forAPerson = arguments.output == Output::kReport;
  const bool live = waiting && forAPerson && IsConsole(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool changeLines = waiting && !live && forAPerson;
  const ULONGLONG start = GetTickCount64();
  // Widened before multiplying, so a long wait does not overflow 32 bits.
  const ULONGLONG deadline = start + static_cast<ULONGLONG>(arguments.waitSeconds) * 1000;
  LiveArea area;
  Findings previous;
  bool first = true;
  for (;;) {
    const ULONGLONG began = GetTickCount64();
    Scan scan = scanner->Run(bar, barShown);
    if (scan.end == ScanEnd::kInterrupted) return Finish(kInterruptedStatus);
    if (scan.end == ScanEnd::kFailed) {
      // Standard output still gets a JSON document in this case, while the error text goes to
      // standard error.
      if (scan.classicFailed && arguments.output == Output::kJson) {
        WriteText(STD_OUTPUT_HANDLE, JsonReport(scan.findings));
      }
      PrintError(scan.error);
      return Finish(kError);
    }
    // Checked before any report is printed: an incomplete trace ends the run with kError even if
    // the scan itself succeeded.
    if (trace != nullptr && trace->failed()) {
      PrintError("could not write the whole trace to " + arguments.trace);
      return Finish(kError);
    }
    const Findings& findings = scan.findings;
    const int status = StatusOf(findings);
    const ULONGLONG now = GetTickCount64();
    // Only kHeld is worth waiting on; an incomplete scan that found nothing ends the wait too.
    if (!waiting || status != kHeld || now >= deadline) {
      const std::string out = OutputText(arguments.output, findings);
      bool written = true;
      if (live) {
        area.Draw(out);
      } else if (!out.empty()) {
        written = WriteText(STD_OUTPUT_HANDLE, out);
      }
      // A result that could not be written in full counts as an error, whatever the scan found.
      return Finish(written ? status : kError);
    }
    // `now` is below `deadline` here, so the unsigned difference cannot wrap. Adding 999 rounds
    // up: 1500 ms left shows as 2 s, and 1 ms as 1 s.
    if (live) {
      area.Draw(HumanReport(findings) + "Waiting for " + label + " to come free: " +
                std::to_string((deadline - now + 999) / 1000) + " s left (Ctrl-C stops).\n");
    } else if (changeLines && (first || !SameHolders(previous, findings))) {
      WriteText(STD_OUTPUT_HANDLE, ChangeLine(findings, now - start));
    }
    // `findings` refers into `scan`, so the move must follow its last use.
    previous = std::move(scan.findings);
    first = false;
    // Counted from the scan's start: after a scan of 300 ms the loop sleeps 700 ms, after one of
    // 1200 ms not at all. Capping at the deadline makes the final scan start then rather than up
    // to a second later.
    const ULONGLONG next = began + kWaitIntervalMs;
    const ULONGLONG until = next < deadline ? next : deadline;
    if (until > now && SleepUnlessInterrupted(static_cast<DWORD>(until - now))) {
      return Finish(kInterruptedStatus);
    }
  }
}

}  // namespace corvane_report
