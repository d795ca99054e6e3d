#include "survey/locker_read.h"

#include <psapi.h>

#include <cstdlib>

#include "detect/corvane.h"
#include "process/process_identity.h"

namespace corvane {
namespace survey {

namespace {

constexpr ULONG kMemoryBasicInformation = 0;
constexpr ULONG kMemoryMappedFilenameInformation = 2;
constexpr ULONG kSectionBasicInformation = 0;
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);
constexpr LONG kStatusProcessIsTerminating = static_cast<LONG>(0xC000010A);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
constexpr ULONG kSecFile = 0x800000;
constexpr ULONG kSecImage = 0x1000000;

// UNICODE_STRING, as class 2 writes it at the start of its buffer.
struct CountedName {
  USHORT length;  // bytes
  USHORT maximumLength;
  PWSTR buffer;
};

struct SectionBasicInformation {
  PVOID baseAddress;
  ULONG allocationAttributes;
  LARGE_INTEGER maximumSize;
};

#if defined(_WIN64)
static_assert(sizeof(SectionBasicInformation) == 24, "SECTION_BASIC_INFORMATION on x64");
#else
static_assert(sizeof(SectionBasicInformation) == 16, "SECTION_BASIC_INFORMATION");
#endif

// What one walk learnt.
enum class Walk { kDone, kRefused, kEnded, kGivenUp, kOutOfMemory };

// Whether a 32-bit reader on a 64-bit system looks at a 64-bit process,
// whose modules load above 4 GB where its walk cannot reach.
bool IsWiderThanReader(HANDLE process) {
#if defined(_WIN64)
  (void)process;
  return false;
#else
  BOOL selfWow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &selfWow64) || !selfWow64) return false;
  BOOL targetWow64 = TRUE;
  return IsWow64Process(process, &targetWow64) && !targetWow64;
#endif
}

// Class 2 of `address` in `process` into `buffer`: the name, or a status.
LONG QueryMappedName(const LockerNatives& natives, QueryGate* gate, HANDLE process,
                     PVOID address, NameBuffer* buffer, bool* givenUp) {
  if (!gate->Enter()) {
    *givenUp = true;
    return kStatusInvalidParameter;
  }
  const LONG status = natives.queryVirtualMemory(process, address, kMemoryMappedFilenameInformation,
                                                 buffer->bytes, sizeof buffer->bytes, nullptr);
  if (!gate->Leave()) *givenUp = true;
  return status;
}

bool KeepName(const NameBuffer& buffer, DWORD kind, ProcessReading* reading) {
  const CountedName* name = reinterpret_cast<const CountedName*>(buffer.bytes);
  if (name->length == 0 || name->buffer == nullptr) return true;
  return reading->AddName(name->buffer, name->length / sizeof(wchar_t), kind);
}

Walk WalkAddressSpace(const LockerNatives& natives, QueryGate* gate, NameBuffer* buffer,
                      ProcessReading* reading) {
  if (natives.queryVirtualMemory == nullptr) return Walk::kRefused;
  ULONG_PTR address = 0;
  PVOID lastAllocation = nullptr;
  bool askedAny = false;
  for (;;) {
    MEMORY_BASIC_INFORMATION region = {};
    if (!gate->Enter()) return Walk::kGivenUp;
    const LONG status =
        natives.queryVirtualMemory(reading->process, reinterpret_cast<PVOID>(address),
                                   kMemoryBasicInformation, &region, sizeof region, nullptr);
    if (!gate->Leave()) return Walk::kGivenUp;
    if (status == kStatusProcessIsTerminating) return Walk::kEnded;
    if (status < 0) {
      // Past the last region the walk is answered STATUS_INVALID_PARAMETER.
      return address != 0 && status == kStatusInvalidParameter ? Walk::kDone : Walk::kRefused;
    }
    if ((region.Type == MEM_IMAGE || region.Type == MEM_MAPPED) && region.State != MEM_FREE &&
        region.AllocationBase != lastAllocation) {
      // The regions of one allocation follow each other: its name is asked once.
      lastAllocation = region.AllocationBase;
      bool givenUp = false;
      const LONG named =
          QueryMappedName(natives, gate, reading->process, region.BaseAddress, buffer, &givenUp);
      if (givenUp) return Walk::kGivenUp;
      if (named == kStatusProcessIsTerminating) return Walk::kEnded;
      if (!askedAny && (named == kStatusInvalidInfoClass || named == kStatusNotImplemented)) {
        return Walk::kRefused;
      }
      askedAny = true;
      // Other failures are regions without a file (views of paging-file sections).
      if (named >= 0 &&
          !KeepName(*buffer, region.Type == MEM_IMAGE ? CORVANE_KIND_MODULE : CORVANE_KIND_MAPPED,
                    reading)) {
        return Walk::kOutOfMemory;
      }
    }
    const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
    if (next <= address) return Walk::kDone;  // the top of the address space
    address = next;
  }
}

