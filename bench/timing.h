// Wall-clock timing and the figures the benchmarks report.
#ifndef CORVANE_BENCH_TIMING_H_
#define CORVANE_BENCH_TIMING_H_

#include <vector>

namespace corvane_bench {

// Milliseconds on the performance counter.
double NowMs();

struct Figures {
  double minMs;
  double medianMs;
  int runs;
};
Figures Summarize(std::vector<double> samplesMs);

}  // namespace corvane_bench

#endif  // CORVANE_BENCH_TIMING_H_
