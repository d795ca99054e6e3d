/*
 * Collects debugger output in one process-wide vector. The constructor creates the vector and then
 * installs two import patches, whose replacement functions turn each text into a narrow string and
 * append it through Record. The mutex guards both the vector and the pointer to it, because the
 * writing threads are not the capture's own. Lines and Texts return copies, so a test can examine
 * them while other threads go on writing.
 */
#include "tests/support/debug_capture.h"

#include <mutex>

namespace corvane_test {
namespace {

std::mutex g_linesLock;
std::vector<DebugLine>* g_lines = nullptr;

void Record(bool wide, std::string text) {
  std::lock_guard<std::mutex> hold(g_linesLock);
  // The pointer is null outside a capture, so a call that arrives late is dropped.
  if (g_lines != nullptr) g_lines->push_back({wide, std::move(text), GetCurrentThreadId()});
}

void WINAPI CaptureA(LPCSTR text) { Record(false, text != nullptr ? text : ""); }

void WINAPI CaptureW(LPCWSTR text) {
  std::string utf8;
  if (text != nullptr && *text != L'\0') {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The size counts the terminator: a two-byte character gives 3, and the string keeps 2.
    utf8.resize(size > 0 ? size - 1 : 0);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], size, nullptr, nullptr);
  }
  Record(true, utf8);
}

}  // namespace

DebugCapture::DebugCapture() {
  {
    std::lock_guard<std::mutex> hold(g_linesLock);
    g_lines = new std::vector<DebugLine>();
  }
  narrow_.reset(
      new ImportPatch("kernel32.dll", "OutputDebugStringA", reinterpret_cast<void*>(&CaptureA)));
  wide_.reset(
      new ImportPatch("kernel32.dll", "OutputDebugStringW", reinterpret_cast<void*>(&CaptureW)));
}

DebugCapture::~DebugCapture() {
  // The patches go before the vector. A thread already inside a replacement function then finds
  // either the live vector or null, never a deleted one.
  wide_.reset();
  narrow_.reset();
  std::lock_guard<std::mutex> hold(g_linesLock);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<DebugLine> DebugCapture::Lines() const {
  std::lock_guard<std::mutex> hold(g_linesLock);
  return *g_lines;
}

std::vector<std::string> DebugCapture::Texts() const {
  std::vector<std::string> texts;
  for (const DebugLine& line : Lines()) texts.push_back(line.text);
  return texts;
}

void DebugCapture::Clear() {
  std::lock_guard<std::mutex> hold(g_linesLock);
  g_lines->clear();
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) joined += "  | " + line + "\n";
  return joined;
}

}  // namespace corvane_test
