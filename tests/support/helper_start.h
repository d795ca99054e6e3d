// The start-up that the tests' helper programs (file_holder.exe,
// closing_holder.exe) share: the wide arguments, the two events the test
// names first, and opening a file to hold. Header-only: each helper is a
// program of one source file.
#ifndef CORVANE_TESTS_SUPPORT_HELPER_START_H_
#define CORVANE_TESTS_SUPPORT_HELPER_START_H_

#include <windows.h>

#include <string>
#include <vector>

namespace corvane_test {

// The arguments of the wide command line, the program's name first:
// separated by blanks, a quoted argument runs to the next quote (the paths
// the tests give hold none).
inline std::vector<std::wstring> HelperArguments() {
  std::vector<std::wstring> args;
  const wchar_t* p = GetCommandLineW();
  for (;;) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (*p == L'\0') break;
    std::wstring arg;
    bool quoted = false;
    for (; *p != L'\0' && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
      if (*p == L'"') {
        quoted = !quoted;
      } else {
        arg += *p;
      }
    }
    args.push_back(arg);
  }
  return args;
}

// `HELPER READY QUIT ...`: the helper sets the event READY once all it was
// asked for is in place, and ends when QUIT is set. Either is null when it
// cannot be opened; false (and both null) when the arguments lack them.
inline bool OpenHelperEvents(const std::vector<std::wstring>& args, HANDLE* ready, HANDLE* quit) {
  *ready = nullptr;
  *quit = nullptr;
  if (args.size() < 3) return false;
  *ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
  *quit = OpenEventW(SYNCHRONIZE, FALSE, args[2].c_str());
  return true;
}

// Paths past the classic length limit go through the \\?\ form.
inline std::wstring LongForm(const std::wstring& path) {
  if (path.size() < MAX_PATH - 12 || path.compare(0, 2, L"\\\\") == 0) return path;
  return L"\\\\?\\" + path;
}

// Opens the file `path` for reading and writing, created when missing,
// sharing read, write and delete; INVALID_HANDLE_VALUE on failure.
inline HANDLE OpenHeldFile(const std::wstring& path) {
  return CreateFileW(LongForm(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace corvane_test

#endif  // CORVANE_TESTS_SUPPORT_HELPER_START_H_
