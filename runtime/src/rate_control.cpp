#include "vx/runtime/rate_control.hpp"

#include <algorithm>
#include <cmath>

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;

// Datagrams sent within this span of the group's first belong to one group: the
// fragments of one frame leave together and are judged together.
constexpr auto kGroupSpan = 5ms;
// The trend is fitted over this many groups, and scaled by the deltas seen
// (at most kTrendDeltaCap) times the gain, so that it compares with a threshold in ms.
constexpr std::size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr double kTrendDeltaCap = 60;
// The adaptive threshold: it follows the trend up slowly and down quickly, so that
// a competing flow's steady queue does not starve this one, within these bounds.
constexpr double kThresholdUp = 0.0087;
constexpr double kThresholdDown = 0.039;
constexpr double kThresholdMin = 6;
constexpr double kThresholdMax = 600;
// Overuse only counts once it has lasted this long over more than one group.
constexpr double kOveruseTimeMs = 10;
// On overuse the rate drops to this share of what arrived.
constexpr double kDecrease = 0.85;
constexpr double kMostDecrease = 0.5;
// Probing: growth per second while no queue was seen near this rate; near the rate
// of the last queue, additive growth of this share (at least the floor) per second.
constexpr double kProbeGrowth = 1.3;
constexpr double kAdditiveShare = 0.04;
constexpr double kAdditiveFloorBps = 50'000;
// Where the last queue built is forgotten after this long without one: the path
// may have grown (a competing flow ended, the link changed), and only probing
// finds out.
constexpr auto kCapacityMemory = 2s;
// The rate only grows while the stream uses at least this share of it: a still
// desktop sends almost nothing and proves nothing about the path.
constexpr double kUsedShare = 0.5;
// Loss: tolerated below the low mark (the bound then grows 8 % a second), held
// between the marks, and above the high one the bound shrinks by half the loss,
// at most once per kLossDecreaseGap.
constexpr double kLossLow = 0.02;
constexpr double kLossHigh = 0.10;
constexpr double kLossGrowth = 1.08;
constexpr auto kLossDecreaseGap = 300ms;
// The loss bound judges the loss of the last interval of at least this length and
// this many datagrams, not a long average: a decrease must not be repeated for loss
// that its predecessor already answered.
constexpr std::size_t kLossIntervalDatagrams = 50;
// What arrived is measured over this much of the viewer's clock.
constexpr std::int64_t kReceivedWindowUs = 500'000;
constexpr std::int64_t kReceivedMinSpanUs = 200'000;

