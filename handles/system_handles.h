// The system-wide handle snapshot and the object type number of files.
#ifndef CORVANE_HANDLES_SYSTEM_HANDLES_H_
#define CORVANE_HANDLES_SYSTEM_HANDLES_H_

#include <windows.h>

#include <cstddef>

namespace corvane {

// The heap of snapshot and request blocks: the process's default heap, set
// by the detection run before any routine here runs. Null at load.
extern HANDLE g_hHeap;

// One open handle, as information class 16 (SystemHandleInformation) lists
// it for a 32-bit process.
struct SYSTEM_HANDLE {
  ULONG uIdProcess;   // id of the holding process
  UCHAR ObjectType;   // object type number
  UCHAR Flags;        // handle attributes
  USHORT Handle;      // handle value within the holding process
  PVOID pObject;      // object address in the system's space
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

// Takes a snapshot of every handle in the system with
// ntdll!ZwQuerySystemInformation (class 16), looked up afresh on every try.
// Starts with a zero-filled block of 32 KiB from g_hHeap and doubles it for
// as long as the service answers exactly STATUS_INFO_LENGTH_MISMATCH, giving
// each refused block back before the next is taken. Returns the block on any
// status that is not negative; the caller owns it and gives it back with
// HeapFree(g_hHeap, 0, block). Returns null, holding nothing, when the heap
// refuses a block, the service cannot be found, or it fails.
// Writes no debugger line.
SYSTEM_HANDLE_INFO* QuerySystemHandles();

// Learns the object type number of file objects: opens the null device, finds
// the caller's own entry for that handle (matched on the low 16 bits of its
// value) in one snapshot, then gives the snapshot back and closes the handle.
// Returns 0 when the number cannot be learnt. Writes no debugger line.
UCHAR GetFileObjectType();

}  // namespace corvane

#endif  // CORVANE_HANDLES_SYSTEM_HANDLES_H_
