// The --trace file: every debugger line of the library, one per line, in
// the order written, as the library wrote it (ANSI code page), each ending
// with "\r\n".
#ifndef CORVANE_TOOLS_REPORT_TRACE_FILE_H_
#define CORVANE_TOOLS_REPORT_TRACE_FILE_H_

#include <string>

#include "base/unique_resource.h"

namespace corvane_report {

class TraceFile {
 public:
  // Creates or truncates the file at `path` (UTF-8). False, with `error`
  // set, when it cannot be created.
  bool Open(const std::string& path, std::string* error);
  void Write(const char* line);
  // True when a line could not be written.
  bool failed() const { return failed_; }

 private:
  corvane::UniqueFileHandle file_;
  bool failed_ = false;
};

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_TRACE_FILE_H_
