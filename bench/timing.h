// Wall-clock timing and the figures the benchmarks report.
#ifndef CORVANE_BENCH_TIMING_H_
#define CORVANE_BENCH_TIMING_H_

#include <vector>

namespace corvane_bench {

// Milliseconds on the performance counter.
double NowMs();

struct Figures {
  double min_ms;
  double median_ms;
  int runs;
};
Figures Summarize(std::vector<double> samples_ms);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_TIMING_H_
