#include "handles/system_handles.h"

#include <cstring>

#include "base/unique_resource.h"

namespace corvane {

HANDLE g_hHeap = nullptr;

namespace {

using ZwQuerySystemInformationFn = LONG(NTAPI*)(ULONG informationClass, PVOID information,
                                                ULONG length, PULONG returnLength);

constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr SIZE_T kFirstSnapshotSize = 0x8000;

}  // namespace

SYSTEM_HANDLE_INFO* QuerySystemHandles() {
  for (SIZE_T size = kFirstSnapshotSize;; size *= 2) {
    UniqueHeapBlock block(g_hHeap, HeapAlloc(g_hHeap, 0, size));
    if (!block) return nullptr;
    std::memset(block.get(), 0, size);
    HMODULE ntdll = LoadLibraryA("NTDLL.DLL");
    if (ntdll == nullptr) return nullptr;
    auto query = reinterpret_cast<ZwQuerySystemInformationFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwQuerySystemInformation")));
    if (query == nullptr) return nullptr;
    const LONG status =
        query(kSystemHandleInformation, block.get(), static_cast<ULONG>(size), nullptr);
    if (status == kStatusInfoLengthMismatch) continue;
    if (status < 0) return nullptr;
    return block.release<SYSTEM_HANDLE_INFO>();
  }
}

UCHAR GetFileObjectType() {
  UniqueFileHandle nul(
      CreateFileA("NUL", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!nul) return 0;
  UniqueHeapBlock snapshot(g_hHeap, QuerySystemHandles());
  if (!snapshot) return 0;
  const SYSTEM_HANDLE_INFO* info = snapshot.as<SYSTEM_HANDLE_INFO>();
  const USHORT value = static_cast<USHORT>(reinterpret_cast<ULONG_PTR>(nul.get()) & 0xFFFF);
  UCHAR type = 0;
  for (ULONG i = 0; i < info->uCount; ++i) {
    if (info->aSH[i].Handle != value) continue;
    if (info->aSH[i].uIdProcess == GetCurrentProcessId()) {
      type = info->aSH[i].ObjectType;
      break;
    }
  }
  // The snapshot goes back before the handle is closed.
  snapshot.reset();
  return type;
}

}  // namespace corvane
