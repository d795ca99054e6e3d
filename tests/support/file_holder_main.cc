// file_holder.exe: see tests/support/file_holder.h.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Opens `path` for reading and maps all of it; null on failure.
HANDLE OpenAndMap(const char* path, HANDLE* file) {
  *file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*file == INVALID_HANDLE_VALUE) return nullptr;
  return CreateFileMappingA(*file, nullptr, PAGE_READONLY, 0, 0, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
  HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
  HANDLE parent = nullptr;
  DWORD wait = INFINITE;
  std::vector<HANDLE> held;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cd") == 0 && i + 1 < argc) {
      SetCurrentDirectoryA(argv[++i]);
    } else if (std::strcmp(argv[i], "--parent") == 0 && i + 1 < argc) {
      parent = OpenProcess(SYNCHRONIZE, FALSE, std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--exit-after") == 0 && i + 1 < argc) {
      wait = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
      if (LoadLibraryA(argv[++i]) == nullptr) return 4;
    } else if ((std::strcmp(argv[i], "--view") == 0 || std::strcmp(argv[i], "--section") == 0 ||
                std::strcmp(argv[i], "--held-view") == 0) &&
               i + 1 < argc) {
      const char* option = argv[i];
      HANDLE file = nullptr;
      HANDLE section = OpenAndMap(argv[++i], &file);
      if (section == nullptr) return 5;
      if (std::strcmp(option, "--section") == 0) {
        held.push_back(section);
      } else {
        if (MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0) == nullptr) return 6;
        CloseHandle(section);
      }
      if (std::strcmp(option, "--held-view") == 0) {
        held.push_back(file);
      } else {
        CloseHandle(file);
      }
    } else {
      HANDLE file = CreateFileA(argv[i], GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
