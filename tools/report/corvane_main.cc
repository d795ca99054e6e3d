// corvane.exe: reports what keeps a drive, a folder or a file busy. A host
// of Corvane.dll like any other: it loads the DLL from its own folder at run
// time.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "tools/report/arguments.h"
#include "tools/report/corvane_library.h"
#include "tools/report/debug_listener.h"
#include "tools/report/findings.h"
#include "tools/report/human_report.h"
#include "tools/report/interrupt.h"
#include "tools/report/json_report.h"
#include "tools/report/live_area.h"
#include "tools/report/progress_bar.h"
#include "tools/report/text_output.h"
#include "tools/report/trace_file.h"
#include "tools/report/usage.h"

namespace corvane_report {
namespace {

// The exit statuses (one table, in --help and the README).
constexpr int kFree = 0;        // nothing uses the scope, and the scan was complete
constexpr int kHeld = 1;        // something uses it
constexpr int kError = 2;       // bad arguments, no library, a failed run
constexpr int kIncomplete = 3;  // nothing found, but the scan could not see everything

constexpr DWORD kWaitIntervalMs = 1000;

// The arguments after the program name, in UTF-8, whatever the code page.
std::vector<std::string> CommandArguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(WideToUtf8(argv[i]));
  LocalFree(argv);
  return args;
}

// The Win32 error inside `hr` where there is one, so that the system's
// text is found for it.
DWORD ErrorOf(HRESULT hr) {
  return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
}

std::string ClassicFailure(DWORD last_error, const std::string& drive) {
  if (last_error == ERROR_NOT_ENOUGH_MEMORY) {
    return "Corvane.dll ran out of memory while it scanned " + drive +
           "; the report would be incomplete";
  }
  if (last_error == ERROR_INVALID_PARAMETER) {
    return "Corvane.dll rejected the arguments of DetectFileUsed: this is a bug of corvane.exe, "
           "please report it";
  }
  // The classic call fails the same way when its privileges cannot be
  // enabled and when the system's handle list cannot be read.
  return "DetectFileUsed failed (" + SystemMessageInline(last_error) +
         "): the system's handle list could not be read, or the privileges needed to read "
         "other processes' handles (debug, take ownership, security, audit) could not be "
         "enabled; corvane may need to run elevated (as administrator)";
}

// The scope for the library: separators as backslashes, the drive letter
// upper case.
std::wstring LibraryPath(const Arguments& arguments) {
  std::wstring path = Utf8ToWide(arguments.target);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  const size_t letter = path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0
                            ? 4
                            : 0;
  if (letter < path.size()) path[letter] = static_cast<wchar_t>(arguments.drive);
  return path;
}

// Whether the scope exists; a bare drive needs only its root. On failure
// returns false with `error` set.
bool ScopeExists(const Arguments& arguments, const std::wstring& path, std::string* error) {
  const std::string drive = std::string(1, arguments.drive) + ":";
  const std::wstring root = std::wstring(1, static_cast<wchar_t>(arguments.drive)) + L":\\";
  if (GetDriveTypeW(root.c_str()) == DRIVE_NO_ROOT_DIR) {
    *error = "there is no drive " + drive + " on this system";
    return false;
  }
  if (arguments.bare_drive) return true;
  std::wstring probe = path;
  if (probe.compare(0, 4, L"\\\\?\\") != 0 && probe.size() >= MAX_PATH - 12) {
    // Past MAX_PATH only the \\?\ form reaches the file; it takes a full
    // path without "." or "..".
    std::vector<wchar_t> full(probe.size() + 16);
    const DWORD length = GetFullPathNameW(probe.c_str(), static_cast<DWORD>(full.size()),
                                          full.data(), nullptr);
    if (length != 0 && length < full.size()) probe = L"\\\\?\\" + std::wstring(full.data());
  }
  if (GetFileAttributesW(probe.c_str()) == INVALID_FILE_ATTRIBUTES) {
    *error = arguments.target + ": " + SystemMessage(GetLastError());
    return false;
  }
  return true;
}

enum class ScanEnd { kDone, kInterrupted, kFailed };

struct Scan {
  ScanEnd end = ScanEnd::kFailed;
  Findings findings;
  std::string error;  // kFailed
  bool classic_failed = false;  // a classic run that returned FALSE, with findings
};

BOOL CALLBACK OnProgress(ULONG done, ULONG total, PVOID context) {
  if (Interrupted()) return FALSE;
  static_cast<ProgressBar*>(context)->Update(done, total);
  return TRUE;
}

class Scanner {
 public:
  Scanner(const Arguments& arguments, const CorvaneLibrary& library, TraceFile* trace)
      : arguments_(arguments), library_(library), trace_(trace), path_(LibraryPath(arguments)) {}

