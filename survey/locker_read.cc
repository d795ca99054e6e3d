#include "survey/locker_read.h"

#include <cstring>

#include "base/nt_status.h"
#include "include/corvane.h"

namespace corvane {
namespace survey {

namespace {

constexpr ULONG_PTR kPage = 0x1000;
// What the walk reads of an image's headers: the DOS header's e_lfanew, the
// PE signature and SizeOfImage, 0x50 bytes past the signature in both PE32
// and PE32+.
constexpr ULONG kHeaderBytes = 0x400;
constexpr ULONG kSizeOfImageOffset = 0x50;
constexpr ULONG kSecFile = 0x800000;
constexpr ULONG kSecImage = 0x1000000;

ULONG RecordBytes(ULONG units) {
  return (static_cast<ULONG>(offsetof(LockerName, text)) + units * sizeof(wchar_t) + 7) & ~7u;
}

// Class 2 of `address` in `process`, into the job's scratch. False when the
// caller asked the job to stop.
bool AskMappedName(WorkerGate* gate, LockerJob* job, HANDLE process, PVOID address, LONG* status) {
  if (!gate->EnterQuery(reinterpret_cast<const void*>(job->natives.queryVirtualMemory))) {
    return false;
  }
  *status = job->natives.queryVirtualMemory(process, address, kMemoryMappedFilenameInformation,
                                            job->scratch, sizeof job->scratch, nullptr);
  gate->LeaveQuery();
  return true;
}

// Copies the name in the scratch to the list. False when it does not fit.
bool KeepName(LockerJob* job, DWORD kind) {
  // Class 2 writes a UNICODE_STRING at the start of its answer.
  const NtUnicodeString* name = reinterpret_cast<const NtUnicodeString*>(job->scratch);
  if (name->length == 0 || name->buffer == nullptr) return true;
  const ULONG units = name->length / sizeof(wchar_t);
  const ULONG bytes = RecordBytes(units);
  if (bytes > sizeof job->names - job->nameBytes) return false;
  LockerName* record = reinterpret_cast<LockerName*>(job->names + job->nameBytes);
  record->kind = kind;
  record->units = units;
  std::memcpy(record->text, name->buffer, units * sizeof(wchar_t));
  job->nameBytes += bytes;
  ++job->nameCount;
  return true;
}

// The end of an image's allocation by the SizeOfImage of its PE header,
// read from the process into the job's scratch; 0 when it cannot be read.
// Returns false when the caller asked the job to stop.
bool ImageEnd(WorkerGate* gate, LockerJob* job, ULONG_PTR base, ULONG_PTR* end) {
  *end = 0;
  if (job->natives.readVirtualMemory == nullptr) return true;
  SIZE_T read = 0;
  if (!gate->EnterQuery(reinterpret_cast<const void*>(job->natives.readVirtualMemory))) {
    return false;
  }
  const LONG status = job->natives.readVirtualMemory(job->process, reinterpret_cast<PVOID>(base),
                                                     job->scratch, kHeaderBytes, &read);
  gate->LeaveQuery();
  if (status < 0 || read < kSizeOfImageOffset + 4) return true;
  const unsigned char* header = job->scratch;
  ULONG lfanew = 0;
  std::memcpy(&lfanew, header + 0x3C, sizeof lfanew);
  if (header[0] != 'M' || header[1] != 'Z' || lfanew > read - (kSizeOfImageOffset + 4) ||
      std::memcmp(header + lfanew, "PE\0\0", 4) != 0) {
    return true;
  }
  ULONG size = 0;
  std::memcpy(&size, header + lfanew + kSizeOfImageOffset, sizeof size);
  const ULONG_PTR rounded = (static_cast<ULONG_PTR>(size) + kPage - 1) & ~(kPage - 1);
  if (rounded != 0 && rounded <= ~base) *end = base + rounded;
  return true;
}

// Whether `end` is the end of `region`'s allocation as far as the walk may
// skip: class 0 shows the page before it in the same allocation (then every
// page between is this allocation's, of the same type), and past `region`.
// `*next` then becomes the end of the region that holds that page and
// `*confirmed` true; an end within `region` asks nothing. kDone, or the
// outcome that stops the job.
LockerJob::Outcome ConfirmEnd(WorkerGate* gate, LockerJob* job,
                              const MEMORY_BASIC_INFORMATION& region, ULONG_PTR end,
                              ULONG_PTR* next, bool* confirmed) {
  *confirmed = false;
  const ULONG_PTR regionEnd = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
  if (end <= regionEnd || end - kPage < regionEnd) return LockerJob::kDone;
  MEMORY_BASIC_INFORMATION last = {};
  if (!gate->EnterQuery(reinterpret_cast<const void*>(job->natives.queryVirtualMemory))) {
    return LockerJob::kStopped;
  }
  const LONG status =
      job->natives.queryVirtualMemory(job->process, reinterpret_cast<PVOID>(end - kPage),
                                      kMemoryBasicInformation, &last, sizeof last, nullptr);
  gate->LeaveQuery();
  if (status == kStatusProcessIsTerminating) return LockerJob::kEnded;
  const ULONG_PTR lastEnd = reinterpret_cast<ULONG_PTR>(last.BaseAddress) + last.RegionSize;
  if (status >= 0 && last.AllocationBase == region.AllocationBase && last.State != MEM_FREE &&
      lastEnd > regionEnd) {
    *next = lastEnd;
    *confirmed = true;
  }
  return LockerJob::kDone;
}

// Where the walk goes on after `region`, the first of its allocation that it
// sees: past the whole allocation when its end is known and confirmed, or
// else just past the region. kDone, or the outcome that stops the job.
LockerJob::Outcome NextAfterAllocation(WorkerGate* gate, LockerJob* job,
                                       const MEMORY_BASIC_INFORMATION& region, ULONG_PTR* next) {
  const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(region.AllocationBase);
  *next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
  ULONG_PTR end = 0;
  if (!job->natives.regionInformationRefused) {
    NtRegionInformation info = {};
    if (!gate->EnterQuery(reinterpret_cast<const void*>(job->natives.queryVirtualMemory))) {
      return LockerJob::kStopped;
    }
    const LONG status = job->natives.queryVirtualMemory(
        job->process, region.BaseAddress, kMemoryRegionInformation, &info, sizeof info, nullptr);
    gate->LeaveQuery();
    if (status == kStatusProcessIsTerminating) return LockerJob::kEnded;
    if (status == kStatusInvalidInfoClass || status == kStatusNotImplemented ||
        status == kStatusInfoLengthMismatch) {
      job->natives.regionInformationRefused = true;
    } else if (status >= 0 && info.allocationBase == region.AllocationBase &&
               info.regionSize <= ~base) {
      end = base + info.regionSize;
    }
  }
  bool confirmed = false;
  if (end == 0 && job->natives.regionInformationRefused && region.Type == MEM_IMAGE) {
    const ULONG_PTR known = KnownImageEnd(job->imageEnds, base);
    if (known != 0) {
      const LockerJob::Outcome tried = ConfirmEnd(gate, job, region, known, next, &confirmed);
      if (tried != LockerJob::kDone || confirmed) return tried;
    }
    if (!ImageEnd(gate, job, base, &end)) return LockerJob::kStopped;
    if (end == known) return LockerJob::kDone;  // refuted just now
    const LockerJob::Outcome read = ConfirmEnd(gate, job, region, end, next, &confirmed);
    if (read == LockerJob::kDone && confirmed) KeepImageEnd(&job->imageEnds, base, end);
    return read;
  }
  return ConfirmEnd(gate, job, region, end, next, &confirmed);
}

// The walk from the cursor. Returns kDone when it has reached the top (or
// cannot serve: walkRefused), or the outcome that stops the job.
LockerJob::Outcome Walk(WorkerGate* gate, LockerJob* job) {
  if (job->natives.queryVirtualMemory == nullptr) {
    job->walkRefused = true;
    return LockerJob::kDone;
  }
  for (;;) {
    MEMORY_BASIC_INFORMATION region = {};
    if (!gate->EnterQuery(reinterpret_cast<const void*>(job->natives.queryVirtualMemory))) {
      return LockerJob::kStopped;
    }
    const LONG status =
        job->natives.queryVirtualMemory(job->process, reinterpret_cast<PVOID>(job->address),
                                        kMemoryBasicInformation, &region, sizeof region, nullptr);
    gate->LeaveQuery();
    if (status == kStatusProcessIsTerminating) return LockerJob::kEnded;
    if (status < 0) {
      // Past the last region the walk is answered STATUS_INVALID_PARAMETER.
      if (job->address == 0 || status != kStatusInvalidParameter) job->walkRefused = true;
      return LockerJob::kDone;
    }
    if ((region.Type == MEM_IMAGE || region.Type == MEM_MAPPED) && region.State != MEM_FREE &&
        region.AllocationBase != job->lastAllocation) {
      // The regions of one allocation follow each other: its name is asked once.
      LONG named = 0;
      if (!AskMappedName(gate, job, job->process, region.BaseAddress, &named)) {
        return LockerJob::kStopped;
      }
      if (named == kStatusProcessIsTerminating) return LockerJob::kEnded;
      if (named == kStatusInvalidInfoClass || named == kStatusNotImplemented) {
        job->walkRefused = true;
        return LockerJob::kDone;
      }
      // Other failures are views without a file (of paging-file sections).
      if (named >= 0 &&
          !KeepName(job, region.Type == MEM_IMAGE ? CORVANE_KIND_MODULE : CORVANE_KIND_MAPPED)) {
        return LockerJob::kMore;  // asked again from here
      }
      job->lastAllocation = region.AllocationBase;
    }
    ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
    if (region.State != MEM_FREE && region.AllocationBase != job->sizedAllocation) {
      job->sizedAllocation = region.AllocationBase;
      const LockerJob::Outcome sized = NextAfterAllocation(gate, job, region, &next);
      if (sized != LockerJob::kDone) return sized;
    }
    if (next <= job->address) return LockerJob::kDone;  // the top of the address space
    job->address = next;
  }
}

// One section: its name through a view when a file backs it.
LockerJob::Outcome ReadSection(WorkerGate* gate, LockerJob* job, HANDLE section) {
  if (job->natives.querySection == nullptr) {
    ++job->sectionsUnread;
    return LockerJob::kDone;
  }
  NtSectionBasicInformation basic = {};
  if (!gate->EnterQuery(reinterpret_cast<const void*>(job->natives.querySection))) {
    return LockerJob::kStopped;
  }
  const LONG status =
      job->natives.querySection(section, kSectionBasicInformation, &basic, sizeof basic, nullptr);
  gate->LeaveQuery();
  if (status < 0) {
    ++job->sectionsUnread;
    return LockerJob::kDone;
  }
  if ((basic.allocationAttributes & (kSecFile | kSecImage)) == 0) {
    return LockerJob::kDone;  // memory of the paging file: no file behind it
  }
  // One page is enough to be named; an image section maps whole.
  SIZE_T size = 0;
  if ((basic.allocationAttributes & kSecImage) == 0) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    size = system.dwPageSize;
    if (basic.maximumSize.QuadPart > 0 &&
        static_cast<ULONGLONG>(basic.maximumSize.QuadPart) < size) {
      size = static_cast<SIZE_T>(basic.maximumSize.QuadPart);
    }
  }
  job->view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, size);
  if (job->view == nullptr) {
    ++job->sectionsUnread;
    return LockerJob::kDone;
  }
  LONG named = 0;
  const bool asked = AskMappedName(gate, job, GetCurrentProcess(), job->view, &named);
  LockerJob::Outcome outcome = LockerJob::kDone;
  if (!asked) {
    outcome = LockerJob::kStopped;
  } else if (named < 0) {
    ++job->sectionsUnread;
  } else if (!KeepName(job, CORVANE_KIND_MAPPED)) {
    outcome = LockerJob::kMore;  // asked again
  }
  void* view = job->view;
  job->view = nullptr;
  UnmapViewOfFile(view);
  return outcome;
}

}  // namespace

