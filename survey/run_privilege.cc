#include "survey/run_privilege.h"

#include "base/unique_resource.h"

namespace corvane {
namespace survey {

RunPrivilege::RunPrivilege() {
  const DWORD error = GetLastError();
  UniqueHandle previous;
  UniqueHandle base;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, TRUE,
                      previous.put())) {
    DuplicateHandle(GetCurrentProcess(), previous.get(), GetCurrentProcess(), base.put(), 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  } else if (GetLastError() == ERROR_NO_TOKEN || GetLastError() == ERROR_SUCCESS) {
    // No token of its own (Wine answers without setting an error). A token
    // that exists but cannot be opened is left alone: the run must not change
    // whom the thread acts as.
    OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, base.put());
  }
  UniqueHandle token;
  LUID luid = {};
  if (base && LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &luid) &&
      DuplicateTokenEx(base.get(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY | TOKEN_IMPERSONATE,
                       nullptr, SecurityImpersonation, TokenImpersonation, token.put())) {
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = luid;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // Succeeds with ERROR_NOT_ALL_ASSIGNED when the account lacks it.
    SetLastError(ERROR_SUCCESS);
    if (AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof privileges, nullptr,
                              nullptr) &&
        GetLastError() == ERROR_SUCCESS && SetThreadToken(nullptr, token.get())) {
      token_ = token.release();
      previous_ = previous.release();
    }
  }
  SetLastError(error);
}

RunPrivilege::~RunPrivilege() {
  const DWORD error = GetLastError();
  if (token_ != nullptr) {
    SetThreadToken(nullptr, previous_);
    CloseHandle(token_);
  }
  if (previous_ != nullptr) CloseHandle(previous_);
  SetLastError(error);
}

void RunPrivilege::Suspend() {
  if (token_ == nullptr) return;
  const DWORD error = GetLastError();
  SetThreadToken(nullptr, previous_);
  SetLastError(error);
}

void RunPrivilege::Resume() {
  if (token_ == nullptr) return;
  const DWORD error = GetLastError();
  SetThreadToken(nullptr, token_);
  SetLastError(error);
}

}  // namespace survey
}  // namespace corvane