  const std::wstring& path() const { return path_; }

  Scan Run(ProgressBar* bar, bool bar_shown) {
    return arguments_.classic ? RunClassic(bar, bar_shown) : RunModern(bar);
  }

 private:
  Scan RunModern(ProgressBar* bar) {
    Scan scan;
    DebugListener listener;
    std::string error;
    if (trace_ != nullptr &&
        !listener.Start(GetCurrentProcessId(), [this](const char* line) { trace_->Write(line); },
                        &error)) {
      scan.error = "cannot trace: " + error;
      return scan;
    }
    CORVANE_OPTIONS options = {};
    options.cbSize = CORVANE_OPTIONS_V1_SIZE;
    options.dwFlags = trace_ != nullptr ? CORVANE_FLAG_TRACE : 0;
    options.pfnProgress = OnProgress;
    options.pvContext = bar;
    ModernResult result(library_.free_result());
    SetInterruptTarget(bar, false);
    const HRESULT hr = library_.detect_ex()(path_.c_str(), &options, &result.result);
    listener.Stop();
    bar->Finish();
    if (Interrupted() || hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      scan.end = ScanEnd::kInterrupted;
      return scan;
    }
    if (FAILED(hr) || result.result == nullptr) {
      scan.error = "cannot scan " + arguments_.target + ": " + SystemMessage(ErrorOf(hr));
      return scan;
    }
    scan.findings = ModernFindings(arguments_.drive, *result.result, GetCurrentProcessId());
    scan.findings.scope = path_;
    scan.end = ScanEnd::kDone;
    return scan;
  }

  Scan RunClassic(ProgressBar* bar, bool bar_shown) {
    Scan scan;
    const std::string drive = std::string(1, arguments_.drive) + ":";
    const std::string root = drive + "\\";
    DebugListener listener;
    const bool tracing = trace_ != nullptr;
    if (tracing || bar_shown) {
      TraceFile* trace = trace_;
      const auto on_line = [trace, bar](const char* line) {
        if (trace != nullptr) trace->Write(line);
        bar->OnLine(line);
      };
      std::string error;
      if (!listener.Start(GetCurrentProcessId(), on_line, &error) && tracing) {
        scan.error = "cannot trace: " + error;
        return scan;
      }
      // Without a trace, the report goes on without the bar.
    }
    ResultLists lists(library_.release());
    SetInterruptTarget(bar, true);
    const BOOL ok = library_.detect()(root.c_str(), &lists.processes, &lists.folders);
    const DWORD last_error = GetLastError();
    SetInterruptTarget(bar, false);
    listener.Stop();
    bar->Finish();
    scan.findings = ClassicFindings(arguments_.drive, ok != FALSE, lists.processes, lists.folders,
                                    GetCurrentProcessId());
    if (!ok) {
      scan.classic_failed = true;
      scan.error = ClassicFailure(last_error, drive);
      return scan;
    }
    scan.end = ScanEnd::kDone;
    return scan;
  }

