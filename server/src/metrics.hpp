#pragma once
// Request counters and a latency histogram in the Prometheus text format.
// Labels are route templates ("/api/v1/sessions/{id}") and status numbers only:
// no identifier, code, address or e-mail ever becomes a label. Thread-safe.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vx::server {

// Figures read from storage when the metrics are scraped.
struct StoredCounts {
  std::map<std::string, std::int64_t> sessions_by_state;
  std::int64_t lockouts = 0;
};

class Metrics {
 public:
  void record(std::string_view route, int status, double seconds);
  std::string render(const StoredCounts& stored) const;

  static constexpr std::array<double, 12> kBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,   0.25,   0.5,   1,    2.5,   5};

 private:
  mutable std::mutex lock_;  // guards requests_
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_us_{0};
};

}  // namespace vx::server
