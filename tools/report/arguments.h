// The command line of corvane.exe and the scope it names.
#ifndef CORVANE_TOOLS_REPORT_ARGUMENTS_H_
#define CORVANE_TOOLS_REPORT_ARGUMENTS_H_

#include <string>
#include <vector>

namespace corvane_report {

enum class BarChoice { kAuto, kOn, kOff };  // kAuto: when standard error is a console

struct Arguments {
  bool help = false;
  bool version = false;  // --version: print the version and stop
  bool json = false;
  bool quiet = false;    // -q: no standard output and no bar, the status only
  bool pids = false;     // --pids: the holding pids, one per line
  bool classic = false;  // --classic: DetectFileUsed instead of DetectFileUsedExW
  BarChoice bar = BarChoice::kAuto;
  int wait_seconds = -1;  // --wait[=SECONDS]; -1 without it
  std::string trace;      // --trace FILE; empty without it
  std::string target;     // the scope as given, UTF-8
  char drive = '\0';      // upper-case drive letter of the target
  bool bare_drive = false;  // the target is only a drive: D, D:, D:\, \\?\D:\.
};

// Parses the arguments after the program name. Options may stand before or
// after the one DRIVE-OR-PATH; "--" ends them. A repeated option, or two
// that contradict each other (--quiet with --progress, --json or --pids;
// --json with --pids; --progress with --no-progress), is an error naming
// both. On failure returns false and sets `error` to a sentence for the
// user; `out` is then incomplete. With --help or --version the target may
// be missing.
bool ParseArguments(const std::vector<std::string>& args, Arguments* out, std::string* error);

// The drive letter that `target` names, upper case: "D", "d:", "D:\photos",
// "\\?\D:\photos". Returns '\0' and sets `error` for anything else (an empty
// text, a UNC path, a relative or drive-relative path, a digit, "MM:").
// `bare` tells whether the target names the drive alone.
char DriveOf(const std::string& target, bool* bare, std::string* error);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_ARGUMENTS_H_
