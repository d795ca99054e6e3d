/*
 * Finds the image file name of a process in ANSI text by trying up to three queries: the module
 * path, the full image name, then the device-form path. Whichever query succeeds, its path goes
 * through TakeBaseName, so the differing path forms do not matter to the caller.
 */
#include "process/image_name.h"

#include <psapi.h>

#include <cstring>

#include "base/unique_resource.h"

namespace corvane {
namespace {

using QueryFullProcessImageNameAFn = BOOL(WINAPI*)(HANDLE process, DWORD flags, LPSTR name,
                                                   PDWORD size);

// Copies the text after the last backslash of `path` (multibyte text of the
// ANSI code page: a 0x5C trail byte is no backslash) into `imageName`.
BOOL TakeBaseName(const char* path, char* imageName) {
  // Scans forward, since a 0x5C byte can be told from a trail byte only by knowing where its
  // character began.
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    // The p[1] test keeps a lead byte at the very end from carrying the scan past the terminator.
    if (IsDBCSLeadByte(static_cast<BYTE>(*p)) && p[1] != '\0') {
      ++p;
      continue;
    }
    if (*p == '\\') last = p;
  }
  // A path without a backslash fails here, whereas ImageBaseNameW returns it whole.
  if (last == nullptr) return 0;
  std::memcpy(imageName, last + 1, std::strlen(last + 1) + 1);
  return 1;
}

}  // namespace

BOOL IsVistaOrLater() {
  OSVERSIONINFOA version;
  std::memset(&version, 0, sizeof version);
  // The size must be set before the call; if the call fails, the zeroed version gives 0.
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  return version.dwMajorVersion >= 6 ? 1 : 0;
}

BOOL GetProcessImageName(DWORD processId, char* imageName) {
  char path[MAX_PATH];
  std::memset(path, 0, sizeof path);
  DWORD size = MAX_PATH;

  {
    UniqueHandle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (process) {
      const DWORD count = GetModuleFileNameExA(process.get(), nullptr, path, MAX_PATH);
      process.reset();
      if (count != 0) return TakeBaseName(path, imageName);
    }
  }

  // Asks for less access than above, so a process that refused PROCESS_VM_READ may still open.
  UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId));
  if (!process) return 0;
  if (IsVistaOrLater()) {
    HMODULE kernel32 = LoadLibraryA("Kernel32.dll");
    auto query = kernel32 == nullptr
                     ? nullptr
                     : reinterpret_cast<QueryFullProcessImageNameAFn>(reinterpret_cast<void*>(
                           GetProcAddress(kernel32, "QueryFullProcessImageNameA")));
    if (query != nullptr && query(process.get(), 0, path, &size)) {
      process.reset();
      return TakeBaseName(path, imageName);
    }
  }
  // Reached also when the query above is absent or fails.
  const DWORD count = GetProcessImageFileNameA(process.get(), path, MAX_PATH);
  process.reset();
  if (count == 0) return 0;
  return TakeBaseName(path, imageName);
}

}  // namespace corvane
