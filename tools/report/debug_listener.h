// A listener on the system's debugger-output channel: the DBWIN_BUFFER
// shared memory and its events DBWIN_BUFFER_READY and DBWIN_DATA_READY,
// which OutputDebugStringA writes to when a listener has created them.
// It passes on, in the order written, the lines of one process, from all
// of its threads.
#ifndef CORVANE_TOOLS_REPORT_DEBUG_LISTENER_H_
#define CORVANE_TOOLS_REPORT_DEBUG_LISTENER_H_

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

#include "base/unique_resource.h"

namespace corvane_report {

class DebugListener {
 public:
  // Called on the listener's thread with each line (ANSI, without its
  // terminator), one call at a time.
  using LineHandler = std::function<void(const char* line)>;

  DebugListener() = default;
  DebugListener(const DebugListener&) = delete;
  DebugListener& operator=(const DebugListener&) = delete;
  ~DebugListener() { Stop(); }

  // Creates the channel and starts the listener's thread, which hands the
  // lines of process `pid` to `handler`. Returns false, with nothing
  // created, when the channel cannot be created or another listener (a
  // debugger, DebugView, another corvane) already holds it; `error` then
  // says which.
  bool Start(DWORD pid, LineHandler handler, std::string* error);

  // Hands on every line that was written before the call, then ends the
  // thread and closes the channel. Does nothing when not started.
  void Stop();

 private:
  void Run();

  corvane::UniqueHandle bufferReady_;
  corvane::UniqueHandle dataReady_;
  corvane::UniqueHandle mapping_;
  corvane::UniqueHandle stop_;
  void* view_ = nullptr;
  DWORD pid_ = 0;
  LineHandler handler_;
  std::thread thread_;
};

}  // namespace corvane_report

#endif  // CORVANE_TOOLS_REPORT_DEBUG_LISTENER_H_
