// A helper process of the tests that holds files open: file_holder.exe,
// built next to every test executable.
//
//   file_holder.exe READY QUIT [--parent PID] [--cd DIR] [--events N] [--exit-after MS] PATH...
//
// creates N unnamed events (so that the handles opened after them get values
// above 0xFFFF once N passes about 16,400), opens every PATH (creating it when
// missing, sharing read, write and delete), makes DIR its current directory,
// sets the event READY and holds
// everything until the event QUIT is set, process PID ends, or MS
// milliseconds have passed.
#ifndef CORVANE_TESTS_SUPPORT_FILE_HOLDER_H_
#define CORVANE_TESTS_SUPPORT_FILE_HOLDER_H_

#include <windows.h>

#include <string>
#include <vector>

namespace corvane_test {

class FileHolder {
 public:
  // Starts file_holder.exe (or `exe`, a copy of it under another name, next
  // to the test executable) and waits until it holds its files.
  explicit FileHolder(const std::vector<std::string>& paths, const std::string& cd = "",
                      const std::string& exe = "file_holder.exe", DWORD exit_after_ms = 0,
                      DWORD events = 0);
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  // Lets the process go and waits for it to end.
  ~FileHolder();

  DWORD pid() const { return pid_; }
  bool ready() const { return ready_; }
  HANDLE process() const { return process_; }
  void Stop();

 private:
  HANDLE process_ = nullptr;
  HANDLE quit_ = nullptr;
  DWORD pid_ = 0;
  bool ready_ = false;
};

// Copies file_holder.exe to `name` next to the test executable (once).
std::string HolderCopy(const std::string& name);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_FILE_HOLDER_H_
