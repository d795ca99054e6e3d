#include "tools/report/findings.h"

#include <algorithm>

#include "tools/report/text_output.h"

namespace corvane_report {
namespace {

// The order of a file listing: case ignored, punctuation counted as such;
// exact order breaks ties so that the output does not depend on the lists'
// order.
bool Before(const std::wstring& a, const std::wstring& b) {
  const int order = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE | SORT_STRINGSORT, a.c_str(),
                                   -1, b.c_str(), -1);
  if (order == CSTR_LESS_THAN) return true;
  if (order == CSTR_GREATER_THAN) return false;
  return a < b;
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
      std::sort(process.files.begin(), process.files.end(), Before);
      findings.processes.push_back(std::move(process));
    }
  }
  std::sort(findings.processes.begin(), findings.processes.end(),
            [](const ProcessFinding& a, const ProcessFinding& b) {
              if (Before(a.image, b.image)) return true;
              if (Before(b.image, a.image)) return false;
              return a.pid < b.pid;
            });
  // The list ends with an empty node.
  for (const PATH_NODE* f = &folders; f != nullptr && f->szPath[0] != '\0'; f = f->pNext) {
    findings.folders.push_back(Field(f->szPath));
  }
  std::sort(findings.folders.begin(), findings.folders.end(), Before);
  return findings;
}

}  // namespace corvane_report
