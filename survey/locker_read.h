// The worker's half of reading what ties a process to files without a file
// handle: the walk of its address space and the names of its file-backed
// sections, as one job of the run's watched worker (survey/worker.h).
//
// The job only asks and copies. Every query is bracketed by the worker's
// gate; between queries it maps and unmaps one-page views and copies names,
// and it never allocates. What it learns goes into the job area as a packed
// list of names, which the caller drains and places; when the list is full the
// job returns with kMore and goes on where it stopped when posted again.
#ifndef CORVANE_SURVEY_LOCKER_READ_H_
#define CORVANE_SURVEY_LOCKER_READ_H_

#include <windows.h>

#include <cstddef>

#include "base/nt_api.h"
#include "survey/worker.h"

namespace corvane {
namespace survey {

// The native services the job asks, looked up in ntdll by the caller.
struct LockerNatives {
  NtQueryVirtualMemoryFn queryVirtualMemory = nullptr;  // ZwQueryVirtualMemory
  NtQuerySectionFn querySection = nullptr;              // ZwQuerySection
  NtReadVirtualMemoryFn readVirtualMemory = nullptr;    // ZwReadVirtualMemory
  // The system refused MemoryRegionInformation of another process (Wine
  // does): the walk sizes images from their headers instead.
  bool regionInformationRefused = false;

  // Looks them up; one that is missing stays null.
  void Load();
};

// One name of the packed list: its kind, its length, then its units.
struct LockerName {
  DWORD kind;   // CORVANE_KIND_MODULE or CORVANE_KIND_MAPPED
  ULONG units;  // length in UTF-16 units, no terminator
  wchar_t text[1];
};

// Where an image allocation at `base` ended in a process read before: the
// end its header gave and class 0 confirmed there. Images of one file load
// at one base in every process (the system DLLs always), so the next walk
// tries this end before reading the header again, and trusts it as it
// trusts a header.
struct LockerImageEnd {
  ULONG_PTR base;
  ULONG_PTR end;
};

// Image ends, at most one per base.
struct LockerImageEnds {
  static constexpr ULONG kRoom = 64;
  ULONG count;
  LockerImageEnd ends[kRoom];
};

// The end kept for `base`, 0 when none.
ULONG_PTR KnownImageEnd(const LockerImageEnds& ends, ULONG_PTR base);
// Keeps `end` for `base`, in place of the one it had; nothing when full.
void KeepImageEnd(LockerImageEnds* ends, ULONG_PTR base, ULONG_PTR end);

constexpr ULONG kLockerSectionsPerJob = 64;
// Room for the longest name (32,767 units) as one record.
constexpr ULONG kLockerNameBytes = 0x10000 + 64;
// A counted name of at most 32,767 units and its header, as class 2 writes it.
constexpr ULONG kLockerScratchBytes = 0x10000 + 16;

// The job area.
struct LockerJob {
  enum Outcome : LONG {
    kDone,     // the walk and every section of the job are read
    kMore,     // the list of names is full: drain it and post again
    kEnded,    // the process is ending (STATUS_PROCESS_IS_TERMINATING)
    kStopped,  // the caller asked the job to stop
  };

  // Set by the caller.
  LockerNatives natives;
  HANDLE process;  // PROCESS_QUERY_INFORMATION | PROCESS_VM_READ; null: no walk
  ULONG sectionCount;
  HANDLE sections[kLockerSectionsPerJob];  // duplicates, SECTION_QUERY | SECTION_MAP_READ
  // The ends known before the walk; the job keeps those it confirms from
  // headers there too.
  LockerImageEnds imageEnds;

  // The job's cursor: where it goes on when posted again.
  ULONG_PTR address;      // the next region of the walk
  PVOID lastAllocation;   // the allocation whose name was asked last
  PVOID sizedAllocation;  // the allocation whose end was asked last
  bool walkDone;
  ULONG sectionCursor;
  void* view;  // a view the job mapped and not yet unmapped (the caller's
               // to unmap after a forced end)

