// The native records and services of ntdll that the library uses, declared
// once. The services are looked up at run time (NtProc), as the SDK's
// winternl.h declares only some of them and its ntstatus.h clashes with
// windows.h; base/nt_status.h has the status values.
#ifndef CORVANE_BASE_NT_API_H_
#define CORVANE_BASE_NT_API_H_

#include <windows.h>

#include <cstddef>

namespace corvane {

// UNICODE_STRING: `length` and `maximumLength` in bytes, not terminated.
struct NtUnicodeString {
  USHORT length;
  USHORT maximumLength;
  PWSTR buffer;
};

// IO_STATUS_BLOCK (its Status and Pointer share the first field).
struct NtIoStatusBlock {
  LONG_PTR status;
  ULONG_PTR information;
};

// OBJECT_ATTRIBUTES.
struct NtObjectAttributes {
  ULONG length;
  HANDLE rootDirectory;
  NtUnicodeString* objectName;
  ULONG attributes;
  PVOID securityDescriptor;
  PVOID securityQualityOfService;
};
constexpr ULONG kObjCaseInsensitive = 0x40;  // OBJ_CASE_INSENSITIVE

// MEMORY_REGION_INFORMATION: the first four fields are those of every
// version; later ones append fields, so the room given is the largest.
struct NtRegionInformation {
  PVOID allocationBase;
  ULONG allocationProtect;
  ULONG regionType;
  SIZE_T regionSize;  // of the whole allocation
  SIZE_T commitSize;
  ULONG_PTR partitionId;
  ULONG_PTR nodePreference;
};

// PROCESS_BASIC_INFORMATION.
struct NtProcessBasicInformation {
  LONG exitStatus;
  PVOID pebBaseAddress;
  ULONG_PTR affinityMask;
  LONG basePriority;
  ULONG_PTR uniqueProcessId;
  ULONG_PTR inheritedFromUniqueProcessId;
};

// PROCESS_EXTENDED_BASIC_INFORMATION (Vista and later): what
// ProcessBasicInformation answers when the length asks for it, the basic
// record after a size field, then the flags.
struct NtProcessExtendedBasicInformation {
  SIZE_T size;
  NtProcessBasicInformation basic;
  ULONG flags;
};

// SECTION_BASIC_INFORMATION.
struct NtSectionBasicInformation {
  PVOID baseAddress;
  ULONG allocationAttributes;
  LARGE_INTEGER maximumSize;
};

#if defined(_WIN64)
static_assert(sizeof(NtUnicodeString) == 16 && sizeof(NtIoStatusBlock) == 16 &&
                  sizeof(NtObjectAttributes) == 48,
              "native records on x64");
static_assert(sizeof(NtSectionBasicInformation) == 24, "SECTION_BASIC_INFORMATION on x64");
static_assert(sizeof(NtProcessBasicInformation) == 48 &&
                  sizeof(NtProcessExtendedBasicInformation) == 64,
              "PROCESS_BASIC_INFORMATION on x64");
#else
static_assert(sizeof(NtUnicodeString) == 8 && sizeof(NtIoStatusBlock) == 8 &&
                  sizeof(NtObjectAttributes) == 24,
              "native records on x86");
static_assert(sizeof(NtSectionBasicInformation) == 16, "SECTION_BASIC_INFORMATION on x86");
static_assert(sizeof(NtProcessBasicInformation) == 24 &&
                  sizeof(NtProcessExtendedBasicInformation) == 32,
              "PROCESS_BASIC_INFORMATION on x86");
#endif

// Information classes.
constexpr ULONG kObjectNameInformation = 1;    // NtQueryObject
constexpr ULONG kFileStandardInformation = 5;  // NtQueryInformationFile
constexpr ULONG kFileNameInformation = 9;      // NtQueryInformationFile
constexpr ULONG kMemoryBasicInformation = 0;   // NtQueryVirtualMemory
constexpr ULONG kMemoryMappedFilenameInformation = 2;
constexpr ULONG kMemoryRegionInformation = 3;
constexpr ULONG kSectionBasicInformation = 0;  // NtQuerySection
constexpr ULONG kProcessBasicInformation = 0;  // NtQueryInformationProcess

// The services, Nt and Zw alike (the same entry points in user mode).
using NtQueryObjectFn = LONG(NTAPI*)(HANDLE handle, ULONG informationClass, PVOID information,
                                     ULONG length, PULONG returnLength);
using NtQueryInformationFileFn = LONG(NTAPI*)(HANDLE file, PVOID ioStatus, PVOID information,
                                              ULONG length, ULONG informationClass);
using NtQueryVolumeInformationFileFn = LONG(NTAPI*)(HANDLE file, PVOID ioStatus, PVOID information,
                                                    ULONG length, ULONG informationClass);
using NtQueryAttributesFileFn = LONG(NTAPI*)(PVOID objectAttributes, PVOID basicInformation);
using NtQuerySystemInformationFn = LONG(NTAPI*)(ULONG informationClass, PVOID information,
                                                ULONG length, PULONG returnLength);
using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE process, ULONG informationClass,
                                                 PVOID information, ULONG length,
                                                 PULONG returnLength);
using NtQueryVirtualMemoryFn = LONG(NTAPI*)(HANDLE process, PVOID address, ULONG informationClass,
                                            PVOID information, SIZE_T length, PSIZE_T returnLength);
using NtReadVirtualMemoryFn = LONG(NTAPI*)(HANDLE process, PVOID address, PVOID buffer,
                                           SIZE_T length, PSIZE_T read);
using NtQuerySectionFn = LONG(NTAPI*)(HANDLE section, ULONG informationClass, PVOID information,
                                      SIZE_T length, PSIZE_T returnLength);

// A service of the ntdll that the process has loaded, by its exported name;
// null when this system lacks it. Looked up on each call (GetProcAddress),
// so a caller keeps what it needs for a run.
template <typename Fn>
Fn NtProc(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

}  // namespace corvane

#endif  // CORVANE_BASE_NT_API_H_
