#include "bench/timing.h"

#include <windows.h>

#include <algorithm>

namespace corvane_bench {

double NowMs() {
  static const double per_ms = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / per_ms;
}

Figures Summarize(std::vector<double> samples_ms) {
  if (samples_ms.empty()) return {0, 0, 0};
  std::sort(samples_ms.begin(), samples_ms.end());
  const size_t n = samples_ms.size();
  const double median = n % 2 ? samples_ms[n / 2] : (samples_ms[n / 2 - 1] + samples_ms[n / 2]) / 2;
  return {samples_ms.front(), median, static_cast<int>(n)};
}

}  // namespace corvane_bench
