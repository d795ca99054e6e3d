#include "tools/report/usage.h"

namespace corvane_report {

std::string UsageText() {
  return "Usage: corvane DRIVE-OR-PATH [--json] [--quiet | --progress] [--trace FILE]\n"
         "\n"
         "Shows what keeps a drive busy: every process that holds a file open on\n"
         "the drive, with its files, and every folder window of the desktop shell\n"
         "that shows a folder on it. DRIVE-OR-PATH is a drive letter or any full\n"
         "path on the drive: D, D: and D:\\photos all name drive D.\n"
         "\n"
         "  --json        print one JSON document (UTF-8) for scripts:\n"
         "                {\"drive\", \"result\", \"processes\": [{\"pid\", \"image\",\n"
         "                \"files\"}], \"folders\"}\n"
         "  --quiet, -q   no progress bar\n"
         "  --progress    the progress bar also when standard error is not a console\n"
         "  --trace FILE  write every debugger line of the library to FILE\n"
         "  --help, -h    this text\n"
         "  --version     the version of corvane\n"
         "\n"
         "The progress bar is shown on standard error when it is a console, but\n"
         "never with --json or --quiet. Redirected output is UTF-8. corvane leaves\n"
         "itself out of the report. Reading other processes' handles needs\n"
         "privileges that an elevated (administrator) process has.\n"
         "\n"
         "Exit status:\n"
         "  0  nothing holds the drive\n"
         "  1  a process holds a file on the drive or a folder window shows it\n"
         "  2  error: bad arguments, Corvane.dll missing, the scan could not run\n";
}

}  // namespace corvane_report
