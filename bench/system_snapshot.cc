/*
 * Reads the system's handle table through the test support code and reduces it to the counts a
 * benchmark needs. FileObjectType finds its own handle in a fresh snapshot to learn the type
 * number by which Measure picks out file handles.
 */
#include "bench/system_snapshot.h"

namespace corvane_bench {

QuerySystemInformationFn RealQuerySystemInformation() {
  return corvane_test::ProcAddressScript::RealQuerySystemInformation();
}

QueryInformationFileFn RealQueryInformationFile() {
  return corvane_test::ProcAddressScript::RealQueryInformationFile();
}

std::vector<HandleEntry> TakeSnapshot() { return corvane_test::RealSnapshot(); }

std::vector<HandleEntry> OwnEntries(const std::vector<HandleEntry>& snapshot,
                                    const std::vector<HANDLE>& handles) {
  std::vector<HandleEntry> own;
  for (const HandleEntry& e : snapshot) {
    if (e.processId != GetCurrentProcessId()) continue;
    for (HANDLE h : handles) {
      // The handle is cut to its low 16 bits before the comparison, so 0x10004 matches an entry
      // holding 0x0004.
      if (e.handle == static_cast<USHORT>(reinterpret_cast<ULONG_PTR>(h))) own.push_back(e);
    }
  }
  return own;
}

UCHAR FileObjectType() {
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return 0;
  // The handle has to be open while the snapshot is taken, or the table would not list it.
  const std::vector<HandleEntry> own = OwnEntries(TakeSnapshot(), {nul});
  CloseHandle(nul);
  return own.empty() ? 0 : own.front().objectType;
}

SnapshotSize Measure(const std::vector<HandleEntry>& entries, UCHAR fileType) {
  SnapshotSize size = {entries.size(), 0};
  for (const HandleEntry& e : entries) {
    if (e.processId > 4 && e.objectType == fileType) ++size.examined;
  }
  return size;
}

}  // namespace corvane_bench
