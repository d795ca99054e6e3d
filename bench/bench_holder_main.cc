// bench_holder.exe READY QUIT DIR COUNT
//
// Creates the folder DIR and COUNT files in it, holds them all open, sets the
// event READY and waits for the event QUIT; then closes the files and removes
// them and the folder. Exits with 3 when a file cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
  HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
  const std::string dir = argv[3];
  const unsigned long count = std::strtoul(argv[4], nullptr, 10);
  CreateDirectoryA(dir.c_str(), nullptr);
  std::vector<std::string> names;
  std::vector<HANDLE> held;
  int status = 0;
  for (unsigned long i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "\\f%05lu.dat", i);
    names.push_back(dir + name);
    HANDLE file = CreateFileA(names.back().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      status = 3;
      break;
    }
    held.push_back(file);
  }
  if (status == 0 && ready != nullptr) SetEvent(ready);
  if (status == 0 && quit != nullptr) WaitForSingleObject(quit, INFINITE);
  for (HANDLE file : held) CloseHandle(file);
  for (const std::string& name : names) DeleteFileA(name.c_str());
  RemoveDirectoryA(dir.c_str());
  return status;
}
