// The system-wide handle snapshot (native information class 16), as the
// benchmarks read it for themselves.
#ifndef CORVANE_BENCH_SYSTEM_SNAPSHOT_H_
#define CORVANE_BENCH_SYSTEM_SNAPSHOT_H_

#include <windows.h>

#include <cstddef>
#include <vector>

#include "tests/support/proc_address_script.h"

namespace corvane_bench {

// One entry of a class-16 snapshot, in the layout the system fills.
using corvane_test::HandleEntry;
using QuerySystemInformationFn = corvane_test::ZwQuerySystemInformationFn;
using QueryInformationFileFn = corvane_test::ZwQueryInformationFileFn;

constexpr ULONG kSystemHandleInformation = 16;
constexpr ULONG kFileNameInformation = 9;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// The system's own entry points in ntdll.
QuerySystemInformationFn RealQuerySystemInformation();
QueryInformationFileFn RealQueryInformationFile();

// The whole snapshot; empty when the service fails.
std::vector<HandleEntry> TakeSnapshot();

// The object type number of files: that of this process's handle to the null
// device. 0 when it cannot be learnt.
UCHAR FileObjectType();

// What a scan of `entries` has to do: every entry is logged, the file
// handles of processes above 4 are examined.
struct SnapshotSize {
  size_t entries;
  size_t examined;
};
SnapshotSize Measure(const std::vector<HandleEntry>& entries, UCHAR fileType);

// The entries of this process for the given handle values.
std::vector<HandleEntry> OwnEntries(const std::vector<HandleEntry>& snapshot,
                                    const std::vector<HANDLE>& handles);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_SYSTEM_SNAPSHOT_H_
