// corvane.exe as a child process of a test, its output captured.
#ifndef CORVANE_TESTS_TOOLS_TOOL_RUN_H_
#define CORVANE_TESTS_TOOLS_TOOL_RUN_H_

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane_test {

struct ToolRun {
  DWORD status = 0xffffffff;  // the exit status; 0xffffffff when it did not start
  std::string out;            // standard output, as written
  std::string err;            // standard error, as written
};

// A running child whose standard output and error are read into a ToolRun
// while it runs; once it has ended, what its pipes hold is read and nothing
// more is waited for (others that inherited the pipes may hold them open).
class ToolProcess {
 public:
  // Starts `exe` with `args` (UTF-8, quoted so that the child sees exactly
  // them) and CreateProcess flags `flags`.
  ToolProcess(const std::string& exe, const std::vector<std::string>& args, DWORD flags = 0);
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  // Ends a child that is still running.
  ~ToolProcess();

  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }
  // Waits for the child, at most `timeoutMs`, and returns what it wrote
  // and its status (0xffffffff, and the child ended, when it ran longer).
  ToolRun Finish(DWORD timeoutMs = 60000);

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE out_ = nullptr;
  HANDLE err_ = nullptr;
  ToolRun run_;
  std::thread outReader_;
  std::thread errReader_;
};

// Runs `exe` with `args` and waits for it, at most a minute.
ToolRun RunExe(const std::string& exe, const std::vector<std::string>& args);

// Runs corvane.exe from the folder of the test executable.
ToolRun RunTool(const std::vector<std::string>& args);

// All that `file` holds from its current position on.
std::string ReadAll(HANDLE file);

// `text` split into lines, without their "\n" or "\r\n".
std::vector<std::string> Lines(const std::string& text);

// The lines of the file at `path`; none when it cannot be read.
std::vector<std::string> FileLines(const std::string& path);

// corvane.exe next to the stand-in bin/fake/Corvane.dll, whose answers
// CORVANE_FAKE_MODE (and the other CORVANE_FAKE_ variables) choose and whose
// calls CORVANE_FAKE_LOG records (see fake_corvane_dll.cc).
class StandIn {
 public:
  StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  // Clears the variables it set and removes the log.
  ~StandIn();

  const std::string& exe() const { return exe_; }
  // Sets the mode (and `extra` NAME=VALUE variables) for the runs that
  // follow and empties the log.
  void Script(const char* mode, const std::vector<std::string>& extra = {});
  ToolRun Run(const char* mode, const std::vector<std::string>& args,
              const std::vector<std::string>& extra = {});
  // The calls that the stand-in logged.
  std::vector<std::string> Calls() const { return FileLines(log_); }

 private:
  std::string exe_;
  std::string log_;
  std::vector<std::string> set_;  // variables to clear
};

// The pieces of standard error between carriage returns: each drawing of
// the progress bar, the last one what stays on the line.
std::vector<std::string> BarDrawings(const std::string& err);

// `lines` as one text for a failure message.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_TOOLS_TOOL_RUN_H_
