// Running handle path queries through the scan: the scan's snapshot is
// scripted down to handles of this process, and each query's debugger lines
// are cut out of the run's log.
#ifndef CORVANE_TESTS_SUPPORT_PATH_QUERY_PROBE_H_
#define CORVANE_TESTS_SUPPORT_PATH_QUERY_PROBE_H_

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/debug_capture.h"
#include "tests/support/proc_address_script.h"

namespace corvane_test {

struct QueryScan {
  // Per query, the lines from "Finding: ..." (exclusive) to "Finding Over"
  // (exclusive), with "WaitForSingleObject in" moved before the worker's lines
  // that may precede it, and the wide line as "wide:" + its UTF-8 text.
  std::vector<std::vector<std::string>> queries;
  // The paths filed under this process, in order.
  std::vector<std::string> paths;
  // The paths of the "File Finded: " lines, which the scan formats straight
  // from the query's 260-byte buffer (so a missing terminator shows).
  std::vector<std::string> found;
  // Every line of the run, for failure messages.
  std::string log;
};

// The lines of a query that resolves to `widePath` (UTF-8): all eight
// numbered lines.
std::vector<std::string> ResolvedLines(const std::string& widePath);
// The lines of a query whose worker stops after line `last`, with no path.
std::vector<std::string> FailedLines(int last);

// Owns a ProcAddressScript and a SnapshotScript for the fixture's lifetime, so
// tests can add replacements of their own through script().
class QueryProbe {
 public:
  QueryProbe();
  ProcAddressScript& script() { return script_; }
  // One detection run for `drive` whose scan sees `copies` copies of each of
  // `handles`' entries. `capture` receives the lines (and is cleared first).
  QueryScan Scan(const std::vector<HANDLE>& handles, char drive, DebugCapture* capture,
                 int copies = 1);

 private:
  ProcAddressScript script_;
  std::vector<HandleEntry> entries_;
  std::unique_ptr<SnapshotScript> snapshot_;
};

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_PATH_QUERY_PROBE_H_
