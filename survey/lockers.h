// The lockers half of a survey: what ties a process to a file in the scope
// without a file handle (its executable, a loaded DLL, a mapped view or a
// file-backed section).
#ifndef CORVANE_SURVEY_LOCKERS_H_
#define CORVANE_SURVEY_LOCKERS_H_

#include <windows.h>

#include <cstddef>

#include "base/array.h"
#include "base/unique_resource.h"

#include "survey/handle_survey.h"
#include "survey/process_snapshot.h"
#include "survey/progress.h"
#include "survey/result_builder.h"
#include "survey/scope.h"
#include "survey/volume_map.h"
#include "survey/worker.h"

namespace corvane {
namespace survey {

// A section handle of the system's snapshot.
struct LockerSection {
  ULONG_PTR pid;
  ULONG_PTR value;
};

// What the lockers half reads: the processes, listed before the handle
// survey starts so that the progress counts them from its first call, and
// the section handles of the handle survey's own snapshot (SnapshotReader).
class LockerList : public SnapshotReader {
 public:
  LockerList() = default;
  LockerList(const LockerList&) = delete;
  LockerList& operator=(const LockerList&) = delete;

  // Lists the processes above id 4 (those of the run's process snapshot;
  // EnumProcesses when the system gave none). Adds one unit of progress per
  // process. False when memory ran out.
  bool Take(const ProcessSnapshot& processes, Progress* progress);
  // Opens a section of the list's own, held across the snapshot: its entry
  // tells the number the snapshot gives sections (their place in the type
  // list, not the TypeIndex that the type list reports).
  void Prepare() override;
  // Lists the snapshot's section handles, the own one left out, and closes
  // the own section. False when memory ran out; without the own section or
  // its entry it lists no section and sectionsKnown() stays false, as it is
  // when no snapshot was ever given.
  bool Take(const HandleSnapshot& snapshot) override;

  std::size_t count() const { return pids_.size(); }
  DWORD pid(std::size_t i) const { return pids_[i]; }
  // Sorted by process, then value.
  std::size_t sectionCount() const { return sections_.size(); }
  const LockerSection* sections() const { return sections_.begin(); }
  bool sectionsKnown() const { return sectionsKnown_; }

 private:
  Array<DWORD> pids_;  // sorted
  Array<LockerSection> sections_;
  bool sectionsKnown_ = false;
  UniqueHandle ownSection_;  // between Prepare() and Take(snapshot)
};

// Reads every process of `list`, the caller's own included, and files into
// `*results` a use per path in the scope: CORVANE_KIND_IMAGE for the
// executable (QueryFullProcessImageNameW), _MODULE for an image mapped in its
// address space (its own executable excepted), _MAPPED for a view of a file
// or a section handle backed by a file. The walks of the address spaces and
// the section names run as jobs of up to four watched workers at once
// (survey/locker_read.h, survey/worker.h), one process each, with the
// calling thread as their watchdog; the first of them is `worker`, the
// run's, when it waits for a job with room for one and the run's time-out
// (it is left so, or restarted after a forced end, for the run's next
// phase); opening processes, the image path, duplicating section handles,
// placing names and filing run on the calling thread.
// Counted in cModulesUnread: a process opened for less than reading (access
// refused), a 64-bit process seen by the 32-bit DLL (image path only), one
// whose walk the system refuses (its module list is read instead), one with a
// section that could not be named, and one whose query outlived
// `settings.queryTimeoutMs` (the worker is ended there, what the process
// answered before is kept, and a new worker reads on). Every process counts
// when the section type could not be learnt.
// Short names: a name read (image path, module, view, section) on the
// scope's volume with a component of short-name shape (survey/short_name.h)
// is placed by its long form, which a watched worker asks of the file it
// names (survey/locker_read.h: ReadLongName), once per distinct name in the
// run; a drive-letter name is asked when its letter is the scope's. No other
// name is asked, and a scope without a final name asks none. A long form
// that cannot be learnt (refused, outlived the time-out, no worker left)
// leaves the name as read and counts the process in cModulesUnread. A process that ended meanwhile
// is left out and not counted. Call it with the run's privilege, as the
// handle survey (survey/handle_survey.h). Advances the progress by one unit
// per process.
// Returns S_OK; E_OUTOFMEMORY; the HRESULT of a worker that could not start;
// or HRESULT_FROM_WIN32(ERROR_CANCELLED) when `*progress` was cancelled, once
// the job has stopped at its next query or been ended at the time-out.
// Leaves no handle, view, thread or block behind on any path. Writes no
// debugger line.
HRESULT SurveyLockers(const LockerList& list, const Scope& scope, const VolumeMap& volumes,
                      const SurveySettings& settings, Progress* progress, ResultBuilder* results,
                      Worker* worker);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_LOCKERS_H_
