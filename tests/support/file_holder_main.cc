// file_holder.exe: see tests/support/file_holder.h.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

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
    } else if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
      for (unsigned long n = std::strtoul(argv[++i], nullptr, 10); n > 0; --n) {
        if (CreateEventA(nullptr, TRUE, FALSE, nullptr) == nullptr) return 4;
      }
    } else if (std::strcmp(argv[i], "--exit-after") == 0 && i + 1 < argc) {
      wait = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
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
