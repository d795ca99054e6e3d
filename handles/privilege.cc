#include "handles/privilege.h"

#include "base/unique_resource.h"

namespace corvane {

BOOL EnablePrivilege(LPCSTR name) {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) {
    return 0;
  }
  LUID luid = {};
  if (!LookupPrivilegeValueA(nullptr, name, &luid)) return 0;
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  static_assert(sizeof privileges == 16, "one-entry TOKEN_PRIVILEGES");
  // Accepted also when the token lacks the privilege (ERROR_NOT_ALL_ASSIGNED):
  // the scan then runs with the rights the account has.
  return AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof privileges, nullptr, nullptr)
             ? 1
             : 0;
}

}  // namespace corvane
