#include "vx/runtime/pacer.hpp"

#include <algorithm>
#include <limits>

namespace vx::runtime {
namespace {

// Bulk's share of the target that the picture cannot take, and how much of it may
// gather while bulk waits (at least a chunk or two).
constexpr double kBulkFloorShare = 1.0 / 8;
constexpr double kBulkFloorSeconds = 0.05;
constexpr double kBulkFloorLeast = 2400;
// How much of the headroom may gather while bulk does not use it: a host pass or
// two, so a pass that waited for the screen sends a pass's worth.
constexpr double kHeadroomSeconds = 0.03;

}  // namespace

Pacer::Pacer(PacerConfig config) : config_(config) {}

double Pacer::pace_bps() const { return static_cast<double>(target_) * config_.multiplier; }

double Pacer::burst_bytes() const {
  const double seconds = std::chrono::duration<double>(config_.burst).count();
  return std::max(static_cast<double>(config_.min_burst_bytes), pace_bps() / 8 * seconds);
}

void Pacer::set_target(std::uint64_t bps, bool measured, PaceClock::time_point now) {
  refill(now);
  if (!refilled_ || target_ == 0) {
    // A first target starts with a full bucket: the first frame goes at once.
    target_ = bps;
    tokens_ = burst_bytes();
    bulk_tokens_ = 0;
  }
  target_ = bps;
  measured_ = measured;
  if (!measured) {
    // No reports: nothing is known of the path (a new peer, or one that stopped).
    headroom_.reset();
    headroom_tokens_ = 0;
  }
  tokens_ = std::min(tokens_, burst_bytes());
  refilled_ = now;
}

void Pacer::refill(PaceClock::time_point now) {
  if (refilled_ && now > *refilled_) {
    const double seconds = std::chrono::duration<double>(now - *refilled_).count();
    tokens_ = std::min(burst_bytes(), tokens_ + seconds * pace_bps() / 8);
    bulk_tokens_ =
        std::min(burst_bytes(), bulk_tokens_ + seconds * static_cast<double>(target_) / 8);
    const double floor_bps = static_cast<double>(target_) * kBulkFloorShare;
    floor_tokens_ = std::min(std::max(kBulkFloorLeast, floor_bps / 8 * kBulkFloorSeconds),
                             floor_tokens_ + seconds * floor_bps / 8);
    const double headroom = headroom_.bps() / 8;
    headroom_tokens_ = std::min(headroom * kHeadroomSeconds, headroom_tokens_ + seconds * headroom);
  }
  if (!refilled_ || now > *refilled_) {
    refilled_ = now;
  }
}

bool Pacer::video_may_send(PaceClock::time_point now) {
  if (target_ == 0) {
    return true;
  }
  refill(now);
  return tokens_ >= 0;
}

PaceClock::time_point Pacer::video_due(PaceClock::time_point now) {
  if (video_may_send(now)) {
    return now;
  }
  const double seconds = -tokens_ * 8 / pace_bps();
  return now + std::chrono::ceil<PaceClock::duration>(std::chrono::duration<double>(seconds));
}

std::size_t Pacer::bulk_budget(bool video_waiting, PaceClock::time_point now) {
  refill(now);
  const auto floor = static_cast<std::size_t>(std::max(0.0, floor_tokens_));
  const auto headroom = static_cast<std::size_t>(std::max(0.0, headroom_tokens_));
  if (video_waiting) {
    return floor + headroom;
  }
  if (!measured_ || target_ == 0) {
    return std::numeric_limits<std::size_t>::max();
  }
  return headroom +
         std::max(floor, static_cast<std::size_t>(std::max(0.0, std::min(tokens_, bulk_tokens_))));
}

void Pacer::sent(PaceLane lane, std::size_t bytes, PaceClock::time_point now) {
  if (target_ == 0) {
    return;
  }
  refill(now);
  auto size = static_cast<double>(bytes);
  if (lane == PaceLane::bulk) {
    bulk_since_report_ += size;
    // Beyond the target first: what the headroom covers takes nothing from video.
    const double beyond = std::clamp(headroom_tokens_, 0.0, size);
    headroom_tokens_ -= beyond;
    size -= beyond;
  }
  // Urgent bytes may leave the bucket in debt, but only so far: a long stretch of
  // sound must not hold the picture back for more than a burst's worth.
  tokens_ = lane == PaceLane::urgent ? std::max(tokens_ - size, -burst_bytes()) : tokens_ - size;
  bulk_tokens_ = std::max(bulk_tokens_ - size, -burst_bytes());
  if (lane == PaceLane::bulk) {
    floor_tokens_ = std::max(floor_tokens_ - size, -kBulkFloorLeast);
  }
}

void Pacer::on_path(const PathReading& path, PaceClock::time_point now) {
  const double seconds = reported_ ? std::chrono::duration<double>(now - *reported_).count() : 0.0;
  headroom_.on_report(path, seconds > 0 ? bulk_since_report_ * 8 / seconds : 0.0, now);
  bulk_since_report_ = 0;
  reported_ = now;
}

}  // namespace vx::runtime
