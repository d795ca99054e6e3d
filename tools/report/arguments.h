// The command line of corvane.exe and the drive it names.
#ifndef CORVANE_TOOLS_REPORT_ARGUMENTS_H_
#define CORVANE_TOOLS_REPORT_ARGUMENTS_H_

#include <string>
#include <vector>

namespace corvane_report {

struct Arguments {
  bool help = false;
  bool version = false;  // --version: print the version and stop
  bool json = false;
  bool quiet = false;
  bool progress = false;  // --progress: the bar also when stderr is no console
  std::string trace;   // --trace FILE; empty without it
  char drive = '\0';   // upper-case drive letter of the target
};

// Parses the arguments after the program name: one DRIVE-OR-PATH and the
// options --help (-h, /?), --version, --json, --quiet (-q), --progress, --trace FILE
// (--trace=FILE); "--" ends the options. On failure returns false and sets
// `error` to a sentence for the user; `out` is then incomplete. With --help
// or --version the target may be missing.
bool ParseArguments(const std::vector<std::string>& args, Arguments* out, std::string* error);

// The drive letter that `target` names, upper case: "D", "d:", "D:\photos",
// "\\?\D:\photos". Returns '\0' and sets `error` for anything else (an empty
// text, a UNC path, a relative path, a digit).
char DriveOf(const std::string& target, std::string* error);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_ARGUMENTS_H_
