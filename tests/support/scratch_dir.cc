/*
 * Finds out what a drive letter stands for and manages a test folder that lasts as long as its
 * object. The constructor clears away leftovers and creates the folder, and the destructor removes
 * the whole tree. Both go through RemoveTree, which works on wide, long-form paths.
 */
#include "tests/support/scratch_dir.h"

#include <windows.h>

#include <cstdio>

namespace corvane_test {
namespace {

// The prefix lifts the MAX_PATH limit but also switches off path clean-up, so `path` has to be
// absolute and use backslashes.
std::wstring LongForm(const std::wstring& path) { return L"\\\\?\\" + path; }

}  // namespace

void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(LongForm(dir + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      // Following these two entries would recurse into the same folder or climb to its parent.
      if (name == L"." || name == L"..") continue;
      const std::wstring full = dir + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(full);
      } else {
        DeleteFileW(LongForm(full).c_str());
      }
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  // Only an empty folder can be removed, so this comes after the contents are gone and the search
  // handle is closed.
  RemoveDirectoryW(LongForm(dir).c_str());
}

bool DriveMapped(char drive) {
  const char root[] = {drive, ':', '\\', '\0'};
  return GetDriveTypeA(root) == DRIVE_FIXED;
}

std::wstring DriveDevice(wchar_t drive) {
  const wchar_t name[3] = {drive, L':', L'\0'};
  wchar_t device[512] = {};
  if (QueryDosDeviceW(name, device, 512) == 0) return std::wstring();
  return device;
}

ScratchDir::ScratchDir(char drive, const std::string& name) {
  // Gives for example M:\process-scan-1234, so test processes running side by side do not share a
  // folder.
  path_ = std::string(1, drive) + ":\\" + name + "-" + std::to_string(GetCurrentProcessId());
  RemoveTree(Wide());
  if (!CreateDirectoryA(path_.c_str(), nullptr)) {
    // Said where the test's own failures will be read: a test that then
    // finds its files missing says no more than that.
    const DWORD error = GetLastError();
    std::fprintf(stderr, "ScratchDir: %s could not be created (error %lu, attributes 0x%lx)\n",
                 path_.c_str(), static_cast<unsigned long>(error),
                 static_cast<unsigned long>(GetFileAttributesA(path_.c_str())));
  }
}

ScratchDir::~ScratchDir() { RemoveTree(Wide()); }

// The folder's own path is ASCII.
std::wstring ScratchDir::Wide() const { return std::wstring(path_.begin(), path_.end()); }

std::string ScratchDir::At(const std::string& relative) const { return path_ + "\\" + relative; }

std::string ScratchDir::MakeFile(const std::string& relative) const {
  const std::string full = At(relative);
  HANDLE file = CreateFileA(full.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return full;
}

}  // namespace corvane_test
