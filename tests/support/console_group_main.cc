// A helper of the tests that sends Ctrl-Break to a process group of its own
// console:
//
//   console_group.exe GO EXE [ARGS...]
//
// starts EXE ARGS as a new process group on the helper's console (with the
// helper's standard handles), waits until the event GO is set or the
// process ends, sends CTRL_BREAK_EVENT to the group, and exits with the
// process's exit status: 0xfffffffe when it could not be started, 0xfffffffd
// when the event could not be sent. Start it with CREATE_NEW_CONSOLE, so that
// the event reaches no one else.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// `line` past its first token (quoted or not) and the blanks after it.
const wchar_t* SkipToken(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"') ++line;
    if (*line == L'"') ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace

int main() {
  // The program and the event name, then the command to run as given.
  const wchar_t* line = SkipToken(GetCommandLineW());
  const wchar_t* rest = SkipToken(line);
  const std::wstring name(line, rest - line);
  std::wstring eventName = name;
  while (!eventName.empty() && (eventName.back() == L' ' || eventName.back() == L'"')) {
    eventName.pop_back();
  }
  if (!eventName.empty() && eventName[0] == L'"') eventName.erase(0, 1);
  if (eventName.empty() || *rest == L'\0') {
    std::fprintf(stderr, "usage: console_group GO EXE [ARGS...]\n");
    return 2;
  }
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  std::wstring command = rest;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  if (go == nullptr || !CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE,
                                       CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "console_group: cannot start the process (error %lu)\n", GetLastError());
    return static_cast<int>(0xfffffffe);
  }
  CloseHandle(pi.hThread);
  HANDLE waits[] = {go, pi.hProcess};
  if (WaitForMultipleObjects(2, waits, FALSE, 120000) == WAIT_OBJECT_0 &&
      !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId)) {
    std::fprintf(stderr, "console_group: GenerateConsoleCtrlEvent failed (error %lu)\n",
                 GetLastError());
    TerminateProcess(pi.hProcess, 0xfffffffd);
  }
  WaitForSingleObject(pi.hProcess, 120000);
  DWORD status = 0xfffffffd;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}
