// corvane.exe: reports what keeps a drive, a folder or a file busy. A host
// of Corvane.dll like any other: it loads the DLL from its own folder at run
// time.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "tools/report/arguments.h"
#include "tools/report/corvane_library.h"
#include "tools/report/exit_status.h"
#include "tools/report/interrupt.h"
#include "tools/report/progress_bar.h"
#include "tools/report/release_report.h"
#include "tools/report/scanner.h"
#include "tools/report/text_output.h"
#include "tools/report/trace_file.h"
#include "tools/report/usage.h"
#include "tools/report/wait_loop.h"

namespace corvane_report {
namespace {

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
  if (arguments.classic && !arguments.bareDrive) {
    // DetectFileUsed takes only the drive of the path it is given.
    PrintError("--classic reports the whole drive " + std::string(1, arguments.drive) +
               ":, not only " + arguments.target);
  }
  InstallInterruptHandler();

  const bool barShown = arguments.output != Output::kQuiet &&
                        (arguments.bar == BarChoice::kOn ||
                         (arguments.bar == BarChoice::kAuto && arguments.output != Output::kJson &&
                          IsConsole(GetStdHandle(STD_ERROR_HANDLE))));
  const std::string label =
      arguments.classic ? std::string(1, arguments.drive) + ":" : WideToUtf8(scanner.path());
  ProgressBar bar(label, barShown);
  if (arguments.close) {
    const int status = RunRelease(arguments, library, scanner.path(), &bar);
    AllowInterruptedExit();
    return status;
  }

  return ScanAndReport(arguments, &scanner, &bar, barShown, label, tracing ? &trace : nullptr);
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
  HANDLE file =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
