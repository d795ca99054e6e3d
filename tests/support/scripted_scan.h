// A detection run on M: whose findings are scripted end to end, so that the
// process records see exactly the calls a test wants.
//
// The scan's snapshot lists one real file handle of this process once per
// filing, each time labelled with the filing's (fake) process id; opening a
// fake process for the scan gives a handle to this process, so the handle is
// duplicated as usual; the name query of the i-th examined handle answers the
// i-th filing's path. The image-name queries of a fake process answer what the
// test scripted for it, and every call they make is logged per process id.
// Record and node allocations are counted, and the n-th one can be refused.
#ifndef CORVANE_TESTS_SUPPORT_SCRIPTED_SCAN_H_
#define CORVANE_TESTS_SUPPORT_SCRIPTED_SCAN_H_

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "include/corvane.h"
#include "tests/support/detect_run.h"
#include "tests/support/import_patch.h"
#include "tests/support/proc_address_script.h"
#include "tests/support/resource_count.h"
#include "tests/support/scratch_dir.h"

namespace corvane_test {

// What the image queries of one fake process answer. A null path makes that
// query fail.
struct ImageAnswers {
  const char* module = nullptr;  // GetModuleFileNameExA
  const char* full = nullptr;    // QueryFullProcessImageNameA
  const char* image = nullptr;   // GetProcessImageFileNameA
  DWORD major = 6;               // GetVersionExA; 0: the call fails
  bool openModule = true;        // OpenProcess(0x410) succeeds
  bool openQuery = true;         // OpenProcess(0x400) succeeds
  bool load = true;              // LoadLibraryA of the kernel library succeeds
  bool lookup = true;            // GetProcAddress finds the full-name query
  bool real = false;             // none of the above: the system answers
};

// An answer of the module-name query alone.
inline ImageAnswers ModuleAnswer(const char* path) {
  ImageAnswers a;
  a.module = path;
  return a;
}

// One file handle that the scan meets: its process and its path ("M:\...",
// in the ANSI code page).
struct Filing {
  DWORD pid;
  std::string path;
};

// A process record as a test expects it.
struct Expected {
  DWORD pid;
  std::string image;
  std::vector<std::string> paths;
};

// A scripted detection run. Tests skip when M: is not mapped.
class ScriptedScan {
 public:
  ScriptedScan();
  ScriptedScan(const ScriptedScan&) = delete;
  ScriptedScan& operator=(const ScriptedScan&) = delete;
  ~ScriptedScan();

  bool ready() const { return file_ != INVALID_HANDLE_VALUE && ownEntry_.processId != 0; }

  void Answer(DWORD pid, const ImageAnswers& answers);
  // Refuses the n-th record or node allocation of the run (1-based).
  void FailAllocation(int n);

  // One run over `filings`; returns its result and keeps its last error.
  BOOL Run(const std::vector<Filing>& filings);

  // The image-name calls made for `pid`, in order.
  std::vector<std::string> Log(DWORD pid) const;
  size_t queried() const;
  int records() const;
  int nodes() const;
  const ResourceLedger& ledger() const { return *ledger_; }

  USED_PROCESS processes = {};
  PATH_NODE folders = {};
  DWORD error = 0;

 private:
  template <typename Fn>
  Fn Patch(const char* dll, const char* function, Fn replacement);

  ScratchDir dir_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HandleEntry ownEntry_ = {};
  std::vector<Filing> filings_;
  std::unique_ptr<ResourceLedger> ledger_;
  std::unique_ptr<ProcAddressScript> script_;
  std::unique_ptr<SnapshotScript> snapshot_;
  std::vector<std::unique_ptr<ImportPatch>> patches_;
};

// The process list as text: "pid name [path | path]; ..." ("(empty)" for
// an empty head).
inline std::string Describe(const USED_PROCESS& head) { return DescribeProcesses(head); }

std::string Describe(const std::vector<Expected>& list);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_SCRIPTED_SCAN_H_
