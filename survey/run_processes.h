// The processes of one run: the run's process snapshot, and one handle to
// each process that the run looks at, kept open until the run ends.
//
// A pid is not reused while a handle to its process is open. So once the
// run holds a process, every later open of that pid in the run reaches the
// same process, and the image path and details read at the end are that
// process's, however long the run took.
#ifndef CORVANE_SURVEY_RUN_PROCESSES_H_
#define CORVANE_SURVEY_RUN_PROCESSES_H_

#include <windows.h>

#include <cstddef>

#include "survey/process_snapshot.h"

namespace corvane {
namespace survey {

class RunProcesses {
 public:
  RunProcesses() = default;
  RunProcesses(const RunProcesses&) = delete;
  RunProcesses& operator=(const RunProcesses&) = delete;
  ~RunProcesses();  // closes every held handle (keeps GetLastError)

  // Takes the snapshot. False when memory ran out.
  bool Take();

  // Whether `pid` is still the process of the snapshot, or one started
  // since, holding it open for the rest of the run with the first access
  // that the process grants of kPhasesAccess (what the handle survey and
  // the lockers need, so that each opens it once per run),
  // PROCESS_QUERY_INFORMATION | SYNCHRONIZE and
  // PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE. Decided once per pid, at the first call: false
  // when the process has ended, and when its start time (GetProcessTimes) differs from the
  // snapshot's, which means the snapshot's process ended and another one has
  // its pid. True when it cannot be told (the process cannot be opened even
  // for limited queries): the survey then finds out for itself. Call with
  // the run's privilege enabled. False also when memory ran out
  // (outOfMemory() then holds).
  bool Admit(DWORD pid);

  // What is known of an admitted process: the handle held (null when none
  // could be opened) and its identity (from the snapshot, or for a process
  // started since from its handle). False for a pid never admitted or
  // refused. The calling process is always known, through its pseudo
  // handle.
  struct Known {
    HANDLE process = nullptr;
    DWORD access = 0;  // what `process` was opened for
    ProcessEntry identity;
    bool identityKnown = false;
  };
  bool Find(DWORD pid, Known* known) const;

  // The process handle held for `pid` when it was opened for at least
  // `access`, else null (the caller then opens the process itself). Not
  // for the calling process.
  HANDLE HandleFor(DWORD pid, DWORD access) const;

  static constexpr DWORD kPhasesAccess =
      PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE;

  const ProcessSnapshot& snapshot() const { return snapshot_; }
  bool outOfMemory() const { return outOfMemory_; }

 private:
  struct Held {
    DWORD pid;
    bool admitted;
    bool identityKnown;
    HANDLE process;
    DWORD access;
    ProcessEntry identity;
  };
  Held* Insert(DWORD pid);

  ProcessSnapshot snapshot_;
  Held* held_ = nullptr;  // sorted by pid
  std::size_t count_ = 0;
  std::size_t room_ = 0;
  bool outOfMemory_ = false;
};

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_RUN_PROCESSES_H_
