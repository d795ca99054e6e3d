// The system-wide handle snapshot and the object type number of files.
#ifndef CORVANE_HANDLES_SYSTEM_HANDLES_H_
#define CORVANE_HANDLES_SYSTEM_HANDLES_H_

#include <windows.h>

#include <cstddef>

namespace corvane {

// The classic run's heap of snapshot and request blocks: the process's
// default heap, set by DetectFileUsed before it takes a snapshot or starts a
// name query. Null at load. The modern survey passes its heap itself.
extern HANDLE g_hHeap;

// One open handle, as information class 16 (SystemHandleInformation) lists
// it for a 32-bit process.
struct SYSTEM_HANDLE {
  ULONG uIdProcess;  // id of the holding process
  UCHAR ObjectType;  // object type number
  UCHAR Flags;       // handle attributes
  USHORT Handle;     // handle value within the holding process
  PVOID pObject;     // object address in the system's space
  ACCESS_MASK GrantedAccess;
};

struct SYSTEM_HANDLE_INFO {
  ULONG uCount;
  SYSTEM_HANDLE aSH[1];  // uCount entries
};

#if !defined(_WIN64)
static_assert(sizeof(SYSTEM_HANDLE) == 16, "SYSTEM_HANDLE is 16 bytes");
static_assert(offsetof(SYSTEM_HANDLE, ObjectType) == 4, "SYSTEM_HANDLE.ObjectType");
static_assert(offsetof(SYSTEM_HANDLE, Handle) == 6, "SYSTEM_HANDLE.Handle");
static_assert(offsetof(SYSTEM_HANDLE, pObject) == 8, "SYSTEM_HANDLE.pObject");
static_assert(offsetof(SYSTEM_HANDLE, GrantedAccess) == 12, "SYSTEM_HANDLE.GrantedAccess");
static_assert(offsetof(SYSTEM_HANDLE_INFO, aSH) == 4, "SYSTEM_HANDLE_INFO.aSH");
#endif

// One open handle, as information class 64 (SystemExtendedHandleInformation)
// lists it: process ids and handle values at full width, a 16-bit type.
struct SYSTEM_HANDLE_EX {
  PVOID pObject;         // object address in the system's space
  ULONG_PTR uIdProcess;  // id of the holding process
  ULONG_PTR hValue;      // handle value within the holding process
  ACCESS_MASK GrantedAccess;
  USHORT uCreatorBackTrace;
  USHORT uObjectType;  // object type number (the position in the type list)
  ULONG uAttributes;
  ULONG uReserved;
};

struct SYSTEM_HANDLE_INFO_EX {
  ULONG_PTR uCount;
  ULONG_PTR uReserved;
  SYSTEM_HANDLE_EX aSH[1];  // uCount entries
};

#if defined(_WIN64)
static_assert(sizeof(SYSTEM_HANDLE) == 24, "class 16 entry on x64");
static_assert(offsetof(SYSTEM_HANDLE_INFO, aSH) == 8, "class 16 header on x64");
static_assert(sizeof(SYSTEM_HANDLE_EX) == 40, "class 64 entry on x64");
static_assert(offsetof(SYSTEM_HANDLE_EX, uIdProcess) == 8, "SYSTEM_HANDLE_EX.uIdProcess");
static_assert(offsetof(SYSTEM_HANDLE_EX, hValue) == 16, "SYSTEM_HANDLE_EX.hValue");
static_assert(offsetof(SYSTEM_HANDLE_EX, GrantedAccess) == 24, "SYSTEM_HANDLE_EX.GrantedAccess");
static_assert(offsetof(SYSTEM_HANDLE_EX, uObjectType) == 30, "SYSTEM_HANDLE_EX.uObjectType");
static_assert(offsetof(SYSTEM_HANDLE_INFO_EX, aSH) == 16, "class 64 header on x64");
#else
static_assert(sizeof(SYSTEM_HANDLE_EX) == 28, "class 64 entry");
static_assert(offsetof(SYSTEM_HANDLE_EX, uIdProcess) == 4, "SYSTEM_HANDLE_EX.uIdProcess");
static_assert(offsetof(SYSTEM_HANDLE_EX, hValue) == 8, "SYSTEM_HANDLE_EX.hValue");
static_assert(offsetof(SYSTEM_HANDLE_EX, GrantedAccess) == 12, "SYSTEM_HANDLE_EX.GrantedAccess");
static_assert(offsetof(SYSTEM_HANDLE_EX, uObjectType) == 18, "SYSTEM_HANDLE_EX.uObjectType");
static_assert(offsetof(SYSTEM_HANDLE_INFO_EX, aSH) == 8, "class 64 header");
#endif

// Asks ntdll!ZwQuerySystemInformation for `infoClass`, looked up afresh on
// every try. Starts with a zero-filled block of 32 KiB from `heap` and
// doubles it for as long as the service answers exactly
// STATUS_INFO_LENGTH_MISMATCH, giving each refused block back before the next
// is taken; stops before a block would exceed 0x80000000 bytes. Returns the
// block on any status that is not negative (the caller gives it back with
// HeapFree(heap, 0, block)). Returns null, holding nothing, otherwise;
// `*status` (may be null) then holds the service's status,
// STATUS_NO_MEMORY (0xC0000017) when the heap refused a block or the size
// limit was reached, or STATUS_PROCEDURE_NOT_FOUND (0xC000007A) when the
// service cannot be found. Writes no debugger line.
void* QuerySystemInformationBlock(HANDLE heap, ULONG infoClass, LONG* status);

// A snapshot of every handle in the system, at full width where the system
// offers it. Owns its block, taken from the heap it is given.
class HandleSnapshot {
 public:
  // One entry, widened to the snapshot's own terms.
  struct Entry {
    ULONG_PTR processId;
    ULONG_PTR value;
    ACCESS_MASK grantedAccess;
    USHORT objectType;
  };