  const Arguments& arguments_;
  const CorvaneLibrary& library_;
  TraceFile* trace_;
  std::wstring path_;
};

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
std::string ChangeLine(const Findings& findings, ULONGLONG elapsed_ms) {
  std::string line = std::to_string(elapsed_ms / 1000) + " s: " + Summary(findings);
  std::string who;
  for (const ProcessFinding& process : findings.processes) {
    who += (who.empty() ? "" : ", ") +
           (process.image.empty() ? std::string("(unknown)") : WideToUtf8(process.image)) + " " +
           std::to_string(process.pid);
  }
  if (!who.empty()) line += " (" + who + ")";
  return line + "\n";
}

int Finish(int status) {
  AllowInterruptedExit();
  return status;
}

int Run(const std::vector<std::string>& args) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(args, &arguments, &error)) {
    PrintError(error);
    return kError;
  }
  if (arguments.help) return WriteText(STD_OUTPUT_HANDLE, UsageText()) ? kFree : kError;
  if (arguments.version) {
    return WriteText(STD_OUTPUT_HANDLE, "corvane " CORVANE_VERSION_TEXT "\n") ? kFree : kError;
  }
  CorvaneLibrary library;
  if (!library.Load(arguments.classic, &error)) {
    PrintError(error);
    return kError;
  }
  TraceFile trace;
  const bool tracing = !arguments.trace.empty();
  if (tracing && !trace.Open(arguments.trace, &error)) {
    PrintError(error);
    return kError;
  }
  Scanner scanner(arguments, library, tracing ? &trace : nullptr);
  if (!ScopeExists(arguments, scanner.path(), &error)) {
    PrintError(error);
    return kError;
  }
  if (arguments.classic && !arguments.bare_drive) {
    // DetectFileUsed takes only the drive of the path it is given.
    PrintError("--classic reports the whole drive " + std::string(1, arguments.drive) +
               ":, not only " + arguments.target);
  }
  InstallInterruptHandler();

  const bool bar_shown =
      arguments.output != Output::kQuiet &&
      (arguments.bar == BarChoice::kOn ||
       (arguments.bar == BarChoice::kAuto && arguments.output != Output::kJson &&
        IsConsole(GetStdHandle(STD_ERROR_HANDLE))));
  const std::string label =
      arguments.classic ? std::string(1, arguments.drive) + ":" : WideToUtf8(scanner.path());
  ProgressBar bar(label, bar_shown);

  const bool waiting = arguments.wait_seconds > 0;
  const bool for_a_person = arguments.output == Output::kReport;
  const bool live = waiting && for_a_person && IsConsole(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool change_lines = waiting && !live && for_a_person;
  const ULONGLONG start = GetTickCount64();
  const ULONGLONG deadline = start + static_cast<ULONGLONG>(arguments.wait_seconds) * 1000;
  LiveArea area;
  Findings previous;
  bool first = true;
  for (;;) {
    const ULONGLONG began = GetTickCount64();
    Scan scan = scanner.Run(&bar, bar_shown);
    if (scan.end == ScanEnd::kInterrupted) return Finish(kInterruptedStatus);
    if (scan.end == ScanEnd::kFailed) {
      if (scan.classic_failed && arguments.output == Output::kJson) {
        WriteText(STD_OUTPUT_HANDLE, JsonReport(scan.findings));
      }
      PrintError(scan.error);
      return Finish(kError);
    }
    if (tracing && trace.failed()) {
      PrintError("could not write the whole trace to " + arguments.trace);
      return Finish(kError);
    }
    const Findings& findings = scan.findings;
    const int status = StatusOf(findings);
    const ULONGLONG now = GetTickCount64();
    if (!waiting || status != kHeld || now >= deadline) {
      const std::string out = OutputText(arguments.output, findings);
      bool written = true;
      if (live) {
        area.Draw(out);
      } else if (!out.empty()) {
        written = WriteText(STD_OUTPUT_HANDLE, out);
      }
      return Finish(written ? status : kError);
    }
    if (live) {
      area.Draw(HumanReport(findings) + "Waiting for " + label + " to come free: " +
                std::to_string((deadline - now + 999) / 1000) + " s left (Ctrl-C stops).\n");
    } else if (change_lines && (first || !SameHolders(previous, findings))) {
      WriteText(STD_OUTPUT_HANDLE, ChangeLine(findings, now - start));
    }
    previous = std::move(scan.findings);
    first = false;
    const ULONGLONG next = began + kWaitIntervalMs;
    const ULONGLONG until = next < deadline ? next : deadline;
    if (until > now && SleepUnlessInterrupted(static_cast<DWORD>(until - now))) {
      return Finish(kInterruptedStatus);
    }
  }
}

}  // namespace
}  // namespace corvane_report

namespace {

// A wrapper that runs corvane where its end may be cut off from outside (a
// Wine server stopped under it) names a file in CORVANE_STATUS_FILE: the exit
// status written there as the last act tells a finished report from one that
// was killed, whose own status would say nothing.
void WriteStatusFile(int status) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"CORVANE_STATUS_FILE", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = std::to_string(status) + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int main() {
  const int status = corvane_report::Run(corvane_report::CommandArguments());
  WriteStatusFile(status);
  return status;
}
