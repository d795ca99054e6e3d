/*
 * Copies the system's list of open handles into one heap block and learns from it which type
 * number marks a file. QuerySystemInformationBlock grows the block until the answer fits;
 * HandleSnapshot owns it and hides which of two record layouts it holds. GetFileObjectType then
 * looks up a handle it has just opened itself. g_hHeap must be set before that call, because its
 * snapshot is allocated there.
 */
#include "handles/system_handles.h"

#include <winternl.h>

#include <cstring>

#include "base/nt_api.h"
#include "base/nt_status.h"
#include "base/unique_resource.h"

namespace corvane {

HANDLE g_hHeap = nullptr;

namespace {

constexpr ULONG kSystemHandleInformation = 16;
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr SIZE_T kFirstSnapshotSize = 0x8000;
constexpr SIZE_T kLargestSnapshotSize = 0x80000000u;

}  // namespace

void* QuerySystemInformationBlock(HANDLE heap, ULONG infoClass, LONG* status) {
  LONG ignored;
  if (status == nullptr) status = &ignored;
  // Sixteen doublings lead from 0x8000 to 0x80000000, the last size tried; a mismatch there ends
  // in kStatusNoMemory.
  for (SIZE_T size = kFirstSnapshotSize;; size *= 2) {
    UniqueHeapBlock block(heap, HeapAlloc(heap, 0, size));
    if (!block) break;  // STATUS_NO_MEMORY
    std::memset(block.get(), 0, size);
    HMODULE ntdll = LoadLibraryA("NTDLL.DLL");
    if (ntdll == nullptr) {
      *status = kStatusProcedureNotFound;
      return nullptr;
    }
    auto query = reinterpret_cast<NtQuerySystemInformationFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwQuerySystemInformation")));
    if (query == nullptr) {
      *status = kStatusProcedureNotFound;
      return nullptr;
    }
    *status = query(infoClass, block.get(), static_cast<ULONG>(size), nullptr);
    if (*status == kStatusInfoLengthMismatch) {
      // The next size would pass 2 GiB (and wrap a 32-bit size to 0).
      if (size >= kLargestSnapshotSize) break;
      continue;
    }
    if (*status < 0) return nullptr;
    return block.release();
  }
  *status = kStatusNoMemory;
  return nullptr;
}

bool HandleSnapshot::Take(LONG* status) {
  Reset();
  LONG answer = 0;
  block_ = QuerySystemInformationBlock(heap_, kSystemExtendedHandleInformation, &answer);
  // Fixed before the class 16 retry, because count_ and at() choose the record layout by this
  // flag, and the wrong layout would misread the block.
  extended_ = block_ != nullptr;
  if (block_ == nullptr && (answer == kStatusInvalidInfoClass || answer == kStatusNotImplemented)) {
    block_ = QuerySystemInformationBlock(heap_, kSystemHandleInformation, &answer);
  }
  if (status != nullptr) *status = answer;
  if (block_ == nullptr) return false;
  count_ = extended_ ? static_cast<const SYSTEM_HANDLE_INFO_EX*>(block_)->uCount
                     : static_cast<const SYSTEM_HANDLE_INFO*>(block_)->uCount;
  return true;
}

// Clearing the fields makes a second call harmless, so the destructor may run after an explicit
// Reset.
void HandleSnapshot::Reset() {
  if (block_ != nullptr) {
    LastErrorKeeper keep;
    HeapFree(heap_, 0, block_);
  }
  block_ = nullptr;
  extended_ = false;
  count_ = 0;
}

// The index is not checked: it must be below count(), and the snapshot must be valid.
HandleSnapshot::Entry HandleSnapshot::at(ULONG_PTR index) const {
  if (extended_) {
    const SYSTEM_HANDLE_EX& e = static_cast<const SYSTEM_HANDLE_INFO_EX*>(block_)->aSH[index];
    return {e.uIdProcess, e.hValue, e.GrantedAccess, e.uObjectType};
  }
  const SYSTEM_HANDLE& e = static_cast<const SYSTEM_HANDLE_INFO*>(block_)->aSH[index];
  return {e.uIdProcess, e.Handle, e.GrantedAccess, e.ObjectType};
}

USHORT FindOwnHandleType(const HandleSnapshot& snapshot, HANDLE handle) {
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(handle);
  // Class 16 stores a USHORT, so a handle value of 0x12344 is listed, and must be sought, as
  // 0x2344.
  if (!snapshot.extended()) value &= 0xFFFF;
  const ULONG_PTR self = GetCurrentProcessId();
  for (ULONG_PTR i = 0; i < snapshot.count(); ++i) {
    const HandleSnapshot::Entry e = snapshot.at(i);
    if (e.value == value && e.processId == self) return e.objectType;
  }
  return 0;
}

DWORD Win32ErrorFromStatus(LONG status) { return RtlNtStatusToDosError(status); }

USHORT GetFileObjectType(DWORD* error) {
  DWORD ignored;
  if (error == nullptr) error = &ignored;
  // Opened before the snapshot is taken and held until after the search, so that the list contains
  // an entry of known type for this process.
  UniqueFileHandle nul(CreateFileA("NUL", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!nul) {
    *error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_OPEN_FAILED;
    return 0;
  }
  HandleSnapshot snapshot(g_hHeap);
  LONG status = 0;
  if (!snapshot.Take(&status)) {
    *error = Win32ErrorFromStatus(status);
    return 0;
  }
  const USHORT type = FindOwnHandleType(snapshot, nul.get());
  // The snapshot goes back before the handle is closed.
  snapshot.Reset();
  // Zero serves as the "not found" answer of FindOwnHandleType, so it is never passed on as a
  // usable type.
  if (type == 0) *error = ERROR_NOT_FOUND;
  return type;
}

}  // namespace corvane
