/*
 * Reads the performance counter as milliseconds and reduces timing samples to minimum, median and
 * count.
 */
#include "bench/timing.h"

#include <windows.h>

#include <algorithm>

namespace corvane_bench {

double NowMs() {
  // Ticks per millisecond, queried once on first use: 10,000,000 Hz gives 10,000.
  static const double kPerMs = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / kPerMs;
}

Figures Summarize(std::vector<double> samplesMs) {
  if (samplesMs.empty()) return {0, 0, 0};
  std::sort(samplesMs.begin(), samplesMs.end());
  const size_t n = samplesMs.size();
  // An even count averages the middle two: 1, 2, 4, 9 gives 3.
  const double median = n % 2 ? samplesMs[n / 2] : (samplesMs[n / 2 - 1] + samplesMs[n / 2]) / 2;
  return {samplesMs.front(), median, static_cast<int>(n)};
}

}  // namespace corvane_bench
