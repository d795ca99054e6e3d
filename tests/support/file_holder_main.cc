// file_holder.exe: see tests/support/file_holder.h.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

// The arguments of the wide command line: separated by blanks, a quoted
// argument runs to the next quote (the paths given here hold none).
std::vector<std::wstring> Arguments() {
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

// Paths past the classic length limit go through the \\?\ form.
std::wstring Long(const std::wstring& path) {
  if (path.size() < MAX_PATH - 12 || path.compare(0, 2, L"\\\\") == 0) return path;
  return L"\\\\?\\" + path;
}

// PATH as given: a file (created when missing). PATH ending in a backslash:
// that directory. \\.\X: the volume.
HANDLE Open(std::wstring path) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (path.compare(0, 4, L"\\\\.\\") == 0) {
    return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (!path.empty() && path.back() == L'\\') {
    path.pop_back();
    return CreateFileW(Long(path).c_str(), FILE_LIST_DIRECTORY, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  return CreateFileW(Long(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Opens FILE for reading and maps all of it; null on failure.
HANDLE OpenAndMap(const std::wstring& path, HANDLE* file) {
  *file = CreateFileW(Long(path).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*file == INVALID_HANDLE_VALUE) return nullptr;
  return CreateFileMappingW(*file, nullptr, PAGE_READONLY, 0, 0, nullptr);
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = Arguments();
  if (args.size() < 3) return 2;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
  HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, args[2].c_str());
  HANDLE parent = nullptr;
  DWORD wait = INFINITE;
  std::vector<HANDLE> held;
  unsigned long many = 0;
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == L"--cd" && i + 1 < args.size()) {
      SetCurrentDirectoryW(Long(args[++i]).c_str());
    } else if (args[i] == L"--parent" && i + 1 < args.size()) {
      parent = OpenProcess(SYNCHRONIZE, FALSE, std::wcstoul(args[++i].c_str(), nullptr, 10));
    } else if (args[i] == L"--events" && i + 1 < args.size()) {
      for (unsigned long n = std::wcstoul(args[++i].c_str(), nullptr, 10); n > 0; --n) {
        if (CreateEventW(nullptr, TRUE, FALSE, nullptr) == nullptr) return 4;
      }
    } else if (args[i] == L"--exit-after" && i + 1 < args.size()) {
      wait = static_cast<DWORD>(std::wcstoul(args[++i].c_str(), nullptr, 10));
    } else if (args[i] == L"--load" && i + 1 < args.size()) {
      if (LoadLibraryW(Long(args[++i]).c_str()) == nullptr) return 7;
    } else if ((args[i] == L"--view" || args[i] == L"--section" || args[i] == L"--held-view") &&
               i + 1 < args.size()) {
      const std::wstring option = args[i];
      HANDLE file = nullptr;
      HANDLE section = OpenAndMap(args[++i], &file);
      if (section == nullptr) return 5;
      if (option == L"--section") {
        held.push_back(section);
      } else {
        if (MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0) == nullptr) return 6;
        CloseHandle(section);
      }
      if (option == L"--held-view") {
        held.push_back(file);
      } else {
        CloseHandle(file);
      }
    } else if (args[i] == L"--many" && i + 1 < args.size()) {
      many = std::wcstoul(args[++i].c_str(), nullptr, 10);
    } else if (many != 0) {
      for (unsigned long n = 0; n < many; ++n) {
        HANDLE file = Open(args[i] + std::to_wstring(n));
        if (file == INVALID_HANDLE_VALUE) return 3;
        held.push_back(file);
      }
      many = 0;
    } else {
      HANDLE file = Open(args[i]);
      if (file == INVALID_HANDLE_VALUE) return 3;
      held.push_back(file);
    }
  }
  if (ready != nullptr) SetEvent(ready);
  // A test that dies leaves no holder behind: it goes with its parent.
  HANDLE waits[2] = {quit, parent};
  if (quit != nullptr && parent != nullptr) {
    WaitForMultipleObjects(2, waits, FALSE, wait);
  } else if (quit != nullptr) {
    WaitForSingleObject(quit, wait);
  } else {
    Sleep(wait == INFINITE ? 60000 : wait);
  }
  for (HANDLE file : held) CloseHandle(file);
  return 0;
}