// The module list, for where the walk cannot serve. False when it cannot be
// read either (a process created suspended answers ERROR_PARTIAL_COPY).
bool ReadModuleList(QueryGate* gate, NameBuffer* buffer, ProcessReading* reading, bool* givenUp,
                    bool* outOfMemory) {
  HMODULE* modules = reinterpret_cast<HMODULE*>(buffer->bytes);
  const DWORD room = static_cast<DWORD>(sizeof buffer->bytes / 2);
  DWORD needed = 0;
  if (!gate->Enter()) return !(*givenUp = true);
  const BOOL listed =
      EnumProcessModulesEx(reading->process, modules, room, &needed, LIST_MODULES_ALL);
  if (!gate->Leave()) return !(*givenUp = true);
  if (!listed) return false;
  const DWORD count = (needed < room ? needed : room) / sizeof(HMODULE);
  wchar_t* name = reinterpret_cast<wchar_t*>(buffer->bytes + room);
  const DWORD nameRoom = static_cast<DWORD>((sizeof buffer->bytes - room) / sizeof(wchar_t));
  for (DWORD i = 0; i < count; ++i) {
    if (!gate->Enter()) return !(*givenUp = true);
    const DWORD length = GetModuleFileNameExW(reading->process, modules[i], name, nameRoom);
    if (!gate->Leave()) return !(*givenUp = true);
    if (length != 0 && !reading->AddName(name, length, CORVANE_KIND_MODULE)) {
      *outOfMemory = true;
      return false;
    }
  }
  return needed <= room;
}

// One section handle of the process: a duplicate; its name through a view
// when it is backed by a file. False when it could not be read.
bool ReadSection(const LockerNatives& natives, QueryGate* gate, NameBuffer* buffer,
                 ULONG_PTR value, ProcessReading* reading, bool* givenUp, bool* outOfMemory) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(reading->process, reinterpret_cast<HANDLE>(value), GetCurrentProcess(),
                       &duplicate, SECTION_QUERY | SECTION_MAP_READ, FALSE, 0)) {
    // A handle closed since the snapshot no longer ties the process to anything.
    return GetLastError() == ERROR_INVALID_HANDLE;
  }
  reading->section = duplicate;
  bool read = false;
  SectionBasicInformation basic = {};
  if (!gate->Enter()) return !(*givenUp = true);
  const LONG status =
      natives.querySection(duplicate, kSectionBasicInformation, &basic, sizeof basic, nullptr);
  if (!gate->Leave()) return !(*givenUp = true);
  if (status >= 0 && (basic.allocationAttributes & (kSecFile | kSecImage)) == 0) {
    read = true;  // memory of the paging file: no file behind it
  } else if (status >= 0) {
    // One page is enough to be named; an image section maps whole.
    SIZE_T size = 0;
    if ((basic.allocationAttributes & kSecImage) == 0) {
      SYSTEM_INFO system;
      GetSystemInfo(&system);
      size = basic.maximumSize.QuadPart > 0 &&
                     static_cast<ULONGLONG>(basic.maximumSize.QuadPart) < system.dwPageSize
                 ? static_cast<SIZE_T>(basic.maximumSize.QuadPart)
                 : system.dwPageSize;
    }
    if (!gate->Enter()) return !(*givenUp = true);
    reading->view = MapViewOfFile(duplicate, FILE_MAP_READ, 0, 0, size);
    if (!gate->Leave()) return !(*givenUp = true);
    if (reading->view != nullptr) {
      const LONG named = QueryMappedName(natives, gate, GetCurrentProcess(), reading->view,
                                         buffer, givenUp);
      if (*givenUp) return false;
      if (named >= 0) {
        read = true;
        if (!KeepName(*buffer, CORVANE_KIND_MAPPED, reading)) *outOfMemory = true;
      }
      void* view = reading->view;
      reading->view = nullptr;
      UnmapViewOfFile(view);
    }
  }
  reading->section = nullptr;
  CloseHandle(duplicate);
  return read;
}

}  // namespace