double ms(RateClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

RateController::RateController(RateLimits limits)
    : limits_(limits),
      target_(clamp(static_cast<double>(limits.start_bps))),
      delay_rate_(static_cast<double>(target_)),
      loss_rate_(static_cast<double>(limits.max_bps)) {}

std::uint64_t RateController::clamp(double bps) const {
  const double low = static_cast<double>(limits_.min_bps);
  const double high = static_cast<double>(std::max(limits_.max_bps, limits_.min_bps));
  return static_cast<std::uint64_t>(std::clamp(bps, low, high));
}

void RateController::set_ceiling(std::uint64_t bps) {
  limits_.max_bps = std::max(bps, limits_.min_bps);
  delay_rate_ = std::min(delay_rate_, static_cast<double>(limits_.max_bps));
  target_ = clamp(std::min(delay_rate_, loss_rate_));
}

void RateController::on_report(std::span<const ArrivedDatagram> arrived, std::size_t reported,
                               std::size_t lost, std::optional<std::chrono::microseconds> rtt,
                               RateClock::time_point now) {
  if (rtt) {
    rtt_ = rtt;
  }
  for (const ArrivedDatagram& datagram : arrived) {
    add_datagram(datagram);
  }
  measure_received(arrived, now);
  update_delay_rate(now);
  update_loss_rate(reported, lost, now);
  target_ = clamp(std::min(delay_rate_, loss_rate_));
  last_update_ = now;
}

void RateController::add_datagram(const ArrivedDatagram& datagram) {
  if (last_raw_arrival_) {
    // The viewer's clock wraps; consecutive readings are close, so the signed
    // difference is the elapsed time (reordered datagrams step back a little).
    arrival_us_ +=
        std::int64_t{static_cast<std::int32_t>(datagram.arrival - *last_raw_arrival_)} * 250;
  }
  last_raw_arrival_ = datagram.arrival;
  if (open_ && datagram.sent - open_->first_sent <= kGroupSpan &&
      datagram.sent >= open_->first_sent) {
    open_->last_sent = std::max(open_->last_sent, datagram.sent);
    open_->last_arrival = std::max(open_->last_arrival, arrival_us_);
    open_->bytes += datagram.bytes;
    return;
  }
  if (open_) {
    close_group(datagram.sent);
  }
  open_ = Group{.first_sent = datagram.sent,
                .last_sent = datagram.sent,
                .last_arrival = arrival_us_,
                .bytes = datagram.bytes};
}

void RateController::close_group(RateClock::time_point now) {
  if (previous_) {
    const double send_gap = ms(open_->last_sent - previous_->last_sent);
    const double arrival_gap =
        static_cast<double>(open_->last_arrival - previous_->last_arrival) / 1000;
    // A group sent before its predecessor (a resend of an old datagram) says nothing.
    if (send_gap >= 0) {
      detect(send_gap, arrival_gap, now);
    }
  }
  previous_ = open_;
}

void RateController::detect(double send_gap_ms, double arrival_gap_ms, RateClock::time_point now) {
  ++deltas_;
  accumulated_ms_ += arrival_gap_ms - send_gap_ms;
  smoothed_ms_ = kSmoothing * smoothed_ms_ + (1 - kSmoothing) * accumulated_ms_;
  const double at = static_cast<double>(previous_->last_arrival) / 1000;
  if (!first_arrival_ms_) {
    first_arrival_ms_ = at;
  }
  points_.emplace_back(at - *first_arrival_ms_, smoothed_ms_);
  if (points_.size() > kTrendWindow) {
    points_.pop_front();
  }
  if (points_.size() == kTrendWindow) {
    double mean_x = 0;
    double mean_y = 0;
    for (const auto& [x, y] : points_) {
      mean_x += x;
      mean_y += y;
    }
    mean_x /= static_cast<double>(points_.size());
    mean_y /= static_cast<double>(points_.size());
    double numerator = 0;
    double denominator = 0;
    for (const auto& [x, y] : points_) {
      numerator += (x - mean_x) * (y - mean_y);
      denominator += (x - mean_x) * (x - mean_x);
    }
    if (denominator > 0) {
      previous_trend_ = trend_;
      trend_ = numerator / denominator * std::min(static_cast<double>(deltas_), kTrendDeltaCap) *
               kTrendGain;
    }
  }

  if (trend_ > threshold_) {
    if (!overuse_since_) {
      overuse_since_ = now;
      overuse_count_ = 0;
    }
    ++overuse_count_;
    if (ms(now - *overuse_since_) >= kOveruseTimeMs && overuse_count_ > 1 &&
        trend_ >= previous_trend_) {
      usage_ = LinkUsage::overusing;
    }
  } else if (trend_ < -threshold_) {
    overuse_since_.reset();
    usage_ = LinkUsage::underusing;
  } else {
    overuse_since_.reset();
    usage_ = LinkUsage::normal;
  }

  const double size = std::abs(trend_);
  if (threshold_at_ && size <= threshold_ + 15) {
    const double k = size < threshold_ ? kThresholdDown : kThresholdUp;
    const double dt = std::min(ms(now - *threshold_at_), 100.0);
    threshold_ =
        std::clamp(threshold_ + k * (size - threshold_) * dt, kThresholdMin, kThresholdMax);
  }
  threshold_at_ = now;
}

void RateController::measure_received(std::span<const ArrivedDatagram> arrived,
                                      RateClock::time_point now) {
  (void)now;
  if (arrived.empty()) {
    return;
  }
  // The bytes of this report, placed at the newest arrival it names.
  std::size_t bytes = 0;
  for (const ArrivedDatagram& datagram : arrived) {
    bytes += datagram.bytes;
  }
  received_.emplace_back(RateClock::time_point(std::chrono::microseconds(arrival_us_)), bytes);
  const auto newest = received_.back().first;
  while (received_.size() > 1 &&
         newest - received_.front().first > std::chrono::microseconds(kReceivedWindowUs)) {
    received_.pop_front();
  }
  // The oldest entry's bytes arrived before the span starts.
  std::size_t total = 0;
  for (std::size_t i = received_.size() > 1 ? 1 : 0; i < received_.size(); ++i) {
    total += received_[i].second;
  }
  const auto span = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(newest - received_.front().first)
          .count(),
      kReceivedMinSpanUs);
  received_bps_ =
      static_cast<std::uint64_t>(static_cast<double>(total) * 8e6 / static_cast<double>(span));
}

