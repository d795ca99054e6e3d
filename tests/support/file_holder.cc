#include "tests/support/file_holder.h"

#include <cstdio>

#include "tests/support/corvane_module.h"

namespace corvane_test {

std::string HolderCopy(const std::string& name) {
  const std::string target = BesideExe(name.c_str());
  CopyFileA(BesideExe("file_holder.exe").c_str(), target.c_str(), FALSE);
  return name;
}

FileHolder::FileHolder(const std::vector<std::string>& paths, const std::string& cd,
                       const std::string& exe, DWORD exit_after_ms, DWORD events) {
  static LONG counter = 0;
  char ready_name[64], quit_name[64];
  const LONG n = InterlockedIncrement(&counter);
  std::snprintf(ready_name, sizeof ready_name, "corvane-holder-ready-%lu-%ld",
                GetCurrentProcessId(), n);
  std::snprintf(quit_name, sizeof quit_name, "corvane-holder-quit-%lu-%ld", GetCurrentProcessId(),
                n);
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, ready_name);
  quit_ = CreateEventA(nullptr, TRUE, FALSE, quit_name);
  std::string command = "\"" + BesideExe(exe.c_str()) + "\" " + ready_name + " " + quit_name +
                        " --parent " + std::to_string(GetCurrentProcessId());
  if (!cd.empty()) command += " --cd \"" + cd + "\"";
  if (events != 0) command += " --events " + std::to_string(events);
  if (exit_after_ms != 0) command += " --exit-after " + std::to_string(exit_after_ms);
  for (const std::string& path : paths) command += " \"" + path + "\"";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    HANDLE waits[2] = {ready, process_};
    ready_ = WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
  }
  CloseHandle(ready);
}

void FileHolder::Stop() {
  if (quit_ != nullptr) SetEvent(quit_);
  if (process_ != nullptr) {
    if (WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
    CloseHandle(process_);
    process_ = nullptr;
  }
  if (quit_ != nullptr) CloseHandle(quit_);
  quit_ = nullptr;
}

FileHolder::~FileHolder() { Stop(); }

}  // namespace corvane_test
