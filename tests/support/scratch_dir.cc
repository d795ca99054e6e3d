#include "tests/support/scratch_dir.h"

#include <windows.h>

namespace corvane_test {
namespace {

void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      const std::string full = dir + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(full);
      } else {
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  RemoveDirectoryA(dir.c_str());
}

}  // namespace

bool DriveMapped(char drive) {
  const char root[] = {drive, ':', '\\', '\0'};
  return GetDriveTypeA(root) == DRIVE_FIXED;
}

ScratchDir::ScratchDir(char drive, const std::string& name) {
  path_ = std::string(1, drive) + ":\\" + name + "-" + std::to_string(GetCurrentProcessId());
  RemoveTree(path_);
  CreateDirectoryA(path_.c_str(), nullptr);
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

std::string ScratchDir::At(const std::string& relative) const { return path_ + "\\" + relative; }

std::string ScratchDir::MakeFile(const std::string& relative) const {
  const std::string full = At(relative);
  HANDLE file = CreateFileA(full.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return full;
}

}  // namespace corvane_test
