#pragma once
// How fast the host may send video to a viewer that reports what arrived: a
// bandwidth estimate from the viewer's receiver reports.
//
// Two bounds, the lower one wins:
//   - delay: the one-way delay of groups of datagrams sent together is compared
//     with the gaps they were sent at; a rising trend (fitted over the last groups)
//     means a queue is building in front of the slowest link, so the rate drops to a
//     share of what actually arrived. A trend that stays below an adaptive threshold
//     lets the rate grow: quickly (probing) while no queue was seen near this rate,
//     slowly once the rate is close to where the last queue built up.
//   - loss: a few percent is tolerated (the repair and resend machinery copes);
//     beyond a tenth the rate shrinks in proportion to the loss.
//
// A pure object: every call carries the time, so tests replay recorded reports.
// Ownership and threading: one per VideoSender, used by its thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace vx::runtime {

using RateClock = std::chrono::steady_clock;

// One datagram the viewer reported as arrived: when the host sent it, when it
// arrived on the viewer's clock (250 µs units, wrapping), its size.
struct ArrivedDatagram {
  RateClock::time_point sent;
  std::uint32_t arrival = 0;
  std::size_t bytes = 0;
};

enum class LinkUsage { normal, overusing, underusing };

struct RateLimits {
  std::uint64_t start_bps = 2'000'000;
  std::uint64_t min_bps = 150'000;
  std::uint64_t max_bps = 12'000'000;  // the quality preset's rate: the ceiling
};

class RateController {
 public:
  explicit RateController(RateLimits limits);

  // One receiver report: the datagrams it reports as arrived (in sequence order),
  // how many it covered and how many of those were missing, the round trip if known.
  void on_report(std::span<const ArrivedDatagram> arrived, std::size_t reported, std::size_t lost,
                 std::optional<std::chrono::microseconds> rtt, RateClock::time_point now);

  // A new ceiling (the preset changed, or the picture's size): the target never
  // exceeds it.
  void set_ceiling(std::uint64_t bps);

  std::uint64_t target_bps() const { return target_; }
  // What the viewer received, over the last second of reports (0 before any).
  std::uint64_t received_bps() const { return received_bps_; }
  LinkUsage usage() const { return usage_; }
  double loss() const { return loss_; }
  // The fitted delay trend, scaled as the detector compares it (ms).
  double trend() const { return trend_; }
  double threshold() const { return threshold_; }

 private:
  struct Group {
    RateClock::time_point first_sent;
    RateClock::time_point last_sent;
    std::int64_t last_arrival = 0;  // unwrapped, µs
    std::size_t bytes = 0;
  };

  void add_datagram(const ArrivedDatagram& datagram);
  void close_group(RateClock::time_point now);
  void detect(double send_gap_ms, double arrival_gap_ms, RateClock::time_point now);
  void measure_received(std::span<const ArrivedDatagram> arrived, RateClock::time_point now);
  void update_delay_rate(RateClock::time_point now);
  void update_loss_rate(std::size_t reported, std::size_t lost, RateClock::time_point now);
  std::uint64_t clamp(double bps) const;

  RateLimits limits_;
  std::uint64_t target_ = 0;
  double delay_rate_ = 0;
  double loss_rate_ = 0;

  // Arrival-time unwrapping.
  std::optional<std::uint32_t> last_raw_arrival_;
  std::int64_t arrival_us_ = 0;

  std::optional<Group> open_;
  std::optional<Group> previous_;

  // Trendline over (arrival time, smoothed accumulated delay) points.
  std::deque<std::pair<double, double>> points_;
  std::optional<double> first_arrival_ms_;
  double accumulated_ms_ = 0;
  double smoothed_ms_ = 0;
  std::size_t deltas_ = 0;
  double trend_ = 0;
  double previous_trend_ = 0;
  double threshold_ = 12.5;
  std::optional<RateClock::time_point> threshold_at_;
  std::optional<RateClock::time_point> overuse_since_;
  std::size_t overuse_count_ = 0;
  LinkUsage usage_ = LinkUsage::normal;

  // Received-rate window: (when the report came, bytes it confirmed).
  std::deque<std::pair<RateClock::time_point, std::size_t>> received_;
  std::uint64_t received_bps_ = 0;

  // Where the last queue built up (a running mean of received rates at decreases),
  // in bit/s, and its spread.
  std::optional<double> link_capacity_;
  double capacity_variance_ = 0.4;
  std::optional<RateClock::time_point> last_update_;
  std::optional<RateClock::time_point> last_decrease_;
  std::optional<std::chrono::microseconds> rtt_;

  double loss_ = 0;
  std::size_t interval_reported_ = 0;
  std::size_t interval_lost_ = 0;
  std::optional<RateClock::time_point> loss_updated_;
};

}  // namespace vx::runtime
