#pragma once
// When the host's datagrams may leave: a token bucket that refills at a multiple of
// the video target and holds a small burst, so that a key frame's hundreds of
// fragments spread over some milliseconds instead of landing in a router's queue
// within one.
//
// Three lanes share it. Urgent datagrams (sound, input, clipboard) never wait: they
// leave at once and their bytes are taken from the bucket, which may run into a
// bounded debt that later video pays. Video leaves while the bucket is not in debt.
// Bulk (file chunks) may use what the picture leaves: a small floor while video
// waits, and, once the target is measured, at most the target rate less what the
// other lanes sent. On top of that it has a headroom of its own beyond the target,
// which grows while the viewer's reports show a quiet path and yields at once to a
// queue or to loss (BulkHeadroom): the target stops at the preset's ceiling, the
// path often has far more room.
//
// A pure object: every call carries the time. Ownership and threading: one per
// VideoSender, used by its thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vx/runtime/bulk_headroom.hpp"

namespace vx::runtime {

using PaceClock = std::chrono::steady_clock;

enum class PaceLane { urgent, video, bulk };

struct PacerConfig {
  // The bucket refills at this multiple of the target.
  double multiplier = 2.5;
  // It holds this much of the refill rate, but never less than min_burst_bytes.
  std::chrono::microseconds burst{8000};
  std::size_t min_burst_bytes = 24 * 1024;
};

class Pacer {
 public:
  explicit Pacer(PacerConfig config = {});

  // The video target in bit/s. measured: the target follows the path's estimate,
  // so bulk is held to what it leaves; otherwise (a viewer that sends no reports)
  // bulk is only kept behind waiting video, as before pacing.
  void set_target(std::uint64_t bps, bool measured, PaceClock::time_point now);
  std::uint64_t target() const { return target_; }
  // Bytes a second the bucket refills with.
  double pace_bps() const;

  // Whether a video datagram may leave now.
  bool video_may_send(PaceClock::time_point now);
  // When the next video datagram may leave (now when it may already).
  PaceClock::time_point video_due(PaceClock::time_point now);
  // Bytes bulk may send now; video_waiting: the picture has datagrams queued.
  // Bulk never gets less than a small share of the target: a picture that keeps
  // the bucket busy slows a transfer down but never stops it.
  std::size_t bulk_budget(bool video_waiting, PaceClock::time_point now);

  // A datagram of `bytes` left in `lane`.
  void sent(PaceLane lane, std::size_t bytes, PaceClock::time_point now);

  // A receiver report's reading of the path, which moves the bulk headroom.
  void on_path(const PathReading& path, PaceClock::time_point now);
  // Bit/s bulk may send beyond the target.
  double headroom_bps() const { return headroom_.bps(); }

 private:
  void refill(PaceClock::time_point now);
  double burst_bytes() const;

  PacerConfig config_;
  std::uint64_t target_ = 0;
  bool measured_ = false;
  double tokens_ = 0;
  double bulk_tokens_ = 0;
  double floor_tokens_ = 0;  // bulk's own share, whatever the picture does
  BulkHeadroom headroom_;
  double headroom_tokens_ = 0;  // bytes bulk may send beyond the target
  // Bulk bytes sent since the last report, and when that came.
  double bulk_since_report_ = 0;
  std::optional<PaceClock::time_point> reported_;
  std::optional<PaceClock::time_point> refilled_;
};

}  // namespace vx::runtime
