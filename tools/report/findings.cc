#include "tools/report/findings.h"

#include <algorithm>

#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

// The order of a file listing: letter case ignored, punctuation counted
// as such. Returns <0, 0 or >0.
int Order(const std::wstring& a, const std::wstring& b) {
  const int order = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE | SORT_STRINGSORT,
                                   a.c_str(), -1, b.c_str(), -1);
  return order == 0 ? a.compare(b) : order - CSTR_EQUAL;
}

// Paths in listing order; texts that differ only in case by their exact
// order, so that the output does not depend on the order of the lists.
bool PathBefore(const std::wstring& a, const std::wstring& b) {
  const int order = Order(a, b);
  return order != 0 ? order < 0 : a < b;
}

// By image name, unknown names last, then by pid.
bool ProcessBefore(const ProcessFinding& a, const ProcessFinding& b) {
  if (a.image.empty() != b.image.empty()) return b.image.empty();
  const int order = Order(a.image, b.image);
  return order != 0 ? order < 0 : a.pid < b.pid;
}

std::wstring Field(const CHAR* text) {
  return AnsiToWide(std::string(text, strnlen(text, CORVANE_PATH_CHARS)));
}

}  // namespace

size_t Findings::FileCount() const {
  size_t count = 0;
  for (const ProcessFinding& process : processes) count += process.files.size();
  return count;
}

Findings CollectFindings(char drive, bool result, const USED_PROCESS& processes,
                         const PATH_NODE& folders, DWORD skip_pid) {
  Findings findings;
  findings.drive = std::wstring(1, static_cast<wchar_t>(drive)) + L":";
  findings.result = result;
  if (processes.dwProcessId != 0) {
    for (const USED_PROCESS* p = &processes; p != nullptr; p = p->pNext) {
      if (p->dwProcessId == skip_pid) continue;
      ProcessFinding process;
      process.pid = p->dwProcessId;
      process.image = Field(p->szImageName);
      for (const PATH_NODE* f = p->pFileList; f != nullptr; f = f->pNext) {
        process.files.push_back(Field(f->szPath));
      }
      std::sort(process.files.begin(), process.files.end(), PathBefore);
      findings.processes.push_back(std::move(process));
    }
  }
  std::sort(findings.processes.begin(), findings.processes.end(), ProcessBefore);
  // The list ends with an empty node.
  for (const PATH_NODE* f = &folders; f != nullptr && f->szPath[0] != '\0'; f = f->pNext) {
    findings.folders.push_back(Field(f->szPath));
  }
  std::sort(findings.folders.begin(), findings.folders.end(), PathBefore);
  return findings;
}

}  // namespace corvane_report
