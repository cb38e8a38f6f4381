#include "vx/runtime/bulk_headroom.hpp"

#include <algorithm>
#include <cmath>

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;

// Where growth starts from nothing, and the most it reaches (past any real link).
constexpr double kStartBps = 4e6;
constexpr double kMaxBps = 8e9;
// A path that showed no queue below the current allowance is probed quickly: a
// 20 MB file on a fast link is over within half a second. Above the level of the last
// queue, slowly.
constexpr auto kFastDoubling = 50ms;
constexpr auto kSlowDoubling = 1s;
// Growth for a report that came after a long silence counts at most this long.
constexpr auto kLongestStep = 100ms;
// Shares of the detector's threshold: below the first the path is quiet, above
// the second a queue builds and files yield, well before the picture's rate does.
constexpr double kQuietShare = 0.25;
constexpr double kYieldShare = 0.5;
// Loss this far above its usual level is files overfilling a queue; random loss
// of a radio or a lossy path is the usual level, followed slowly. One report's
// loss is a small sample: a point or two above the usual is noise.
constexpr double kLossRise = 0.05;
constexpr double kUsualLossWeight = 1.0 / 32;
// Files that used less than this share of the allowance say nothing about more.
constexpr double kUsedShare = 0.25;

}  // namespace

PathReading reading_of(const RateController& rate) {
  return {.usage = rate.usage(),
          .trend = rate.trend(),
          .threshold = rate.threshold(),
          .loss = rate.loss()};
}

void BulkHeadroom::on_report(const PathReading& path, double bulk_bps, RateClock::time_point now) {
  const auto step = last_ ? std::min<RateClock::duration>(now - *last_, kLongestStep)
                          : RateClock::duration::zero();
  last_ = now;
  const double usual = usual_loss_.value_or(path.loss);
  usual_loss_ = usual + (path.loss - usual) * kUsualLossWeight;

  if (path.usage == LinkUsage::overusing) {
    queue_at_ = std::max(bps_, kStartBps);
    bps_ = 0;
    return;
  }
  const bool queue = path.trend > path.threshold * kYieldShare;
  if (queue || path.loss > usual + kLossRise) {
    if (bps_ > 0) {
      queue_at_ = std::max(bps_, kStartBps);
    }
    bps_ /= 2;
    return;
  }
  if (path.trend > path.threshold * kQuietShare || step <= RateClock::duration::zero()) {
    return;
  }
  if (bps_ >= kStartBps && bulk_bps < bps_ * kUsedShare) {
    return;
  }
  const bool near_queue = queue_at_ && bps_ >= *queue_at_ * 0.8;
  const auto doubling = near_queue ? kSlowDoubling : kFastDoubling;
  const double grow =
      std::exp2(std::chrono::duration<double>(step) / std::chrono::duration<double>(doubling));
  bps_ = std::min(std::max(bps_, kStartBps) * grow, kMaxBps);
}

}  // namespace vx::runtime
