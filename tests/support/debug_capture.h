// Captures, in order, every debugger line that Corvane.dll writes while the
// capture lives, from any thread, by interposing on its OutputDebugStringA
// and OutputDebugStringW imports. The lines do not reach the system's
// debugger channel meanwhile. One capture at a time.
#ifndef CORVANE_TESTS_SUPPORT_DEBUG_CAPTURE_H_
#define CORVANE_TESTS_SUPPORT_DEBUG_CAPTURE_H_

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/import_patch.h"

namespace corvane_test {

struct DebugLine {
  bool wide;         // written with OutputDebugStringW
  std::string text;  // as written (ANSI) or converted to UTF-8 (wide)
  DWORD thread;      // the writing thread
};

class DebugCapture {
 public:
  DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  ~DebugCapture();

  std::vector<DebugLine> Lines() const;
  // The texts alone, in order.
  std::vector<std::string> Texts() const;
  void Clear();

 private:
  std::unique_ptr<ImportPatch> narrow_;
  std::unique_ptr<ImportPatch> wide_;
};

// Texts joined one per line, for failure messages.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_DEBUG_CAPTURE_H_
