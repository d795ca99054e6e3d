// SeDebugPrivilege for one run, on the calling thread only.
#ifndef CORVANE_SURVEY_RUN_PRIVILEGE_H_
#define CORVANE_SURVEY_RUN_PRIVILEGE_H_

#include <windows.h>

#include "base/unique_resource.h"
#include "survey/progress.h"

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

  bool enabled() const { return token_.valid(); }
  void Suspend();
  void Resume();

 private:
  UniqueHandle token_;     // the run's impersonation token, while enabled
  UniqueHandle previous_;  // the thread's own token before the run, or none
};

// A RunPrivilege for a phase that calls the host's progress routine: while
// it lives, every call of `*progress` into the host runs with the host's own
// token (Suspend before, Resume after); its hooks are removed when it goes,
// before the privilege is. `*progress` must outlive it.
class ScopedRunPrivilege {
 public:
  explicit ScopedRunPrivilege(Progress* progress);
  ScopedRunPrivilege(const ScopedRunPrivilege&) = delete;
  ScopedRunPrivilege& operator=(const ScopedRunPrivilege&) = delete;
  ~ScopedRunPrivilege();

  bool enabled() const { return privilege_.enabled(); }

 private:
  RunPrivilege privilege_;
  Progress* progress_;
  Progress::HostCallHooks hooks_;
};

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_RUN_PRIVILEGE_H_
