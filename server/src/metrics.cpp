/*
 * Counts answered requests per route and status, and spreads their durations over fixed latency
 * buckets. render() then writes both as Prometheus text, together with the session and lockout
 * figures read from storage. record() and render() may run on different threads. The route map
 * sits under the mutex, while the histogram slots and totals are relaxed atomics, so a scrape can
 * see a count and a sum that are one request apart.
 */
#include "metrics.hpp"

#include <fmt/format.h>

namespace vx::server {

void Metrics::record(std::string_view route, int status, double seconds) {
  {
    std::lock_guard guard(lock_);
    ++requests_[{std::string(route), status}];
  }
  // Finds the first bound the duration does not exceed, and bounds are inclusive: 0.001 s lands in
  // slot 0, 0.003 s in slot 2 (0.005), and anything over 5 s in the extra last slot, which
  // render() labels +Inf.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_us_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

std::string Metrics::render(const StoredCounts& stored) const {
  std::string out;
  out += "# HELP velantrix_http_requests_total Requests answered, by route and status.\n";
  out += "# TYPE velantrix_http_requests_total counter\n";
  {
    std::lock_guard guard(lock_);
    for (const auto& [key, n] : requests_) {
      out += fmt::format("velantrix_http_requests_total{{route=\"{}\",status=\"{}\"}} {}\n",
                         key.first, key.second, n);
    }
  }
  out +=
      "# HELP velantrix_http_request_duration_seconds Time from a complete request to its "
      "answer.\n";
  out += "# TYPE velantrix_http_request_duration_seconds histogram\n";
  // Prometheus buckets are cumulative, so each line adds every slot below it, and the +Inf line
  // sums all slots.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    const auto le = i < kBuckets.size() ? fmt::format("{}", kBuckets[i]) : std::string("+Inf");
    out += fmt::format("velantrix_http_request_duration_seconds_bucket{{le=\"{}\"}} {}\n", le,
                       cumulative);
  }
  out += fmt::format("velantrix_http_request_duration_seconds_sum {}\n",
                     static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1e6);
  out += fmt::format("velantrix_http_request_duration_seconds_count {}\n",
                     count_.load(std::memory_order_relaxed));
  out += "# HELP velantrix_sessions Stored sessions, by state.\n";
  out += "# TYPE velantrix_sessions gauge\n";
  for (const auto& [state, n] : stored.sessions_by_state) {
    out += fmt::format("velantrix_sessions{{state=\"{}\"}} {}\n", state, n);
  }
  out += "# HELP velantrix_lockouts Wrong-password lockouts in force.\n";
  out += "# TYPE velantrix_lockouts gauge\n";
  out += fmt::format("velantrix_lockouts {}\n", stored.lockouts);
  return out;
}

}  // namespace vx::server