void LockerNatives::Load() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return;
  queryVirtualMemory = reinterpret_cast<QueryVirtualMemoryFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwQueryVirtualMemory")));
  querySection = reinterpret_cast<QuerySectionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwQuerySection")));
}

ProcessReading::~ProcessReading() {
  ReleaseProcessReading(this);
  std::free(kinds);
}

bool ProcessReading::AddName(const wchar_t* name, std::size_t length, DWORD kind) {
  if (names.size() == kindCapacity) {
    const std::size_t capacity = kindCapacity == 0 ? 32 : kindCapacity * 2;
    DWORD* grown = static_cast<DWORD*>(std::realloc(kinds, capacity * sizeof(DWORD)));
    if (grown == nullptr) return false;
    kinds = grown;
    kindCapacity = capacity;
  }
  if (!names.Append(name, length)) return false;
  kinds[names.size() - 1] = kind;
  return true;
}

void ReleaseProcessReading(ProcessReading* reading) {
  if (reading->view != nullptr) UnmapViewOfFile(reading->view);
  reading->view = nullptr;
  if (reading->section != nullptr) CloseHandle(reading->section);
  reading->section = nullptr;
  if (reading->process != nullptr) CloseHandle(reading->process);
  reading->process = nullptr;
}

void ReadProcess(const LockerNatives& natives, QueryGate* gate, NameBuffer* buffer,
                 ProcessReading* reading) {
  const DWORD duplicate = reading->sectionCount != 0 ? PROCESS_DUP_HANDLE : 0;
  reading->process =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | duplicate, FALSE, reading->pid);
  bool full = reading->process != nullptr;
  if (!full) {
    reading->process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, reading->pid);
  }
  if (reading->process == nullptr) {
    // ERROR_INVALID_PARAMETER: no such process any more.
    reading->outcome = GetLastError() == ERROR_INVALID_PARAMETER ? ProcessReading::kEnded
                                                                 : ProcessReading::kUnread;
    return;
  }
  bool complete = QueryProcessImagePathW(reading->process, &reading->image);
  if (!complete) {
    DWORD code = STILL_ACTIVE;
    if (GetExitCodeProcess(reading->process, &code) && code != STILL_ACTIVE) {
      reading->outcome = ProcessReading::kEnded;
      ReleaseProcessReading(reading);
      return;
    }
  }
  bool outOfMemory = false;
  bool givenUp = false;
  if (!full || IsWiderThanReader(reading->process)) {
    complete = false;
  } else {
    switch (WalkAddressSpace(natives, gate, buffer, reading)) {
      case Walk::kDone:
        break;
      case Walk::kEnded:
        reading->outcome = ProcessReading::kEnded;
        ReleaseProcessReading(reading);
        return;
      case Walk::kGivenUp:
        return;
      case Walk::kOutOfMemory:
        outOfMemory = true;
        break;
      case Walk::kRefused:
        // The modules can still be named; the views cannot.
        complete = false;
        ReadModuleList(gate, buffer, reading, &givenUp, &outOfMemory);
        if (givenUp) return;
        break;
    }
  }
  if (reading->sectionCount != 0 && full && !outOfMemory) {
    if (natives.querySection == nullptr) complete = false;
    for (std::size_t i = 0; i < reading->sectionCount && natives.querySection != nullptr; ++i) {
      if (!ReadSection(natives, gate, buffer, reading->sections[i], reading, &givenUp,
                       &outOfMemory)) {
        if (givenUp) return;
        complete = false;
      }
      if (outOfMemory) break;
    }
  }
  ReleaseProcessReading(reading);
  reading->outcome = outOfMemory ? ProcessReading::kOutOfMemory
                     : complete  ? ProcessReading::kRead
                                 : ProcessReading::kUnread;
}

}  // namespace survey
}  // namespace corvane
