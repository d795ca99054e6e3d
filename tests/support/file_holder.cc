/*
 * Starts helper processes that hold files and controls them through two named events. Both
 * constructors build a command line of the program and its options, and Launch inserts the event
 * names, starts the process and waits for its ready signal. Stop sets the quit event, waits for
 * the process and releases the handles. The copy functions supply the helper under other names,
 * which a FileHolder takes as its exe argument.
 */
#include "tests/support/file_holder.h"

#include <cstdio>
#include <cwchar>

#include "tests/support/corvane_module.h"
#include "tests/support/process_start.h"

namespace corvane_test {

std::string HolderCopy(const std::string& name) {
  const std::string target = BesideExe(name.c_str());
  // FALSE lets the copy replace an existing file of that name.
  CopyFileA(BesideExe("file_holder.exe").c_str(), target.c_str(), FALSE);
  return name;
}

std::string OtherWidthHolderCopy(const std::string& name) {
  char folder[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA("CORVANE_OTHER_WIDTH_BIN", folder, MAX_PATH);
  // Zero means that the variable is unset or empty; MAX_PATH or more means that the folder did not
  // fit in the buffer.
  if (length == 0 || length >= MAX_PATH) return "";
  const std::string source = std::string(folder) + "\\file_holder.exe";
  if (!CopyFileA(source.c_str(), BesideExe(name.c_str()).c_str(), FALSE)) return "";
  return name;
}

namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(size, L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], size);
  // The converted size includes the terminator: "abc" gives 4, and the string is cut back to 3.
  wide.resize(size - 1);
  return wide;
}

}  // namespace

FileHolder::FileHolder(const std::vector<std::string>& paths, const std::string& cd,
                       const std::string& exe, DWORD exitAfterMs, DWORD events) {
  const std::string image = exe.find(':') != std::string::npos ? exe : BesideExe(exe.c_str());
  // The quote and blank after the program mark the place where Launch inserts the event names, so
  // the blank must stay even when no option follows.
  std::wstring command = L"\"" + Widen(image) + L"\" ";
  if (!cd.empty()) command += L" --cd \"" + Widen(cd) + L"\"";
  if (events != 0) command += L" --events " + std::to_wstring(events);
  if (exitAfterMs != 0) command += L" --exit-after " + std::to_wstring(exitAfterMs);
  for (const std::string& path : paths) command += L" \"" + Widen(path) + L"\"";
  Launch(command);
}

FileHolder::FileHolder(const WideHold& hold) {
  std::wstring command = L"\"" + Widen(BesideExe("file_holder.exe")) + L"\" ";
  if (!hold.cd.empty()) command += L" --cd \"" + hold.cd + L"\"";
  for (const std::wstring& path : hold.paths) command += L" \"" + path + L"\"";
  Launch(command);
}

// `command` is the program and the arguments after the events' names.
void FileHolder::Launch(std::wstring command) {
  static LONG counter = 0;
  wchar_t readyName[64], quitName[64];
  // The process id and the counter together keep the names apart, both between test processes
  // running side by side and between holders in one process.
  const LONG n = InterlockedIncrement(&counter);
  swprintf(readyName, 64, L"corvane-holder-ready-%lu-%ld", GetCurrentProcessId(), n);
  swprintf(quitName, 64, L"corvane-holder-quit-%lu-%ld", GetCurrentProcessId(), n);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName);
  quit_ = CreateEventW(nullptr, TRUE, FALSE, quitName);
  // The first quote followed by a blank closes the program, so the names become arguments 1 and 2,
  // ahead of all options.
  const size_t programEnd = command.find(L"\" ") + 2;
  command.insert(programEnd, std::wstring(readyName) + L" " + quitName + L" --parent " +
                                 std::to_wstring(GetCurrentProcessId()));
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (StartProcess(&command[0], FALSE, 0, &si, &pi)) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    HANDLE waits[2] = {ready, process_};
    // Only the ready event gives true. A helper that exits early signals the second handle, and 30
    // seconds without either also leaves ready() false.
    ready_ = WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
  }
  CloseHandle(ready);
}

void FileHolder::Stop() {
  if (quit_ != nullptr) SetEvent(quit_);
  if (process_ != nullptr) {
    // A helper that ignores the quit event for 30 seconds is ended by force, with exit status 1.
    if (WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
    CloseHandle(process_);
    // Clearing the handles makes a second Stop, such as the destructor's after an explicit one, do
    // nothing. process() is null from here on, while pid() keeps its value.
    process_ = nullptr;
  }
  if (quit_ != nullptr) CloseHandle(quit_);
  quit_ = nullptr;
}

FileHolder::~FileHolder() { Stop(); }

}  // namespace corvane_test
