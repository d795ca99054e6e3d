/*
 * Keeps a table sorted by pid with one record for each pid that Admit has decided on, refusals
 * included. Take comes first, since Admit weighs the process it opens against its entry in the
 * snapshot. Admit then records the verdict, the identity and the handle through Insert, while
 * HandleFor and Find only read the table and open nothing. The table owns its handles, and the
 * destructor closes them.
 */
#include "survey/run_processes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/nt_api.h"
#include "base/unique_resource.h"

namespace corvane {
namespace survey {
namespace {

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The identity of a process that the snapshot does not list (it started
// since), read from its handle.
void ReadIdentity(HANDLE process, DWORD pid, const FILETIME& start, ProcessEntry* identity) {
  identity->pid = pid;
  identity->start = start;
  DWORD session = 0;
  if (ProcessIdToSessionId(pid, &session)) identity->session = session;
  const auto query = NtProc<NtQueryInformationProcessFn>("NtQueryInformationProcess");
  NtProcessBasicInformation basic = {};
  // A negative NTSTATUS is a failure; then, as when the function is not found, the parent keeps
  // the value it had.
  if (query != nullptr &&
      query(process, kProcessBasicInformation, &basic, sizeof basic, nullptr) >= 0) {
    identity->parent = static_cast<DWORD>(basic.inheritedFromUniqueProcessId);
  }
}

}  // namespace

RunProcesses::~RunProcesses() {
  LastErrorKeeper keep;
  for (std::size_t i = 0; i < count_; ++i) {
    if (held_[i].process != nullptr) CloseHandle(held_[i].process);
  }
  std::free(held_);
}

bool RunProcesses::Take() { return snapshot_.Take(); }

// The caller must have found `pid` absent, or the table would hold it twice. The returned pointer
// is good only until the next Insert, which may move the block or shift the records.
RunProcesses::Held* RunProcesses::Insert(DWORD pid) {
  if (count_ == room_) {
    const std::size_t room = room_ == 0 ? 64 : room_ * 2;
    Held* grown = static_cast<Held*>(std::realloc(held_, room * sizeof(Held)));
    if (grown == nullptr) return nullptr;
    // Replaced only on success: a failed realloc leaves the old block valid, and held_ still owns
    // it.
    held_ = grown;
    room_ = room;
  }
  Held* at = std::lower_bound(held_, held_ + count_, pid,
                              [](const Held& h, DWORD value) { return h.pid < value; });
  // Records move as raw bytes here and in realloc, so Held has to stay trivially copyable.
  std::memmove(at + 1, at, static_cast<std::size_t>(held_ + count_ - at) * sizeof(Held));
  ++count_;
  at->pid = pid;
  at->admitted = true;
  at->identityKnown = false;
  at->process = nullptr;
  at->access = 0;
  at->identity = ProcessEntry();
  return at;
}

bool RunProcesses::Admit(DWORD pid) {
  Held* end = held_ + count_;
  Held* found =
      std::lower_bound(held_, end, pid, [](const Held& h, DWORD value) { return h.pid < value; });
  if (found != end && found->pid == pid) return found->admitted;

  LastErrorKeeper keep;  // the survey reads the error of its own open next
  UniqueHandle process;
  DWORD access = 0;
  // Widest access first. Each set includes SYNCHRONIZE, which the wait below needs.
  for (DWORD wanted : {kPhasesAccess, static_cast<DWORD>(PROCESS_QUERY_INFORMATION | SYNCHRONIZE),
                       static_cast<DWORD>(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE)}) {
    process.reset(OpenProcess(wanted, FALSE, pid));
    access = wanted;
    // No such process: asking for less will not find it.
    if (process || GetLastError() == ERROR_INVALID_PARAMETER) break;
  }
  // Saved at once, because the calls that follow may change the last error.
  const DWORD openError = process ? ERROR_SUCCESS : GetLastError();
  Held* held = Insert(pid);
  if (held == nullptr) {
    // No record is left, so a later call for this pid tries again; the handle just opened closes
    // on return.
    outOfMemory_ = true;
    return false;
  }
  const ProcessEntry* listed = snapshot_.Find(pid);
  if (!process) {
    // ERROR_INVALID_PARAMETER: no such process any more.
    held->admitted = openError != ERROR_INVALID_PARAMETER;
    if (listed != nullptr) {
      held->identity = *listed;
      held->identityKnown = true;
    }
    return held->admitted;
  }
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  const bool timed = GetProcessTimes(process.get(), &created, &exited, &kernel, &user) != FALSE;
  DWORD code = STILL_ACTIVE;
  // A process can still be opened after its end while others hold handles to it, so a successful
  // open does not prove that it runs.
  if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE &&
      WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
    held->admitted = false;  // it ended
    return false;
  }
  if (listed != nullptr) {
    // A start time the snapshot does not know (zero: the system process on
    // some versions) cannot tell a reuse; the pid is then taken as it is.
    const bool startKnown = listed->start.dwLowDateTime != 0 || listed->start.dwHighDateTime != 0;
    if (timed && startKnown && !SameTime(created, listed->start)) {
      held->admitted = false;  // another process has the snapshot's pid now
      return false;
    }
    held->identity = *listed;
    held->identityKnown = true;
  } else if (timed) {
    ReadIdentity(process.get(), pid, created, &held->identity);
    held->identityKnown = true;
  }
  // Ownership passes to the table only here; on the earlier returns `process` closes the handle,
  // and a refused record holds none.
  held->process = process.release();
  held->access = access;
  return true;
}

HANDLE RunProcesses::HandleFor(DWORD pid, DWORD access) const {
  const Held* end = held_ + count_;
  const Held* found = std::lower_bound(static_cast<const Held*>(held_), end, pid,
                                       [](const Held& h, DWORD value) { return h.pid < value; });
  // All requested bits must be among those opened for, compared literally: a handle opened for
  // PROCESS_QUERY_INFORMATION | SYNCHRONIZE does not serve a request for PROCESS_DUP_HANDLE. The
  // handle stays the table's, so the caller must not close it.
  if (found == end || found->pid != pid || !found->admitted || found->process == nullptr ||
      (found->access & access) != access) {
    return nullptr;
  }
  return found->process;
}

bool RunProcesses::Find(DWORD pid, Known* known) const {
  const Held* end = held_ + count_;
  const Held* found = std::lower_bound(static_cast<const Held*>(held_), end, pid,
                                       [](const Held& h, DWORD value) { return h.pid < value; });
  if (found == end || found->pid != pid) {
    // The calling process needs no open, and its pid is its own.
    if (pid != GetCurrentProcessId()) return false;
    // A pseudo handle, which needs no closing.
    known->process = GetCurrentProcess();
    known->access = PROCESS_ALL_ACCESS;
    const ProcessEntry* listed = snapshot_.Find(pid);
    known->identityKnown = listed != nullptr;
    if (listed != nullptr) known->identity = *listed;
    return true;
  }
  if (!found->admitted) return false;
  known->process = found->process;
  known->access = found->access;
  known->identity = found->identity;
  known->identityKnown = found->identityKnown;
  return true;
}

}  // namespace survey
}  // namespace corvane
