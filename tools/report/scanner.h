// One scan of the scope that the arguments name, through Corvane.dll:
// DetectFileUsedExW, or DetectFileUsed with --classic. The findings either
// way, the progress bar fed, and the debugger lines traced.
#ifndef CORVANE_TOOLS_REPORT_SCANNER_H_
#define CORVANE_TOOLS_REPORT_SCANNER_H_

#include <string>

#include "tools/report/arguments.h"
#include "tools/report/corvane_library.h"
#include "tools/report/findings.h"
#include "tools/report/progress_bar.h"
#include "tools/report/trace_file.h"

namespace corvane_report {

enum class ScanEnd { kDone, kInterrupted, kFailed };

struct Scan {
  ScanEnd end = ScanEnd::kFailed;
  Findings findings;
  std::string error;           // kFailed: a sentence for the user
  bool classicFailed = false;  // a classic run that returned FALSE, with findings
};

class Scanner {
 public:
  // Keeps references to all three; `trace` may be null (no --trace).
  Scanner(const Arguments& arguments, const CorvaneLibrary& library, TraceFile* trace);

  // The scope as the library is given it: separators as backslashes, the
  // drive letter upper case.
  const std::wstring& path() const { return path_; }

  // One scan. `barShown` tells whether the bar is drawn, for the classic
  // run, which then listens to the debugger lines for its progress.
  Scan Run(ProgressBar* bar, bool barShown);

 private:
  Scan RunModern(ProgressBar* bar);
  Scan RunClassic(ProgressBar* bar, bool barShown);

  const Arguments& arguments_;
  const CorvaneLibrary& library_;
  TraceFile* trace_;
  std::wstring path_;
};

// Whether the scope exists; a bare drive needs only its root. On failure
// returns false with `error` set.
bool ScopeExists(const Arguments& arguments, const std::wstring& path, std::string* error);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_SCANNER_H_
