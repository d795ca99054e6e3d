// Cutting the handle snapshot of Corvane.dll's scan down to chosen entries,
// and making its name queries hang: the tests' ProcAddressScript and
// SnapshotScript, with a filter and a name query that can be told to hang.
//
// The snapshot that learns the file type number stays the system's own. One
// cut at a time.
#ifndef CORVANE_BENCH_SCAN_CUT_H_
#define CORVANE_BENCH_SCAN_CUT_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include "bench/system_snapshot.h"

namespace corvane_bench {

class ScanCut {
 public:
  // The scan sees only those entries of the real snapshot that `keep`
  // accepts (called on the thread that runs the scan).
  using Keep = std::function<bool(const HandleEntry&)>;
  ScanCut(HMODULE corvane, Keep keep);
  // Only the entries whose process id and handle value are among `entries`.
  ScanCut(HMODULE corvane, const std::vector<HandleEntry>& entries);
  ScanCut(const ScanCut&) = delete;
  ScanCut& operator=(const ScanCut&) = delete;
  ~ScanCut();

  bool installed() const;
  // While set, every name query of the DLL's workers blocks until its
  // thread is ended.
  void HangNameQueries(bool hang);
  // Scan snapshots served so far.
  int scans() const;

 private:
  struct Scripts;
  HMODULE corvane_;
  std::unique_ptr<Scripts> scripts_;
};

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_SCAN_CUT_H_
