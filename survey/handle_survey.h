// The handle half of a survey: every handle of the system that names a file,
// a directory or a volume in the scope.
#ifndef CORVANE_SURVEY_HANDLE_SURVEY_H_
#define CORVANE_SURVEY_HANDLE_SURVEY_H_

#include <windows.h>

#include "handles/system_handles.h"
#include "survey/progress.h"
#include "survey/result_builder.h"
#include "survey/scope.h"
#include "survey/volume_map.h"

namespace corvane {
namespace survey {

class HandleSink;
class Worker;

// Another phase of the run that reads the handle survey's snapshot, so that
// the system's handles are listed once per run. Prepare() is called before
// the snapshot is taken (to open an object of its own whose entry tells a
// type apart, say), Take() while the snapshot is held, before any of its
// handles is examined; Take() returns false when memory ran out, which ends
// the run with E_OUTOFMEMORY. Take() is not called when the snapshot could
// not be taken (the survey then fails).
class SnapshotReader {
 public:
  virtual void Prepare() = 0;
  virtual bool Take(const HandleSnapshot& snapshot) = 0;

 protected:
  ~SnapshotReader() = default;
};

struct SurveySettings {
  DWORD flags = 0;             // CORVANE_FLAG_* (TRACE: one line per examined handle)
  DWORD queryTimeoutMs = 200;  // per query; 0 means 200
  HandleSink* sink = nullptr;  // told of each handle filed as a use (survey/survey_run.h)
};

// Surveys every handle of the system for uses of `scope`, filing them into
// `*results`:
// - Call it with the run's ScopedRunPrivilege on the calling thread
//   (survey/run_privilege.h: SeDebugPrivilege on the thread's own
//   impersonation token, never in the process token, and the host's token
//   back around every call of its progress routine); processes are opened
//   with it.
// - One full-width snapshot (HandleSnapshot) is taken while the run holds a
//   handle to the null device of its own; that handle's entry gives the
//   file type. The idle process is passed over; the system process (4) is
//   examined like any other where the platform lets it be opened, else it
//   is unseen (protected) and its file handles count in cKernelFileHandles.
//   Each other process that holds file handles is admitted
//   (ResultBuilder::Admit: still the snapshot's process) and opened once; its handles are
//   duplicated in batches (with no access rights) and named on the run's one watched worker
//   (survey/worker.h), one object-name query per handle. Names are placed first; only for those in
//   the scope does the worker then ask whether it is a directory, of the
//   duplicate (FileStandardInformation). No name is opened.
// - Short names (survey/short_name.h): a name on the volume of the scope's
//   final name with a component of 8.3 shape is placed by its long form,
//   asked of the duplicate first (FileNormalizedNameInformation). When that
//   is refused or hangs and the short form lies outside the scope, the
//   handle counts in cUnresolved or cTimedOut instead.
// - Case: once every handle is filed, uses of one process whose paths
//   differ only in case (ResultBuilder::CaseVariants) are asked their
//   file's identity, of new duplicates of one handle of each spelling
//   (FileInternalInformation and the volume's serial); spellings of one
//   file merge, the others (and any that cannot be asked) stay apart.
// - Uses: a name that `volumes` places in the scope is filed as
//   CORVANE_KIND_DIRECTORY or CORVANE_KIND_FILE (a current directory is a
//   directory handle; a kind query that does not answer in time files it as
//   a file); a handle to the scope's volume itself as the drive root
//   ("D:\") with CORVANE_KIND_VOLUME.
// - Unseen: a process that holds file handles but cannot be opened, or whose
//   handles cannot be duplicated (any error but ERROR_INVALID_HANDLE, which
//   is a handle closed since the snapshot and counts nowhere), with the first
//   error; every handle in cNotDuplicated has its process there. A process
//   that ended after the snapshot (OpenProcess: ERROR_INVALID_PARAMETER, or
//   it has exited), or whose pid another process has taken, is absent.
// - Each use carries its handle's granted access (one handle per use;
//   the builder merges them).
// - Counts: cHandles (the snapshot's entries), cFileHandles (handles named
//   or timed out), cNotDuplicated, cTimedOut (queries ended by the time-out,
//   each one a forced end of the worker), cUnresolved (no name, or a name no
//   volume claims). A handle shown to be on another device or volume counts
//   in neither of the last two; pipes, sockets, consoles and unnamed file
//   objects count as examined only.
// - A query that does not answer within settings.queryTimeoutMs (0: 200)
//   ends the worker; the rest of its batch goes to a new one.
// - Progress: AddWork of the file handles, Advance as they are filed, Tick at
//   least every 50 ms while the worker answers. A cancel stops the run at the
//   worker's next query, or at the end of the one that hangs.
// - CORVANE_FLAG_TRACE: one OutputDebugStringW line per examined handle,
//   "DetectFileUsedExW: pid <decimal> handle 0x<hex> <outcome> [<name>]",
//   with the outcome one of "in scope", "volume", "elsewhere", "unplaced",
//   "unnamed", "no name", "timed out" or "not asked". Without it, no
//   debugger output.
// - Lost workers (survey/worker.h): while the process has kMaxLostWorkers
//   of them running, no worker starts; the handles not yet asked then count
//   in cUnresolved ("not asked").
// Returns S_OK; E_OUTOFMEMORY; HRESULT_FROM_WIN32(ERROR_CANCELLED) when
// `*progress` was cancelled; HRESULT_FROM_NT of the service's status when no
// snapshot could be taken (E_OUTOFMEMORY for the heap); HRESULT_FROM_NT
// (STATUS_OBJECT_TYPE_MISMATCH) when the snapshot does not list the run's
// own probe, so that the file type cannot be learnt; the HRESULT of the
// failing call when the probe cannot be opened, the name query cannot be
// found, or no worker thread can be started. Never S_OK with nothing seen.
// Leaves no handle, thread or block behind on any path (but what a forced
// end costs the system: the ended thread's stack on Windows; and `worker`,
// below). Holds no lock
// and keeps no global state, so runs overlap and nest freely. Must not be
// called under the loader lock.
//
// The queries run on the run's `worker`, which this starts (before the
// snapshot) and leaves running and idle on return, so that later phases of
// the run post their jobs to it (Worker::Ready); its owner ends it.
// `reader` (may be null) is given the same snapshot (above).
HRESULT SurveyHandles(const Scope& scope, const VolumeMap& volumes, const SurveySettings& settings,
                      Progress* progress, ResultBuilder* results, Worker* worker,
                      SnapshotReader* reader);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_HANDLE_SURVEY_H_