ULONG_PTR KnownImageEnd(const LockerImageEnds& ends, ULONG_PTR base) {
  for (ULONG i = 0; i < ends.count; ++i) {
    if (ends.ends[i].base == base) return ends.ends[i].end;
  }
  return 0;
}

void KeepImageEnd(LockerImageEnds* ends, ULONG_PTR base, ULONG_PTR end) {
  for (ULONG i = 0; i < ends->count; ++i) {
    if (ends->ends[i].base == base) {
      ends->ends[i].end = end;
      return;
    }
  }
  if (ends->count < LockerImageEnds::kRoom) ends->ends[ends->count++] = {base, end};
}

void LockerNatives::Load() {
  queryVirtualMemory = NtProc<NtQueryVirtualMemoryFn>("ZwQueryVirtualMemory");
  querySection = NtProc<NtQuerySectionFn>("ZwQuerySection");
  readVirtualMemory = NtProc<NtReadVirtualMemoryFn>("ZwReadVirtualMemory");
}

void ResetLockerJob(LockerJob* job, const LockerNatives& natives) {
  job->natives = natives;
  job->process = nullptr;
  job->sectionCount = 0;
  job->imageEnds.count = 0;
  job->address = 0;
  job->lastAllocation = nullptr;
  job->sizedAllocation = nullptr;
  job->walkDone = false;
  job->sectionCursor = 0;
  job->view = nullptr;
  job->outcome = LockerJob::kDone;
  job->walkRefused = false;
  job->sectionsUnread = 0;
  ClearLockerNames(job);
}