  explicit HandleSnapshot(HANDLE heap) : heap_(heap) {}
  HandleSnapshot(const HandleSnapshot&) = delete;
  HandleSnapshot& operator=(const HandleSnapshot&) = delete;
  ~HandleSnapshot() { Reset(); }

  // Takes a new snapshot with class 64; when the service refuses that class
  // as unknown (STATUS_INVALID_INFO_CLASS, STATUS_NOT_IMPLEMENTED), with
  // class 16, whose process ids and handle values are 16 bits wide. Gives
  // back the block it held first. False when no snapshot could be taken, with
  // the NT status of QuerySystemInformationBlock in `*status` (may be null).
  bool Take(LONG* status);
  void Reset();

  bool valid() const { return block_ != nullptr; }
  bool extended() const { return extended_; }
  ULONG_PTR count() const { return count_; }
  Entry at(ULONG_PTR index) const;

 private:
  HANDLE heap_;
  void* block_ = nullptr;
  bool extended_ = false;
  ULONG_PTR count_ = 0;
};

// The object type number under which `snapshot` lists `handle` of the calling
// process, or 0 when it does not list it. Class 16 entries are matched on the
// low 16 bits of the handle value.
USHORT FindOwnHandleType(const HandleSnapshot& snapshot, HANDLE handle);

// The Win32 error that stands for an NT status (RtlNtStatusToDosError), for
// callers that report a failed snapshot through GetLastError.
DWORD Win32ErrorFromStatus(LONG status);

// Learns the object type number of file objects: opens the null device, takes
// one HandleSnapshot (of g_hHeap), finds the caller's own entry for that handle (on class
// 64 the whole handle value and process id; on class 16 the low 16 bits of
// the value, all that class carries), gives the snapshot back and then closes
// the handle. Returns 0 when the number cannot be learnt, with `*error` (may
// be null) holding why: CreateFileA's last error, the snapshot's status as a
// Win32 error (ERROR_NOT_ENOUGH_MEMORY when the heap refused a block), or
// ERROR_NOT_FOUND when the snapshot does not list the handle. `*error` is
// left untouched on success. Writes no debugger line.
USHORT GetFileObjectType(DWORD* error);

}  // namespace corvane

#endif  // CORVANE_HANDLES_SYSTEM_HANDLES_H_
