/*
 * Reads the steady clock as milliseconds and thread CPU clocks as seconds, and picks samples by
 * rank from a sorted copy; a failed clock read gives 0 instead of an error.
 */
#include "figures.hpp"

#include <time.h>

#include <algorithm>

namespace vx::bench {
namespace {

double seconds_of(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ms_since(Clock::time_point t) { return ms(Clock::now() - t); }

double thread_cpu_seconds() { return seconds_of(CLOCK_THREAD_CPUTIME_ID); }

double thread_cpu_seconds([[maybe_unused]] pthread_t thread) {
  clockid_t clock{};
  // Unqualified: the Windows threads library provides this as a macro, one that
  // ignores the thread.
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  return seconds_of(clock);
}

Spread::Spread(std::vector<double> samples) : sorted_(std::move(samples)) {
  std::sort(sorted_.begin(), sorted_.end());
}

double Spread::at(double p) const {
  if (sorted_.empty()) return 0;
  // Rank is floor(p·n), clamped to the last index: with 10 samples, p 0.5 picks index 5, p 0.99
  // index 9, and p 1 gives 10, clamped to 9.
  const auto rank = static_cast<std::size_t>(p * double(sorted_.size()));
  return sorted_[std::min(sorted_.size() - 1, rank)];
}

}  // namespace vx::bench
