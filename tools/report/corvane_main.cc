// corvane.exe: reports what keeps a drive busy. A host of Corvane.dll like
// any other: it loads the DLL from its own folder at run time.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "tools/report/arguments.h"
#include "tools/report/corvane_library.h"
#include "tools/report/debug_listener.h"
#include "tools/report/findings.h"
#include "tools/report/human_report.h"
#include "tools/report/json_report.h"
#include "tools/report/progress_bar.h"
#include "tools/report/text_output.h"
#include "tools/report/trace_file.h"
#include "tools/report/usage.h"

namespace corvane_report {
namespace {

constexpr int kNothingFound = 0;
constexpr int kFound = 1;
constexpr int kError = 2;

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

std::string FailedRunMessage(DWORD last_error, const std::string& drive) {
  if (last_error == ERROR_NOT_ENOUGH_MEMORY) {
    return "Corvane.dll ran out of memory while it scanned " + drive +
           "; the report would be incomplete";
  }
  if (last_error == ERROR_INVALID_PARAMETER) {
    return "Corvane.dll rejected the arguments of DetectFileUsed: this is a bug of corvane.exe, "
           "please report it";
  }
  return "the privileges needed to read other processes' handles (debug, take ownership, "
         "security, audit) could not be enabled; corvane may need to run elevated (as "
         "administrator)";
}

int Run(const std::vector<std::string>& args) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(args, &arguments, &error)) {
    PrintError(error);
    return kError;
  }
  if (arguments.help) return WriteText(STD_OUTPUT_HANDLE, UsageText()) ? kNothingFound : kError;
  if (arguments.version) {
    return WriteText(STD_OUTPUT_HANDLE, "corvane " CORVANE_VERSION_TEXT "\n") ? kNothingFound
                                                                                : kError;
  }
  const std::string drive = std::string(1, arguments.drive) + ":";
  const std::string root = drive + "\\";
  if (GetDriveTypeA(root.c_str()) == DRIVE_NO_ROOT_DIR) {
    PrintError("there is no drive " + drive + " on this system");
    return kError;
  }

  CorvaneLibrary library;
  if (!library.Load(&error)) {
    PrintError(error);
    return kError;
  }
  TraceFile trace;
  const bool tracing = !arguments.trace.empty();
  if (tracing && !trace.Open(arguments.trace, &error)) {
    PrintError(error);
    return kError;
  }
  ProgressBar bar(drive);
  bool progress = !arguments.json && !arguments.quiet &&
                  (arguments.progress || IsConsole(GetStdHandle(STD_ERROR_HANDLE)));
  DebugListener listener;
  if (tracing || progress) {
    const auto on_line = [&trace, &bar, tracing, progress](const char* line) {
      if (tracing) trace.Write(line);
      if (progress) bar.OnLine(line);
    };
    if (!listener.Start(GetCurrentProcessId(), on_line, &error)) {
      if (tracing) {
        PrintError("cannot trace: " + error);
        return kError;
      }
      progress = false;  // the report goes on without the bar
    }
  }

  ResultLists lists(library.release());
  const BOOL ok = library.detect()(root.c_str(), &lists.processes, &lists.folders);
  const DWORD last_error = GetLastError();
  listener.Stop();
  bar.Finish();

  const Findings findings = CollectFindings(arguments.drive, ok != FALSE, lists.processes,
                                            lists.folders, GetCurrentProcessId());
  bool written = true;
  if (arguments.json) {
    written = WriteText(STD_OUTPUT_HANDLE, JsonReport(findings));
  } else if (ok) {
    written = WriteText(STD_OUTPUT_HANDLE, HumanReport(findings));
  }
  if (!ok) {
    PrintError(FailedRunMessage(last_error, drive));
    return kError;
  }
  if (tracing && trace.failed()) {
    PrintError("could not write the whole trace to " + arguments.trace);
    return kError;
  }
  if (!written) return kError;
  return findings.Empty() ? kNothingFound : kFound;
}

}  // namespace
}  // namespace corvane_report

int main() { return corvane_report::Run(corvane_report::CommandArguments()); }
