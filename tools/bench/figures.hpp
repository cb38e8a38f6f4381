#pragma once
// How velantrix-bench reads its clocks and summarises samples: one rule for every
// sub-command, so figures from different sub-commands compare.
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace vx::bench {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d);
double ms_since(Clock::time_point t);

// CPU time (user and system) spent by the calling thread, or by `thread`, which
// must still be running.
double thread_cpu_seconds();
double thread_cpu_seconds(pthread_t thread);

// Samples sorted once. at(p) is the sample with the fraction p of all samples at
// or below it (0.5 the median, 1 the largest); 0 when there are none.
class Spread {
 public:
  explicit Spread(std::vector<double> samples);
  std::size_t size() const { return sorted_.size(); }
  bool empty() const { return sorted_.empty(); }
  double at(double p) const;
  double min() const { return at(0); }
  double max() const { return at(1); }

 private:
  std::vector<double> sorted_;
};

}  // namespace vx::bench
