/*
 * Swaps the calling thread's token for a privileged copy and swaps it back, leaving the process
 * token alone. The constructor fills token_ only after the swap has succeeded, and every later
 * step tests it, so a failed setup turns the rest into no-ops. ScopedRunPrivilege passes Suspend
 * and Resume to Progress as hooks.
 */
#include "survey/run_privilege.h"

namespace corvane {
namespace survey {

RunPrivilege::RunPrivilege() {
  LastErrorKeeper keep;
  UniqueHandle previous;
  UniqueHandle base;
  // TRUE checks access as the process, since an impersonated account may lack the right to open
  // its own token.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, TRUE,
                      previous.put())) {
    // A second handle lets base close on return while previous_ keeps the original for restoring.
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
    // A nonzero return alone does not prove that the privilege was enabled, hence the last-error
    // test.
    if (AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof privileges, nullptr,
                              nullptr) &&
        GetLastError() == ERROR_SUCCESS && SetThreadToken(nullptr, token.get())) {
      token_ = static_cast<UniqueHandle&&>(token);
      previous_ = static_cast<UniqueHandle&&>(previous);
    }
  }
}

RunPrivilege::~RunPrivilege() {
  LastErrorKeeper keep;
  // A null token ends impersonation. The null thread argument means the current thread, so
  // destruction must happen on the constructing thread.
  if (token_) SetThreadToken(nullptr, previous_.get());
}

void RunPrivilege::Suspend() {
  if (!token_) return;
  LastErrorKeeper keep;
  SetThreadToken(nullptr, previous_.get());
}

void RunPrivilege::Resume() {
  if (!token_) return;
  LastErrorKeeper keep;
  SetThreadToken(nullptr, token_.get());
}

// The captureless lambdas become plain function pointers, with privilege_ as their context.
ScopedRunPrivilege::ScopedRunPrivilege(Progress* progress)
    : progress_(progress),
      hooks_{[](void* p) { static_cast<RunPrivilege*>(p)->Suspend(); },
             [](void* p) { static_cast<RunPrivilege*>(p)->Resume(); }, &privilege_} {
  progress_->SetHostCallHooks(&hooks_);
}

ScopedRunPrivilege::~ScopedRunPrivilege() { progress_->SetHostCallHooks(nullptr); }

}  // namespace survey
}  // namespace corvane
