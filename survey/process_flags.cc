/*
 * Asks the system about one open process and records the answers in a ProcessDetail. The questions
 * are independent: a failed one leaves its bit out of flagsKnown, so "unknown" and "no" stay
 * distinct. The WoW64 and critical answers need only the process handle, while elevation and the
 * account need its token, which is opened last because failing to open it ends the reading. Only
 * running out of memory counts as failure.
 */
#include "survey/process_flags.h"

#include "base/unique_resource.h"
#include "include/corvane.h"

namespace corvane {
namespace survey {
namespace {

using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE process, PBOOL critical);
using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE process, ULONG informationClass,
                                                 PVOID information, ULONG length,
                                                 PULONG returnLength);
constexpr ULONG kProcessBreakOnTermination = 29;

// Whether the process is critical; false when it cannot be read.
bool ReadCritical(HANDLE process, bool* critical) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto isCritical = kernel == nullptr
                        ? nullptr
                        : reinterpret_cast<IsProcessCriticalFn>(
                              reinterpret_cast<void*>(GetProcAddress(kernel, "IsProcessCritical")));
  if (isCritical != nullptr) {
    BOOL value = FALSE;
    // A failure here is final: the query further down is tried only where this function is not
    // exported.
    if (!isCritical(process, &value)) return false;
    *critical = value != FALSE;
    return true;
  }
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = ntdll == nullptr
                   ? nullptr
                   : reinterpret_cast<NtQueryInformationProcessFn>(reinterpret_cast<void*>(
                         GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (query == nullptr) return false;
  ULONG value = 0;
  // A negative NTSTATUS is a failure, and `*critical` is then left untouched.
  if (query(process, kProcessBreakOnTermination, &value, sizeof value, nullptr) < 0) return false;
  *critical = value != 0;
  return true;
}

}  // namespace

bool AccountName(PSID sid, WideString* name, bool* outOfMemory) {
  name->Clear();
  *outOfMemory = false;
  wchar_t user[256];
  wchar_t domain[256];
  DWORD userUnits = 256, domainUnits = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, user, &userUnits, domain, &domainUnits, &use)) {
    return false;
  }
  // On success the unit counts leave out the terminator, so they are the lengths to append. An
  // account without a domain gets no leading backslash.
  if ((domainUnits != 0 && (!name->Append(domain, domainUnits) || !name->Append(L"\\", 1))) ||
      !name->Append(user, userUnits)) {
    name->Clear();
    *outOfMemory = true;
    return false;
  }
  return true;
}

bool ReadProcessFlags(HANDLE process, ProcessDetail* detail) {
  BOOL wow64 = FALSE;
  if (IsWow64Process(process, &wow64)) {
    detail->flagsKnown |= CORVANE_PROCESS_WOW64;
    if (wow64) detail->flags |= CORVANE_PROCESS_WOW64;
  }
  bool critical = false;
  if (ReadCritical(process, &critical)) {
    detail->flagsKnown |= CORVANE_PROCESS_CRITICAL;
    if (critical) detail->flags |= CORVANE_PROCESS_CRITICAL;
  }
  UniqueHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return true;
  TOKEN_ELEVATION elevation = {};
  DWORD returned = 0;
  if (GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &returned)) {
    detail->flagsKnown |= CORVANE_PROCESS_ELEVATED;
    if (elevation.TokenIsElevated) detail->flags |= CORVANE_PROCESS_ELEVATED;
  }
  // A name already present is kept. The buffer has room for the largest SID, and the SID pointer
  // leads into that buffer, so the account is looked up while it is in scope.
  if (detail->userName.empty()) {
    alignas(8) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    if (GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &returned)) {
      bool outOfMemory = false;
      if (!AccountName(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &detail->userName,
                       &outOfMemory) &&
          outOfMemory) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace survey
}  // namespace corvane
