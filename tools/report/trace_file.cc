/*
 * Creates the trace file and appends lines to it. The first write that fails or falls short sets
 * failed_, and from then on lines are dropped, so the file holds no line after a gap; the wait
 * loop checks the flag after a scan.
 */
#include "tools/report/trace_file.h"

#include <windows.h>

#include <cstring>

#include "tools/report/text_output.h"

namespace corvane_report {

bool TraceFile::Open(const std::string& path, std::string* error) {
  // FILE_SHARE_READ lets another program read the trace while it grows.
  HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot create the trace file " + path + ": " + SystemMessage(GetLastError());
    return false;
  }
  file_.reset(file);
  return true;
}

void TraceFile::Write(const char* line) {
  if (failed_ || !file_) return;
  const std::string text = std::string(line) + "\r\n";
  DWORD written = 0;
  if (!WriteFile(file_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    failed_ = true;
  }
}

}  // namespace corvane_report
