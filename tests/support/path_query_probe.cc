/*
 * Runs a detection over chosen handles of this process and sorts the captured debugger lines by
 * query. Scan puts the handles' entries into entries_, from which the snapshot edit set up in the
 * constructor answers the DLL during the run. ResolvedLines and FailedLines build the expected
 * lines in the form Scan returns, so a test can compare the two directly.
 */
#include "tests/support/path_query_probe.h"

#include <algorithm>
#include <cstring>

#include "include/corvane.h"
#include "tests/support/corvane_module.h"
#include "tests/support/detect_run.h"

namespace corvane_test {
namespace {

const char kWaitIn[] = "WaitForSingleObject in";

std::string NumberedLine(int n) { return "GetFilePathFromHandleW DEBUG LIND:" + std::to_string(n); }

const int kSteps[] = {329, 336, 344, 353, 361, 367, 372, 377};

std::vector<std::string> WorkerLines(int last) {
  std::vector<std::string> lines;
  for (int step : kSteps) {
    // The steps ascend, so the first one past `last` ends the list: 353 gives 329, 336, 344 and
    // 353.
    if (step > last) break;
    lines.push_back(NumberedLine(step));
  }
  return lines;
}

std::vector<std::string> QueryLines(int last, const std::string& widePath) {
  std::vector<std::string> lines = {kWaitIn};
  for (std::string& line : WorkerLines(last)) lines.push_back(line);
  lines.push_back("WaitForSingleObject out");
  lines.push_back("wide:" + widePath);
  return lines;
}

}  // namespace

std::vector<std::string> ResolvedLines(const std::string& widePath) {
  return QueryLines(377, widePath);
}

std::vector<std::string> FailedLines(int last) { return QueryLines(last, ""); }

// The edit reads entries_ through `this`. Being the last member, snapshot_ is destroyed first,
// while script_ and entries_ still exist.
QueryProbe::QueryProbe() {
  snapshot_.reset(
      new SnapshotScript(&script_, [this](std::vector<HandleEntry>* list) { *list = entries_; }));
}

QueryScan QueryProbe::Scan(const std::vector<HANDLE>& handles, char drive, DebugCapture* capture,
                           int copies) {
  // Read from a real snapshot before the run, so the handles must already be open.
  const std::vector<HandleEntry> own = OwnEntries(handles);
  entries_.clear();
  for (int i = 0; i < copies; ++i) entries_.insert(entries_.end(), own.begin(), own.end());
  capture->Clear();
  const char root[] = {drive, ':', '\\', '\0'};
  QueryScan scan;
  {
    DetectRun run(root);
    if (run.result() != TRUE) scan.log = "run failed\n";
    if (const DetectRun::Process* own = run.Find(GetCurrentProcessId())) scan.paths = own->files;
  }

  std::vector<std::string>* query = nullptr;
  // Lines outside a query go only to the log, except the found paths, which are collected wherever
  // they stand. The lengths 9 and 13 are those of the prefixes compared.
  for (const DebugLine& line : capture->Lines()) {
    scan.log += (line.wide ? "wide:" : "") + line.text + "\n";
    if (line.text.compare(0, 9, "Finding: ") == 0) {
      scan.queries.emplace_back();
      query = &scan.queries.back();
    } else if (line.text.compare(0, 13, "File Finded: ") == 0) {
      scan.found.push_back(line.text.substr(13));
    } else if (line.text == "Finding Over") {
      query = nullptr;
    } else if (query != nullptr) {
      query->push_back((line.wide ? "wide:" : "") + line.text);
    }
  }
  for (std::vector<std::string>& lines : scan.queries) {
    auto in = std::find(lines.begin(), lines.end(), kWaitIn);
    // Moves that one line to the front and keeps the order of the rest: A, B, in, C becomes in, A,
    // B, C.
    if (in != lines.end()) std::rotate(lines.begin(), in, in + 1);
  }
  return scan;
}

}  // namespace corvane_test
