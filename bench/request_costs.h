// What each server request of a handle survey costs in the placement the
// benchmark runs in, and the Ex/(c) ratio that those costs alone allow: the
// floor under the scan rows, which no change of the library's own work can
// pass.
//
// Under Wine every request below is a round trip to the wineserver. (c) makes
// three per handle on one thread (duplicate, name, close); Ex makes four on
// two threads, its caller and its worker (the kind of each name in the
// scope, FileStandardInformation of the duplicate, is the fourth). Whether
// two threads' requests overlap is measured, not assumed: with the server on
// the program's own processor nothing overlaps, and Wine's ntdll holds one
// lock of the process across the round trip of every request that may
// touch its cache of Unix file descriptors (duplicates, closes, and queries
// that need the file's descriptor, such as the kind).
#ifndef CORVANE_BENCH_REQUEST_COSTS_H_
#define CORVANE_BENCH_REQUEST_COSTS_H_

#include <windows.h>

#include <cstddef>
#include <vector>

#include "bench/system_snapshot.h"

namespace corvane_bench {

struct RequestCosts {
  size_t handles = 0;          // of the process timed, per round
  double dupCloseUs = 0;       // DuplicateHandle (no access) and its CloseHandle
  double nameUs = 0;           // NtQueryObject(ObjectNameInformation) of a new duplicate
  double kindUs = 0;           // NtQueryInformationFile(FileStandardInformation) of one
  double dupCloseSpeedup = 0;  // duplicates and closes on two threads, over one
  double kindSpeedup = 0;      // the same with the kind query between them
  double nameSpeedup = 0;      // name queries of held duplicates on two threads, over one
  double processListMs = 0;    // one SystemProcessInformation list (Ex's, not (c)'s)
  double floor = 0;            // Ex/(c) these costs allow for names in the scope
  double elsewhereFloor = 0;   // the same for names elsewhere (no kind is asked)
};

// Times the requests over the file handles `entries` of process `pid`
// (median of `rounds` rounds). False when the process cannot be opened or
// none of its handles can be duplicated and asked.
//
// The floors take two threads, as Ex runs, against (c)'s one: with T the
// three or four requests of a handle added up, a placement where the name
// queries do not overlap allows no better than T/(c); otherwise no better
// than T/2, nor, where duplicates, closes and kinds do not overlap either
// (speedup below 1.2), than those three added up. The floors leave out
// what two threads' turns on one processor cost (the speedups below 1
// show it). At N = 0 the floor is fixed
// work instead: Ex lists the processes (SystemProcessInformation) before the
// handles, to tell a process from a later one with its id, and (c) does not.
bool MeasureRequestCosts(DWORD pid, const std::vector<HandleEntry>& entries, int rounds,
                         RequestCosts* costs);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_REQUEST_COSTS_H_