void RateController::update_delay_rate(RateClock::time_point now) {
  const double dt =
      last_update_
          ? std::clamp(std::chrono::duration<double>(now - *last_update_).count(), 0.0, 1.0)
          : 0.0;
  const double received = static_cast<double>(received_bps_);
  switch (usage_) {
    case LinkUsage::overusing: {
      // Once per round trip at most: the previous decrease has not shown yet.
      const auto settle = std::max<RateClock::duration>(rtt_.value_or(100ms) + 100ms, 200ms);
      if (last_decrease_ && now - *last_decrease_ < settle) {
        return;
      }
      const double base = received > 0 ? received : delay_rate_;
      // Never below half the rate at once: a stream that sends little (a still
      // desktop) measures little, and one noisy verdict must not take it all.
      const double lowered = std::max(kDecrease * base, kMostDecrease * delay_rate_);
      if (lowered < delay_rate_) {
        delay_rate_ = lowered;
        if (received > 0) {
          if (link_capacity_ && std::abs(received - *link_capacity_) >
                                    3 * std::sqrt(capacity_variance_) * *link_capacity_) {
            link_capacity_.reset();
          }
          link_capacity_ = link_capacity_ ? 0.95 * *link_capacity_ + 0.05 * received : received;
          const double normalised = (received - *link_capacity_) / *link_capacity_;
          capacity_variance_ =
              std::clamp(0.95 * capacity_variance_ + 0.05 * normalised * normalised, 0.004, 2.5);
        }
      }
      last_decrease_ = now;
      return;
    }
    case LinkUsage::underusing:
      // The queue is draining: hold until it is empty.
      return;
    case LinkUsage::normal:
      break;
  }
  if (received < kUsedShare * delay_rate_ || dt <= 0) {
    return;
  }
  const double spread = 3 * std::sqrt(capacity_variance_);
  if (link_capacity_ && (delay_rate_ > *link_capacity_ * (1 + spread) ||
                         (last_decrease_ && now - *last_decrease_ > kCapacityMemory))) {
    // Well past where the last queue built: the path has changed, probe again.
    link_capacity_.reset();
  }
  if (link_capacity_ && delay_rate_ >= *link_capacity_ * (1 - spread)) {
    delay_rate_ += std::max(kAdditiveFloorBps, kAdditiveShare * delay_rate_) * dt;
  } else {
    delay_rate_ *= std::pow(kProbeGrowth, dt);
  }
  delay_rate_ = std::min(delay_rate_, static_cast<double>(limits_.max_bps));
}

void RateController::update_loss_rate(std::size_t reported, std::size_t lost,
                                      RateClock::time_point now) {
  if (reported > 0) {
    // For display: weighted by how much the report covers.
    const double sample = static_cast<double>(lost) / static_cast<double>(reported);
    const double weight = std::min(1.0, static_cast<double>(reported) / 1000.0);
    loss_ += (sample - loss_) * weight;
  }
  interval_reported_ += reported;
  interval_lost_ += lost;
  if (loss_updated_ &&
      (now - *loss_updated_ < kLossDecreaseGap || interval_reported_ < kLossIntervalDatagrams)) {
    return;
  }
  const double dt =
      loss_updated_
          ? std::clamp(std::chrono::duration<double>(now - *loss_updated_).count(), 0.0, 1.0)
          : 0.0;
  const double interval_loss =
      interval_reported_ == 0
          ? 0
          : static_cast<double>(interval_lost_) / static_cast<double>(interval_reported_);
  interval_reported_ = 0;
  interval_lost_ = 0;
  loss_updated_ = now;
  if (interval_loss > kLossHigh) {
    loss_rate_ = std::min(loss_rate_, static_cast<double>(target_)) * (1 - 0.5 * interval_loss);
    return;
  }
  if (interval_loss < kLossLow) {
    loss_rate_ *= std::pow(kLossGrowth, dt);
    // Once it no longer binds, the loss bound steps aside.
    if (loss_rate_ >= delay_rate_) {
      loss_rate_ = static_cast<double>(limits_.max_bps);
    }
  }
}

}  // namespace vx::runtime