  // Set by the job.
  Outcome outcome;
  bool walkRefused;      // the walk could not serve (no service, or refused)
  ULONG sectionsUnread;  // sections that could not be named
  ULONG nameBytes;       // bytes of `names` in use
  ULONG nameCount;
  alignas(8) unsigned char names[kLockerNameBytes];       // LockerName records, 8-aligned
  alignas(8) unsigned char scratch[kLockerScratchBytes];  // the query's own answer
};

// Prepares `job` for a new process (the caller then sets process, sections
// and the image ends it knows).
void ResetLockerJob(LockerJob* job, const LockerNatives& natives);

// Makes the list of names empty again, keeping the cursor.
void ClearLockerNames(LockerJob* job);

// The n-th record of the list: pass null for the first, then the last one.
const LockerName* NextLockerName(const LockerJob& job, const LockerName* previous);

// The worker's routine over a LockerJob: walks `process` from the cursor
// (ZwQueryVirtualMemory class 0, and class 2 once per allocation of every
// MEM_IMAGE and MEM_MAPPED region), then names every file-backed section
// among `sections` from `sectionCursor` on, through a one-page view and
// class 2 of this process.
//
// The walk asks once per allocation rather than once per region: every
// region of an allocation has the allocation's type, so one name and one
// region tell all there is. MemoryRegionInformation (class 3) gives the
// whole allocation's size, and the walk goes on past it. Where the system
// refuses class 3 (STATUS_INVALID_INFO_CLASS, STATUS_NOT_IMPLEMENTED or
// STATUS_INFO_LENGTH_MISMATCH; the job then sets
// natives.regionInformationRefused and asks no more), an image is sized by
// the end `imageEnds` gives for its base, or else (or when that end is not
// confirmed) from SizeOfImage in its PE header, read from the process. An
// end is trusted only once class 0 shows the page before it in the same
// allocation: one allocation is one range of pages, so nothing else lies
// between. A header the process rewrote, or an end from another process's
// image, can only make the walk ask more. Any other allocation is walked
// region by region.
void ReadLockers(WorkerGate* gate, void* area);

using NtOpenFileFn = LONG(NTAPI*)(PHANDLE file, ACCESS_MASK access, PVOID objectAttributes,
                                  PVOID ioStatus, ULONG share, ULONG options);

// The job area of one long-name query: a name of the scope's volume that may
// hold a short component, asked of the file it names.
struct LongNameJob {
  // Set by the caller.
  NtOpenFileFn openFile;               // NtOpenFile
  NtQueryInformationFileFn queryFile;  // NtQueryInformationFile
  NtQueryObjectFn queryObject;         // NtQueryObject
  ULONG nameUnits;
  wchar_t name[0x8000];  // an NT name: \Device\HarddiskVolume3\... or \??\C:\...

  // Set by the job.
  HANDLE file;  // opened by the job, null when not; the caller closes it
  LONG status;  // of the open, or else of the first query that failed
  alignas(8) unsigned char answer[0x10000 + 8];       // FILE_NAME_INFORMATION
  alignas(8) unsigned char objectName[0x10000 + 16];  // UNICODE_STRING and its units
};

// The worker's routine over a LongNameJob: opens `name` with no access
// right (every sharing mode, FILE_OPEN_FOR_BACKUP_INTENT so that a folder
// opens too, FILE_OPEN_REPARSE_POINT, FILE_OPEN_NO_RECALL) and asks
// FileNormalizedNameInformation of it (the name from the volume's root, each
// component in its long form), then its object name, whose device part
// tells the volume that root is of (the name read may have gone through a
// junction or a mount point). Every call is bracketed by the gate.
void ReadLongName(WorkerGate* gate, void* area);

}  // namespace survey
}  // namespace corvane

#endif  // CORVANE_SURVEY_LOCKER_READ_H_
