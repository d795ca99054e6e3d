// Elapsed time for the watchdogs, from QueryPerformanceCounter.
//
// GetTickCount and QueryUnbiasedInterruptTime move in steps of the system
// tick (about 15.6 ms by default), so a 10 ms time-out measured with them can
// end a healthy query after 1 ms. The performance counter has a fixed
// frequency, set at boot, and resolves a microsecond or better; on Windows 7
// and later both calls always succeed. Neither takes a lock: the workers may
// read the counter between their gates.
#ifndef CORVANE_BASE_STOPWATCH_H_
#define CORVANE_BASE_STOPWATCH_H_

#include <windows.h>

namespace corvane {

// The counter now, in its own units.
inline LONGLONG CounterNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Microseconds from `start` (a CounterNow value) to now; 0 when the counter
// reads earlier than `start`.
inline ULONGLONG MicrosecondsSince(LONGLONG start) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const LONGLONG ticks = CounterNow() - start;
  if (ticks <= 0 || frequency.QuadPart <= 0) return 0;
  const ULONGLONG whole = static_cast<ULONGLONG>(ticks / frequency.QuadPart);
  const ULONGLONG part = static_cast<ULONGLONG>(ticks % frequency.QuadPart);
  return whole * 1000000u + part * 1000000u / static_cast<ULONGLONG>(frequency.QuadPart);
}

// The milliseconds left of `totalMs` from `start`, rounded up so that a wait
// for them never ends before the time is up; 0 once it is.
inline DWORD MillisecondsLeft(LONGLONG start, DWORD totalMs) {
  const ULONGLONG total = static_cast<ULONGLONG>(totalMs) * 1000u;
  const ULONGLONG elapsed = MicrosecondsSince(start);
  if (elapsed >= total) return 0;
  return static_cast<DWORD>((total - elapsed + 999u) / 1000u);
}

}  // namespace corvane

#endif  // CORVANE_BASE_STOPWATCH_H_
