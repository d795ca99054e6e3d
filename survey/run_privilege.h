// SeDebugPrivilege for one run, on the calling thread only.
#ifndef CORVANE_SURVEY_RUN_PRIVILEGE_H_
#define CORVANE_SURVEY_RUN_PRIVILEGE_H_

#include <windows.h>

namespace corvane {
namespace survey {

// Enables "SeDebugPrivilege" for the calling thread while the object lives,
// without touching the process token: the thread's current token (its own
// impersonation token, or else the process token) is duplicated as an
// impersonation token, the privilege is enabled in the copy, and the copy is
// set as the thread's token. The destructor puts back the token the thread
// had before (none, or the host's own impersonation token) on every path.
// Other threads, and other runs (each has its own copy, overlapping or
// nested), are never affected. When the account does not hold the privilege,
// or any step fails, the thread is left as it was and enabled() is false: a
// run then examines what the account can open. Suspend/Resume put the host's
// token back around calls into the host. Keeps GetLastError.
class RunPrivilege {
 public:
  RunPrivilege();
  RunPrivilege(const RunPrivilege&) = delete;
  RunPrivilege& operator=(const RunPrivilege&) = delete;
  ~RunPrivilege();

  bool enabled() const { return token_ != nullptr; }
  void Suspend();
  void Resume();

 private:
  HANDLE token_ = nullptr;     // the run's impersonation token, while enabled
  HANDLE previous_ = nullptr;  // the thread's own token before the run, or null
};

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_RUN_PRIVILEGE_H_
