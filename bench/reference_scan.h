// Three scans of the benchmark's own over the system's handle snapshot, the
// yardsticks for Corvane.dll's scans. All count the files on `drive` that
// they find; none builds any list.
//
// DesignedScan makes, for every entry, the platform calls that the library's
// design prescribes and nothing else: one formatted debugger line per entry;
// for each file handle of a process above 4, a process open, a duplicate, a
// request block from the process heap, a worker thread (module and entry
// look-up, name query, file information, drive list, volume queries until
// the serial matches, join, copy) waited for at most 200 ms, and the ANSI
// conversion. Its snapshot is taken as the library takes its own (32 KiB
// first, doubled while too small).
//
// MinimalScan answers the same question with the least work, on the calling
// thread: one snapshot, one process open per process (entries come grouped
// by process), a duplicate, the name query, and a match of the file's volume
// serial against the drive's; no threads, no debugger lines.
//
// SingleCallScan is the floor of one name call per handle, on the calling
// thread: one snapshot, one process open per process, and for each file
// handle a duplicate, NtQueryObject(ObjectNameInformation) and the close.
// The volume is decided from the name alone: `\??\D:\...` (Wine) or the
// drive's device name from QueryDosDeviceW (`\Device\HarddiskVolumeN\...`,
// Windows), asked once per scan.
#ifndef CORVANE_BENCH_REFERENCE_SCAN_H_
#define CORVANE_BENCH_REFERENCE_SCAN_H_

#include <windows.h>

#include <cstddef>
#include <vector>

#include "bench/system_snapshot.h"

namespace corvane_bench {

struct ScanTally {
  size_t entries;   // snapshot entries walked
  size_t examined;  // file handles examined
  size_t found;     // of those, files on the drive
  size_t watched;   // of those, held by the process `watch`
};

// The pieces of DesignedScan. DesignedResolve: the worker's calls, made on
// the calling thread, writing the drive-letter path into `out` (at most
// `max` units). DesignedQuery: a request block from `heap`, a worker running
// DesignedResolve waited for at most 200 ms (ended by force after), and the
// conversion into `out`, MAX_PATH bytes. With `trace` they also write the
// eleven debugger lines that the design gives a query (DesignedScan never
// sets it).
bool DesignedResolve(HANDLE file, LPWSTR out, int max, bool trace);
void DesignedQuery(HANDLE heap, HANDLE file, char* out, bool trace);

ScanTally DesignedScan(char drive, UCHAR fileType, DWORD watch);
// `onDrive`, when given, receives the entries of the files found.
ScanTally MinimalScan(char drive, UCHAR fileType, DWORD watch,
                      std::vector<HandleEntry>* onDrive = nullptr);
ScanTally SingleCallScan(char drive, UCHAR fileType, DWORD watch);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_REFERENCE_SCAN_H_
