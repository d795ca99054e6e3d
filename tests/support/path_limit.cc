#include "tests/support/path_limit.h"

#include <windows.h>

#include <cstring>

namespace corvane_test {
namespace {

// Linux's PATH_MAX, with the terminating null.
constexpr size_t kUnixPathBytes = 4096;
// A \\?\ path: 32,767 units with the prefix and the terminating null.
constexpr size_t kLongPathUnits = 32767 - 4 - 1;

// Wine's export: the Unix name of a DOS path, on the process heap.
using UnixNameFn = char*(__cdecl*)(LPCWSTR dos);

}  // namespace

size_t LongestPathOn(char drive) {
  const auto unixName = reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return kLongPathUnits;
  const wchar_t root[] = {static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
  char* name = unixName(root);
  if (name == nullptr) return 0;
  // "X:\" is the root's Unix name, which ends in a slash; each further ASCII
  // character is one byte of the Unix path.
  const size_t rootBytes = std::strlen(name);
  HeapFree(GetProcessHeap(), 0, name);
  return rootBytes + 1 >= kUnixPathBytes ? 0 : 3 + (kUnixPathBytes - 1 - rootBytes);
}

}  // namespace corvane_test
