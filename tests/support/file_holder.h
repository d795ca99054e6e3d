// A helper process of the tests that holds files open: file_holder.exe,
// built next to every test executable.
//
//   file_holder.exe READY QUIT [--parent PID] [--cd DIR] [--events N] [--exit-after MS]
//                   [--load DLL] [--view FILE] [--section FILE] [--held-view FILE] PATH...
//
// creates N unnamed events (so that the handles opened after them get values
// above 0xFFFF once N passes about 16,400), opens every PATH (creating it
// when missing, sharing read, write and delete; a PATH ending in a backslash
// opens that directory, \\.\X: the volume; long paths are fine; --many N
// PATH opens PATH0 to PATH<N-1>, for more long paths than a command line
// holds), makes DIR its current directory, loads DLL, maps a view of each
// existing, non-empty FILE (--view: its file and section handles closed;
// --section: no view, the section handle kept and the file handle closed;
// --held-view: the file handle kept and the section handle closed), sets the
// event READY and holds everything until the event QUIT is set, process PID
// ends, or MS milliseconds have passed.
#ifndef CORVANE_TESTS_SUPPORT_FILE_HOLDER_H_
#define CORVANE_TESTS_SUPPORT_FILE_HOLDER_H_

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane_test {

// UTF-16 paths (any length, any characters) and current directory.
struct WideHold {
  explicit WideHold(std::vector<std::wstring> held, std::wstring dir = std::wstring())
      : paths(std::move(held)), cd(std::move(dir)) {}
  std::vector<std::wstring> paths;
  std::wstring cd;
};

class FileHolder {
 public:
  // Starts file_holder.exe (or `exe`, a copy of it under another name, next
  // to the test executable, or at a full path when `exe` has a colon) and
  // waits until it holds its files. `paths` may carry the options above.
  explicit FileHolder(const std::vector<std::string>& paths, const std::string& cd = "",
                      const std::string& exe = "file_holder.exe", DWORD exitAfterMs = 0,
                      DWORD events = 0);
  explicit FileHolder(const WideHold& hold);
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  // Lets the process go and waits for it to end.
  ~FileHolder();

  DWORD pid() const { return pid_; }
  bool ready() const { return ready_; }
  HANDLE process() const { return process_; }
  void Stop();

 private:
  void Launch(std::wstring command);

  HANDLE process_ = nullptr;
  HANDLE quit_ = nullptr;
  DWORD pid_ = 0;
  bool ready_ = false;
};

// Copies file_holder.exe to `name` next to the test executable (once).
std::string HolderCopy(const std::string& name);

// Copies the other width's file_holder.exe, from the folder that the
// environment variable CORVANE_OTHER_WIDTH_BIN names, to `name` next to the
// test executable. Returns `name`, or "" when there is no such helper.
std::string OtherWidthHolderCopy(const std::string& name);

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_FILE_HOLDER_H_
