#include "bench/system_snapshot.h"

namespace corvane_bench {

QuerySystemInformationFn RealQuerySystemInformation() {
  static const auto fn = reinterpret_cast<QuerySystemInformationFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "ZwQuerySystemInformation")));
  return fn;
}

QueryInformationFileFn RealQueryInformationFile() {
  static const auto fn = reinterpret_cast<QueryInformationFileFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "ZwQueryInformationFile")));
  return fn;
}

std::vector<HandleEntry> TakeSnapshot() {
  std::vector<BYTE> buffer(1 << 17);
  for (;;) {
    const LONG status = RealQuerySystemInformation()(kSystemHandleInformation, buffer.data(),
                                                     static_cast<ULONG>(buffer.size()), nullptr);
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status < 0) return {};
    break;
  }
  const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
  const auto* first = reinterpret_cast<const HandleEntry*>(buffer.data() + sizeof(ULONG));
  return std::vector<HandleEntry>(first, first + count);
}

std::vector<HandleEntry> OwnEntries(const std::vector<HandleEntry>& snapshot,
                                    const std::vector<HANDLE>& handles) {
  std::vector<HandleEntry> own;
  for (const HandleEntry& e : snapshot) {
    if (e.process_id != GetCurrentProcessId()) continue;
    for (HANDLE h : handles) {
      if (e.handle == static_cast<USHORT>(reinterpret_cast<ULONG_PTR>(h))) own.push_back(e);
    }
  }
  return own;
}

UCHAR FileObjectType() {
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return 0;
  const std::vector<HandleEntry> own = OwnEntries(TakeSnapshot(), {nul});
  CloseHandle(nul);
  return own.empty() ? 0 : own.front().object_type;
}

SnapshotSize Measure(const std::vector<HandleEntry>& entries, UCHAR file_type) {
  SnapshotSize size = {entries.size(), 0};
  for (const HandleEntry& e : entries) {
    if (e.process_id > 4 && e.object_type == file_type) ++size.examined;
  }
  return size;
}

}  // namespace corvane_bench
