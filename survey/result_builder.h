// Collects what a survey finds and lays it out as the one result block that
// DetectFileUsedExW hands to the host and FreeDetectResult frees.
#ifndef CORVANE_SURVEY_RESULT_BUILDER_H_
#define CORVANE_SURVEY_RESULT_BUILDER_H_

#include <windows.h>

#include <cstddef>

#include "base/array.h"
#include "base/wide_text.h"
#include "include/corvane.h"

namespace corvane {
namespace survey {

// The counts of a run, in CORVANE_RESULT's terms.
struct SurveyCounts {
  ULONG handles = 0;
  ULONG fileHandles = 0;
  ULONG notDuplicated = 0;
  ULONG timedOut = 0;
  ULONG unresolved = 0;
  ULONG modulesUnread = 0;
  BOOL debugPrivilege = FALSE;
  ULONG kernelFileHandles = 0;  // file handles of the system process not named
  ULONG walkTimedOut = 0;       // of timedOut, the folder walk given up (0 or 1)
  DWORD incomplete = 0;         // CORVANE_INCOMPLETE_* bits that no count implies
                                // (FOLDERS, REMOTE)
  BOOL openersListed = FALSE;   // a file scope's openers came from the file system
};

class ProcessDetails;
class RunProcesses;

// Not thread-safe: the calling thread alone uses it. Every Add returns false
// when memory ran out (what was added before stays).
class ResultBuilder {
 public:
  ResultBuilder();
  ResultBuilder(const ResultBuilder&) = delete;
  ResultBuilder& operator=(const ResultBuilder&) = delete;
  ~ResultBuilder();

  // The run's processes (held for the run; may be null), which Admit asks
  // and Finish reads image paths through.
  void SetProcesses(RunProcesses* processes) { processes_ = processes; }
  // Whether process `pid` is still the one of the run's process snapshot
  // (see RunProcesses::Admit): false when it ended or its pid is another
  // process's now, and the survey then passes it over. True without
  // processes. False also when memory ran out (outOfMemory()).
  bool Admit(DWORD pid);
  bool outOfMemory() const;
  RunProcesses* processes() const { return processes_; }
  // Whether process `pid` has a use filed already.
  bool Lists(DWORD pid) const;

  // Files `path` (drive-letter form, `length` units) under process `pid`
  // with `kinds`; a path already filed for that process (compared ordinal,
  // without regard to case) gains the kinds instead, unless SetFile told
  // the two apart. A use through an open handle gives `handles` 1, the
  // handle's granted `access` and its value in that process (`handle`);
  // merged uses add their handles and OR their access.
  bool AddUse(DWORD pid, const wchar_t* path, std::size_t length, DWORD kinds, DWORD access = 0,
              ULONG handles = 0, ULONG_PTR handle = 0);

  // Uses filed through handles whose paths are the same but for case, in
  // one process (a case-sensitive folder holds A.txt and a.txt as two
  // files): one entry per spelling, with the value of one of its handles
  // and the index of one of its uses. The spellings of one path are
  // adjacent and share `group`. False when memory ran out.
  struct CaseVariant {
    DWORD pid;
    ULONG_PTR handle;
    std::size_t group;
    std::size_t use;
  };
  bool CaseVariants(Array<CaseVariant>* variants) const;
  // Names the file (non-zero, unique in the run to one file) of every
  // handle use of `use`'s process spelt exactly as `use`: Finish merges
  // spellings of one path only when their files are the same or one of
  // them is unnamed (a use not through a handle, or no such pair).
  void SetFile(std::size_t use, ULONG file);
  // The image path of process `pid`, when the caller knows it already (the
  // builder asks the system itself for processes without one).
  bool SetImagePath(DWORD pid, const wchar_t* path, std::size_t length);
  // A process that holds file handles but could not be opened, or whose
  // handles could not be duplicated; once per pid (the first error stays).
  bool AddUnseen(DWORD pid, DWORD error);
  bool AddFolder(const wchar_t* path, std::size_t length);
  // A file of the scope that another machine holds open through this
  // machine's server: its path in the scope's terms, the account, the
  // client (\\name), the server's open id, PERM_FILE_* and the lock count.
  bool AddRemoteOpen(const wchar_t* path, std::size_t length, const wchar_t* user,
                     const wchar_t* client, DWORD id, DWORD permissions, ULONG locks);

  SurveyCounts& counts() { return counts_; }

  // The processes filed so far with a use, sorted, in a block of the C
  // runtime heap that the caller frees (null when there are none). False
  // when memory ran out.
  bool UsingPids(DWORD** pids, std::size_t* count) const;

  // Lays everything out as one block of CORVANE_RESULT_V2_SIZE: processes
  // sorted by image name and then pid, each one's uses sorted by path, with
  // their details (`details` may be null: then only what the run's process
  // snapshot knows); image paths through the handles the run holds (asked
  // by pid only for a process it does not hold), the unseen's protection,
  // and dwIncomplete from the counts. Strings are never NULL; an array is
  // NULL exactly when its count is 0. Null when memory ran out.
  CORVANE_RESULT* Finish(const ProcessDetails* details = nullptr);

 private:
  struct Impl;
  Impl* impl_;
  SurveyCounts counts_;
  RunProcesses* processes_ = nullptr;
};

// Frees a block of ResultBuilder::Finish; null is ignored.
void FreeResultBlock(CORVANE_RESULT* result);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_RESULT_BUILDER_H_
