// The command line of corvane.exe and the scope it names.
#ifndef CORVANE_TOOLS_REPORT_ARGUMENTS_H_
#define CORVANE_TOOLS_REPORT_ARGUMENTS_H_

#include <string>
#include <vector>

namespace corvane_report {

enum class BarChoice { kAuto, kOn, kOff };  // kAuto: when standard error is a console

// What the run prints on standard output.
enum class Output {
  kReport,  // the table and its summary, for a person
  kJson,    // --json: one JSON document
  kPids,    // --pids: the holding pids, one per line
  kQuiet,   // -q: nothing, and no bar: the exit status only
};

// The parsed command line. The option table (option_table.cc) says which
// option sets which field.
struct Arguments {
  bool help = false;
  bool version = false;  // --version: print the version and stop
  Output output = Output::kReport;
  bool classic = false;    // --classic: DetectFileUsed instead of DetectFileUsedExW
  bool wholeDisk = false;  // --whole-disk: CORVANE_FLAG_WHOLE_DISK
  BarChoice bar = BarChoice::kAuto;
  int waitSeconds = -1;    // --wait[=SECONDS]; -1 without it
  std::string trace;       // --trace FILE; empty without it
  std::string target;      // the scope as given, UTF-8
  char drive = '\0';       // upper-case drive letter of the target; '\0' for a
                           // network path
  bool bareDrive = false;  // the target is only a drive: D, D:, D:\, \\?\D:\.
  bool network = false;    // the target is a network path: \\server\share\dir,
                           // \\?\UNC\server\share\dir
  // Freeing (--close and the options that add steps to it).
  bool close = false;               // --close, or any step below: free the scope
  bool end = false;                 // --end
  bool closeHandles = false;        // --close-handles
  bool stopServices = false;        // --stop-services
  bool remote = false;              // --remote
  bool dryRun = false;              // --dry-run: print the plan, do nothing
  bool yes = false;                 // --yes: no confirmation
  std::vector<unsigned long> pids;  // --pid N, repeatable: only these holders
};

// Parses the arguments after the program name, as the option table says;
// pure (no I/O, no system calls), so that a test links it and calls it with
// any argument list. Options may stand before or after the one
// DRIVE-OR-PATH (or network path, without --classic, which takes a drive);
// "--" ends them. A repeated option, under any of its
// spellings, or two that the table says contradict each other, is an error
// naming both. On failure returns false and sets `error` to a sentence for
// the user (without the "corvane: " prefix); `out` is then incomplete. With
// --help or --version the target may be missing.
bool ParseArguments(const std::vector<std::string>& args, Arguments* out, std::string* error);

// The drive letter that `target` names, upper case: "D", "d:", "D:\photos",
// "\\?\D:\photos". Returns '\0' and sets `error` for anything else (an empty
// text, a UNC path, a relative or drive-relative path, a digit, "MM:").
// `bare` tells whether the target names the drive alone.
char DriveOf(const std::string& target, bool* bare, std::string* error);

// Whether `target` is a network path (two separators, but not the system's
// \\?\ or \\.\ namespaces; or \\?\UNC\...). With a server and a share it
// is a scope; otherwise `error` says what is missing.
bool IsNetworkPath(const std::string& target, std::string* error);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_ARGUMENTS_H_
