// corvane.exe as a child process of a test, its output captured.
#ifndef CORVANE_TESTS_TOOLS_TOOL_RUN_H_
#define CORVANE_TESTS_TOOLS_TOOL_RUN_H_

#include <windows.h>

#include <string>
#include <vector>

namespace corvane_test {

struct ToolRun {
  DWORD status = 0xffffffff;  // the exit status; 0xffffffff when it did not start
  std::string out;            // standard output, as written
  std::string err;            // standard error, as written
};

// Runs `exe` with `args` (quoted so that the child sees exactly them) and
// waits for it, at most a minute.
ToolRun RunExe(const std::string& exe, const std::vector<std::string>& args);

// Runs corvane.exe from the folder of the test executable.
ToolRun RunTool(const std::vector<std::string>& args);

// All that `file` holds from its current position on.
std::string ReadAll(HANDLE file);

// `text` split into lines, without their "\n" or "\r\n".
std::vector<std::string> Lines(const std::string& text);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_TOOLS_TOOL_RUN_H_
