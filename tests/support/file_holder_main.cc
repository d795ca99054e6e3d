// file_holder.exe: see tests/support/file_holder.h.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "tests/support/helper_start.h"

namespace {

using corvane_test::LongForm;

// PATH as given: a file (created when missing). PATH ending in a backslash:
// that directory. \\.\X: the volume.
HANDLE Open(std::wstring path) {
  // Full sharing lets other processes still read, write, rename or delete what is held.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Tested first, so that a device path is passed on unchanged even if it ends in a backslash.
  if (path.compare(0, 4, L"\\\\.\\") == 0) {
    return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (!path.empty() && path.back() == L'\\') {
    path.pop_back();
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
    return CreateFileW(LongForm(path).c_str(), FILE_LIST_DIRECTORY, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  return corvane_test::OpenHeldFile(path);
}

// Opens FILE for reading and maps all of it; null on failure.
HANDLE OpenAndMap(const std::wstring& path, HANDLE* file) {
  *file = CreateFileW(LongForm(path).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*file == INVALID_HANDLE_VALUE) return nullptr;
  // Sizes of 0 map the file at its current length, so an empty file fails here and gives null. The
  // file handle stays open for the caller.
  return CreateFileMappingW(*file, nullptr, PAGE_READONLY, 0, 0, nullptr);
}

}  // namespace

// Handles the arguments strictly in order, then signals and waits. Each failure returns its own
// status before the ready event is set: 2 for the events, 3 for a PATH, 4 for an unnamed event, 5
// for a mapping, 6 for a view and 7 for a DLL. FileHolder then sees the process end and reports
// that it is not ready.
int main() {
  const std::vector<std::wstring> args = corvane_test::HelperArguments();
  HANDLE ready = nullptr;
  HANDLE quit = nullptr;
  if (!corvane_test::OpenHelperEvents(args, &ready, &quit)) return 2;
  HANDLE parent = nullptr;
  DWORD wait = INFINITE;
  std::vector<HANDLE> held;
  unsigned long many = 0;
  // Arguments 1 and 2 are the event names. An option that comes last, without its value, falls
  // through and is opened as a PATH.
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == L"--cd" && i + 1 < args.size()) {
      SetCurrentDirectoryW(LongForm(args[++i]).c_str());
    } else if (args[i] == L"--parent" && i + 1 < args.size()) {
      parent = OpenProcess(SYNCHRONIZE, FALSE, std::wcstoul(args[++i].c_str(), nullptr, 10));
    } else if (args[i] == L"--events" && i + 1 < args.size()) {
      for (unsigned long n = std::wcstoul(args[++i].c_str(), nullptr, 10); n > 0; --n) {
        // These handles are left open on purpose, since closing them would free their values for
        // reuse. Handle values rise in steps of 4, so about 16,384 of them reach 0x10000.
        if (CreateEventW(nullptr, TRUE, FALSE, nullptr) == nullptr) return 4;
      }
    } else if (args[i] == L"--exit-after" && i + 1 < args.size()) {
      wait = static_cast<DWORD>(std::wcstoul(args[++i].c_str(), nullptr, 10));
    } else if (args[i] == L"--load" && i + 1 < args.size()) {
      if (LoadLibraryW(LongForm(args[++i]).c_str()) == nullptr) return 7;
    } else if ((args[i] == L"--view" || args[i] == L"--section" || args[i] == L"--held-view") &&
               i + 1 < args.size()) {
      // Copied because the next use of i moves on to the file name.
      const std::wstring option = args[i];
      HANDLE file = nullptr;
      HANDLE section = OpenAndMap(args[++i], &file);
      if (section == nullptr) return 5;
      if (option == L"--section") {
        held.push_back(section);
      } else {
        if (MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0) == nullptr) return 6;
        // The mapped view keeps the section and its file in use after both handles are closed.
        CloseHandle(section);
      }
      if (option == L"--held-view") {
        held.push_back(file);
      } else {
        CloseHandle(file);
      }
    } else if (args[i] == L"--many" && i + 1 < args.size()) {
      // Only stores the count for the next PATH: --many 3 C:\t\f opens f0, f1 and f2. It is then
      // reset, so later PATHs open singly.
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
  // Set only after everything is held, since the test goes on as soon as it sees the event.
  if (ready != nullptr) SetEvent(ready);
  // A test that dies leaves no holder behind: it goes with its parent.
  HANDLE waits[2] = {quit, parent};
  if (quit != nullptr && parent != nullptr) {
    WaitForMultipleObjects(2, waits, FALSE, wait);
  } else if (quit != nullptr) {
    WaitForSingleObject(quit, wait);
  } else {
    // Without a quit event the parent is not watched either, so the time is always limited here:
    // 60 seconds unless --exit-after gives another.
    Sleep(wait == INFINITE ? 60000 : wait);
  }
  for (HANDLE file : held) CloseHandle(file);
  return 0;
}
