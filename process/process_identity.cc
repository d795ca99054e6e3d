/*
 * Answers questions about a process (image path, session, protection) through documented calls and
 * one NT query. The functions taking an id open a limited handle themselves and pass it to the
 * variant that takes a handle. Failures come back as false or 0, so a caller cannot tell an
 * unknown protection state from an unprotected process.
 */
#include "process/process_identity.h"

#include <cwchar>

#include "base/nt_api.h"
#include "base/unique_resource.h"

namespace corvane {

bool QueryProcessImagePathW(HANDLE process, WideString* path) {
  path->Clear();
  // Doubles from 260 units: 260, 520 and so on up to 33280, the eighth and last try, as 66560
  // exceeds the limit.
  for (DWORD units = MAX_PATH; units <= 65536; units *= 2) {
    if (!path->Reserve(units)) return false;
    wchar_t* buffer = const_cast<wchar_t*>(path->c_str());
    // On input the size counts the terminator; on success it comes back without it.
    DWORD size = units + 1;
    if (QueryFullProcessImageNameW(process, 0, buffer, &size)) {
      if (size > units) size = units;
      buffer[size] = L'\0';
      // Assign from its own buffer: moves nothing, sets the length.
      return path->Assign(buffer, size);
    }
    // Restores the empty text promised on failure, whatever the call left in the buffer.
    buffer[0] = L'\0';
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  }
  return false;
}

const wchar_t* ImageBaseNameW(const wchar_t* path) {
  const wchar_t* last = std::wcsrchr(path, L'\\');
  // A path ending in a backslash gives an empty name.
  return last != nullptr ? last + 1 : path;
}

bool QueryProcessImagePathById(DWORD processId, WideString* path) {
  path->Clear();
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) return false;
  return QueryProcessImagePathW(process.get(), path);
}

DWORD QueryProcessSession(DWORD processId) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(processId, &session)) return 0;
  return session;
}

bool IsUnexaminableFromFlags(ULONG flags) {
  // Bit 0 IsProtectedProcess, bit 7 IsSecureProcess (an isolated user-mode
  // process). Bit 1 is IsWow64Process, which says nothing about protection.
  constexpr ULONG kIsProtectedProcess = 0x1;
  constexpr ULONG kIsSecureProcess = 0x80;
  // The mask is 0x81: flags of 0x82 pass because of bit 7, flags of 0x2 do not.
  return (flags & (kIsProtectedProcess | kIsSecureProcess)) != 0;
}

bool IsProtectedProcess(DWORD processId) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) return false;
  return IsProtectedProcess(process.get());
}

bool IsProtectedProcess(HANDLE process) {
  const auto query = NtProc<NtQueryInformationProcessFn>("NtQueryInformationProcess");
  if (query == nullptr) return false;
  NtProcessExtendedBasicInformation information = {};
  // The size field marks the request as the extended form, which shares its information class with
  // the shorter basic structure.
  information.size = sizeof information;
  ULONG returned = 0;
  const LONG status =
      query(process, kProcessBasicInformation, &information, sizeof information, &returned);
  if (status < 0 || returned < sizeof information) return false;
  return IsUnexaminableFromFlags(information.flags);
}

}  // namespace corvane
