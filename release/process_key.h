// Who a process is across time: its id and its start time.
#ifndef CORVANE_RELEASE_PROCESS_KEY_H_
#define CORVANE_RELEASE_PROCESS_KEY_H_

#include <windows.h>

namespace corvane {
namespace release {

// The start time of `process` (opened with at least
// PROCESS_QUERY_LIMITED_INFORMATION), from GetProcessTimes. False when it
// cannot be read.
bool ProcessStartTime(HANDLE process, FILETIME* start);

bool SameTime(const FILETIME& a, const FILETIME& b);

}  // namespace release
}  // namespace corvane

#endif  // CORVANE_RELEASE_PROCESS_KEY_H_
