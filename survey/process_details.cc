#include "survey/process_details.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "include/corvane.h"
#include "survey/process_flags.h"

namespace corvane {
namespace survey {

ProcessDetails::~ProcessDetails() {
  for (std::size_t i = 0; i < count_; ++i) items_[i].~ProcessDetail();
  std::free(items_);
}

bool ProcessDetails::Read(const DWORD* pids, std::size_t count, const RunProcesses& processes,
                          DWORD timeoutMs) {
  (void)timeoutMs;
  if (count == 0) return true;
  items_ = static_cast<ProcessDetail*>(std::malloc(count * sizeof(ProcessDetail)));
  if (items_ == nullptr) return false;
  DWORD ownSession = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &ownSession);
  for (std::size_t i = 0; i < count; ++i) {
    ProcessDetail* detail = new (&items_[count_++]) ProcessDetail();
    detail->pid = pids[i];
    RunProcesses::Known known;
    const bool held = processes.Find(pids[i], &known);
    const ProcessEntry* listed = processes.snapshot().Find(pids[i]);
    if (held && known.identityKnown) {
      detail->start = known.identity.start;
      detail->parent = known.identity.parent;
      detail->session = known.identity.session;
      detail->identityKnown = true;
    } else if (!held && listed != nullptr) {
      detail->start = listed->start;
      detail->parent = listed->parent;
      detail->session = listed->session;
      detail->identityKnown = true;
    }
    if (detail->identityKnown) {
      detail->flagsKnown |= CORVANE_PROCESS_OTHER_SESSION;
      if (detail->session != ownSession) detail->flags |= CORVANE_PROCESS_OTHER_SESSION;
    }
    if (held && known.process != nullptr) {
      if (!ReadProcessFlags(known.process, detail)) return false;
    }
    if (detail->flags & CORVANE_PROCESS_CRITICAL) detail->appType = CORVANE_APP_CRITICAL;
  }
  return true;
}

const ProcessDetail* ProcessDetails::Find(DWORD pid) const {
  const ProcessDetail* end = items_ + count_;
  const ProcessDetail* at = std::lower_bound(
      static_cast<const ProcessDetail*>(items_), end, pid, [](const ProcessDetail& d, DWORD value) { return d.pid < value; });
  return at != end && at->pid == pid ? at : nullptr;
}

}  // namespace survey
}  // namespace corvane
