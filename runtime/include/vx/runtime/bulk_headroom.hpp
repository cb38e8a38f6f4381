#pragma once
// How far file data may go beyond the video target: a scavenger's allowance that
// grows while the path shows neither a queue nor new loss, and yields at once when
// either appears, so that the picture never pays for a transfer.
//
// The video target stops at the preset's ceiling even where the path has room for
// far more, and the picture's own share of it leaves files a trickle. The viewer's
// reports cover file datagrams as well, so the rate controller's delay detector
// sees a queue that files build: this reads its trend and loss after each report.
//   - grows (doubling every kFastDoubling, or every kSlowDoubling above the level
//     where a queue last appeared) while the trend stays below a quarter of the
//     detector's threshold, the loss has not risen, and files used at least a
//     quarter of the allowance (an unused allowance proves nothing about the path,
//     and a transfer's own window grows no faster than this);
//   - halves on a trend above half the threshold or on loss well above its usual level,
//     and drops to nothing when the detector reports overuse.
//
// A pure object: every call carries the time. Ownership and threading: one per
// Pacer, used by its thread.
#include <chrono>
#include <cstdint>
#include <optional>

#include "vx/runtime/rate_control.hpp"

namespace vx::runtime {

// What one receiver report said of the path, as the rate controller read it.
struct PathReading {
  LinkUsage usage = LinkUsage::normal;
  double trend = 0;       // the fitted delay trend (ms, as the detector scales it)
  double threshold = 12;  // the detector's adaptive threshold for it
  double loss = 0;        // share of datagrams lost
};

PathReading reading_of(const RateController& rate);

class BulkHeadroom {
 public:
  // One report: the path's reading, and the bit/s files sent since the last one.
  void on_report(const PathReading& path, double bulk_bps, RateClock::time_point now);

  // Bit/s files may send beyond the video target.
  double bps() const { return bps_; }

  // A new peer: nothing is known of its path.
  void reset() { *this = BulkHeadroom{}; }

 private:
  double bps_ = 0;
  std::optional<RateClock::time_point> last_;
  std::optional<double> usual_loss_;
  std::optional<double> queue_at_;  // the allowance when a queue last appeared
};

}  // namespace vx::runtime
