/*
 * Reads a process's creation time and compares two such times exactly, so that a reused process id
 * can be told apart.
 */
#include "release/process_key.h"

namespace corvane {
namespace release {

bool ProcessStartTime(HANDLE process, FILETIME* start) {
  FILETIME exit = {}, kernel = {}, user = {};
  *start = FILETIME();
  return GetProcessTimes(process, start, &exit, &kernel, &user) != FALSE;
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

}  // namespace release
}  // namespace corvane
