// The findings of one run, copied out of the library's lists into the
// order a person looks for things: processes by image name, then by pid;
// each process's files and the folder windows by path.
#ifndef CORVANE_TOOLS_REPORT_FINDINGS_H_
#define CORVANE_TOOLS_REPORT_FINDINGS_H_

#include <windows.h>

#include <string>
#include <vector>

#include "detect/corvane.h"

namespace corvane_report {

struct ProcessFinding {
  DWORD pid = 0;
  std::wstring image;  // empty when the library could not learn it
  std::vector<std::wstring> files;
};

struct Findings {
  std::wstring drive;  // "D:"
  bool result = false; // what DetectFileUsed returned
  std::vector<ProcessFinding> processes;
  std::vector<std::wstring> folders;  // one entry per window

  size_t FileCount() const;
  bool Empty() const { return processes.empty() && folders.empty(); }
};

// Copies the lists hanging from the two heads of a run, converted from the
// ANSI code page, and sorts them. Leaves out process `skip_pid` (the
// reporting process itself, whose own handles go when it ends). Reads the
// lists only; freeing them stays with the caller.
Findings CollectFindings(char drive, bool result, const USED_PROCESS& processes,
                         const PATH_NODE& folders, DWORD skip_pid);

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_FINDINGS_H_
