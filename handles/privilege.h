// Enabling privileges in the process token.
#ifndef CORVANE_HANDLES_PRIVILEGE_H_
#define CORVANE_HANDLES_PRIVILEGE_H_

#include <windows.h>

namespace corvane {

// Enables the privilege named `name` (such as "SeDebugPrivilege") in the
// calling process's primary token. Returns 1 when AdjustTokenPrivileges
// accepted the request (also when the token does not hold the privilege, so
// that nothing was enabled), 0 when the token cannot be opened, the name is
// unknown or the adjustment fails. The token is closed on every path; nothing
// is disabled again. Writes no debugger line.
BOOL EnablePrivilege(LPCSTR name);

}  // namespace corvane

#endif  // CORVANE_HANDLES_PRIVILEGE_H_