void ClearLockerNames(LockerJob* job) {
  job->nameBytes = 0;
  job->nameCount = 0;
}

const LockerName* NextLockerName(const LockerJob& job, const LockerName* previous) {
  const ULONG offset =
      previous == nullptr
          ? 0
          : static_cast<ULONG>(reinterpret_cast<const unsigned char*>(previous) - job.names) +
                RecordBytes(previous->units);
  if (offset >= job.nameBytes) return nullptr;
  return reinterpret_cast<const LockerName*>(job.names + offset);
}

void ReadLockers(WorkerGate* gate, void* area) {
  LockerJob* job = static_cast<LockerJob*>(area);
  if (!job->walkDone && job->process != nullptr) {
    job->outcome = Walk(gate, job);
    if (job->outcome != LockerJob::kDone) return;
    job->walkDone = true;
  }
  for (; job->sectionCursor < job->sectionCount; ++job->sectionCursor) {
    job->outcome = ReadSection(gate, job, job->sections[job->sectionCursor]);
    if (job->outcome != LockerJob::kDone) return;
  }
  job->outcome = LockerJob::kDone;
}

void ReadLongName(WorkerGate* gate, void* area) {
  LongNameJob* job = static_cast<LongNameJob*>(area);
  constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr ULONG kOpenForBackupIntent = 0x4000;
  constexpr ULONG kOpenReparsePoint = 0x200000;
  constexpr ULONG kOpenNoRecall = 0x400000;
  constexpr ULONG kFileNormalizedNameInformation = 48;
  job->file = nullptr;
  job->status = static_cast<LONG>(0xC0000001);  // STATUS_UNSUCCESSFUL until answered
  NtUnicodeString name = {static_cast<USHORT>(job->nameUnits * sizeof(wchar_t)),
                          static_cast<USHORT>(job->nameUnits * sizeof(wchar_t)), job->name};
  NtObjectAttributes attributes = {sizeof(NtObjectAttributes), nullptr, &name,
                                   kObjCaseInsensitive,        nullptr, nullptr};
  NtIoStatusBlock io = {};
  HANDLE file = nullptr;
  if (!gate->EnterQuery(reinterpret_cast<const void*>(job->openFile))) return;
  job->status = job->openFile(&file, 0, &attributes, &io, kShareAll,
                              kOpenForBackupIntent | kOpenReparsePoint | kOpenNoRecall);
  gate->LeaveQuery();
  if (job->status < 0) return;
  job->file = file;
  if (!gate->EnterQuery(reinterpret_cast<const void*>(job->queryFile))) return;
  job->status = job->queryFile(file, &io, job->answer, sizeof job->answer - 8,
                               kFileNormalizedNameInformation);
  gate->LeaveQuery();
  if (job->status != 0) return;
  ULONG returned = 0;
  if (!gate->EnterQuery(reinterpret_cast<const void*>(job->queryObject))) return;
  job->status = job->queryObject(file, kObjectNameInformation, job->objectName,
                                 sizeof job->objectName - 16, &returned);
  gate->LeaveQuery();
}

}  // namespace survey
}  // namespace corvane
