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
//     slowly once the rate is close to where the last queue built up. From the start
//     until the first queue or loss it grows faster still, so a stream that starts
//     low (a slow link must not be flooded) reaches a fast link's ceiling soon.
//   - loss: a few percent is tolerated (the repair and resend machinery copes);
//     beyond a tenth the rate shrinks in proportion to the loss.
//
// A pure object: every call carries the time, so tests replay recorded reports.
// Ownership and threading: one per VideoSender, used by its thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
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

// The limits for a stream whose ceiling is the preset's rate: the lowest target a
// twentieth of it (never under 150 kbit/s), and the start a quarter of it, so that
// the first second does not flood a link slower than the preset.
RateLimits rate_limits_under(std::uint64_t ceiling);

class RateController {
 public:
  explicit RateController(RateLimits limits);

  // One receiver report: the datagrams it reports as arrived (in sequence order),
  // how many it covered and how many of those were missing, the round trip if known.
  void on_report(std::span<const ArrivedDatagram> arrived, std::size_t reported, std::size_t lost,
                 std::optional<std::chrono::microseconds> rtt, RateClock::time_point now);

  // What else the host sends along the path now (file chunks, bit/s): it uses the
  // target as much as the picture does, so it lets the rate grow too.
  void set_side_traffic(std::uint64_t bps) { side_bps_ = bps; }

  // A new ceiling (the preset changed, or the picture's size): the target never
  // exceeds it.
  void set_ceiling(std::uint64_t bps);

  std::uint64_t target_bps() const { return target_; }
  // What the viewer received, over the last second of reports (0 before any).
  std::uint64_t received_bps() const { return received_bps_; }
  LinkUsage usage() const { return usage_; }
  // Still growing from the start rate: no queue or loss seen yet.
  bool starting() const { return starting_; }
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
  double lowest_ms_ = 0;  // of smoothed_ms_: the delay of an empty queue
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
  std::uint64_t side_bps_ = 0;

  // Where the last queue built up (a running mean of received rates at decreases),
  // in bit/s, and its spread.
  std::optional<double> link_capacity_;
  double capacity_variance_ = 0.4;
  std::optional<RateClock::time_point> last_update_;
  std::optional<RateClock::time_point> last_decrease_;
  std::optional<std::chrono::microseconds> rtt_;
  bool starting_ = true;

  double loss_ = 0;
  std::size_t interval_reported_ = 0;
  std::size_t interval_lost_ = 0;
  std::optional<RateClock::time_point> loss_updated_;
};

// The size the picture is encoded at, as a share of the captured size.
struct PictureScale {
  std::uint32_t num = 1;
  std::uint32_t den = 1;
  friend bool operator==(const PictureScale&, const PictureScale&) = default;
};
inline constexpr PictureScale kPictureScales[] = {{1, 1}, {3, 4}, {1, 2}};

// When a narrow link gets a smaller picture. Below the frame-rate floor the frame
// rate falls first; once the target has stayed under half the floor for the size
// being encoded, the next smaller scale follows, and the next larger one comes back
// once the target has stayed well over that larger size's floor. The gap between
// the two marks, and the time each must hold, keep the size from flapping (every
// change costs a key frame).
//
// A pure object with injected time. Ownership and threading: one per VideoSender.
class PictureScaleChoice {
 public:
  // full_floor_bps: the frame-rate floor of the full-size picture; a scale's floor
  // is that in proportion to its pixel count.
  PictureScale follow(std::uint64_t target_bps, double full_floor_bps, RateClock::time_point now);
  PictureScale scale() const { return kPictureScales[level_]; }

 private:
  std::size_t level_ = 0;
  std::optional<RateClock::time_point> below_since_;
  std::optional<RateClock::time_point> above_since_;
};

}  // namespace vx::runtime
