#pragma once
// The host's side of video that survives loss, for a viewer whose Hello says it
// sends receiver reports: frames numbered so that the viewer can order them, the
// last second of sent fragments kept for resending, key frames on request instead
// of every second, and (when the viewer also speaks Repair) parity datagrams in
// proportion to the loss it reports. A viewer that never announced reports gets
// exactly the base stream: per-second frame ids and the preset's key frames.
//
// Whatever a report asks costs bounded work: at most kMaxFeedbackResend lookups
// per report, resends drawn from a budget that refills at a fixed rate, and key
// frames no closer together than the request gap.
//
// Ownership and threading: one per host loop, driven by its thread with its clock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vx/net/repair.hpp"
#include "vx/runtime/pacer.hpp"
#include "vx/runtime/rate_control.hpp"
#include "vx/runtime/session_path.hpp"

namespace vx::runtime {

// A feedback-speaking viewer still gets a key frame this often, in case every
// request and every resend of a broken chain went missing.
inline constexpr std::chrono::seconds kSafetyKeyInterval{10};
// How far back a fragment can be sent again.
inline constexpr std::chrono::milliseconds kResendHorizon{800};
inline constexpr std::size_t kHistorySlots = 8192;
// Key frames answer requests no closer together than this (or two round trips).
inline constexpr std::chrono::milliseconds kKeyRequestGap{250};
// Resends: a burst of this many, refilled at this rate.
inline constexpr double kResendBurst = 600;
inline constexpr double kResendPerSecond = 3000;
// Parity: none below this reported loss; blocks of at most this many fragments,
// each with at most this many parity shards.
inline constexpr double kParityLossFloor = 0.002;
inline constexpr std::size_t kParityBlock = 128;
inline constexpr std::size_t kMaxParityPerBlock = 48;
// Frame ids for a feedback-speaking viewer count up from here, apart from the
// per-second ids a base viewer sees.
inline constexpr std::uint32_t kFirstCountedFrameId = 0x10000;

struct VideoSendStats {
  std::uint64_t frames = 0;
  std::uint64_t datagrams = 0;       // video fragments, first sendings
  std::uint64_t resent = 0;          // fragments sent again on request
  std::uint64_t resend_refused = 0;  // requests for unknown, old or over-budget fragments
  std::uint64_t parity = 0;          // Repair datagrams
  std::uint64_t parity_bytes = 0;
  std::uint64_t video_bytes = 0;  // fragment payloads, first sendings
  std::uint64_t reports = 0;
  std::uint64_t key_requests = 0;  // reports asking for a key frame
  std::uint64_t keys_answered = 0;
  std::uint64_t reported = 0;  // sequences the viewer reported on
  std::uint64_t reported_lost = 0;
  double loss = 0;  // smoothed share of the reported sequences that were missing
  std::optional<std::chrono::microseconds> rtt;
  std::uint64_t target_bps = 0;    // what the encoder is asked for
  std::uint64_t received_bps = 0;  // what the viewer reported receiving (0: no reports)
  std::size_t queued = 0;          // datagrams waiting for the pacer
};

// Below this rate (bit/s) for a 1920 x 1080 picture, in proportion for others, the
// host lowers the frame rate rather than the quality of every frame.
inline constexpr double kFrameRateFloorBps1080 = 1'500'000;
inline constexpr double kLowestFrameRate = 10;
inline constexpr double kHighestFrameRate = 60;

class VideoSender {
 public:
  VideoSender();

  // On every pass, with what the peer's Hello announced. A new session, or a
  // viewer that stops speaking reports, starts afresh.
  void follow_peer(const SessionPath& path, bool feedback, bool repair);
  bool feedback() const { return feedback_; }

  // Whether the frame about to be encoded must be a key frame: the base rule for
  // a base viewer, otherwise an answered request, a new viewer or the safety interval.
  bool key_frame_due(std::uint32_t frame_counter, PathClock::duration since_forced,
                     std::uint8_t preset) const;

  // Cuts, seals, sends and remembers one encoded frame. counter_id is the frame id
  // a base viewer gets (the per-second counter). Returns the fragments sent.
  std::size_t send_frame(SessionPath& path, std::uint32_t width, std::uint32_t height,
                         std::uint8_t codec, std::uint32_t counter_id,
                         std::span<const std::uint8_t> encoded, bool key,
                         PathClock::time_point now);

  // A Feedback payload from the viewer: loss and round trip, resends, key request.
  void on_feedback(std::span<const std::uint8_t> payload, SessionPath& path,
                   PathClock::time_point now);

  const VideoSendStats& stats() const { return stats_; }

  // The preset's rate for the encoded size: the ceiling of the target. A viewer
  // that sends no reports gets exactly this rate.
  void set_ceiling(std::uint64_t bps, PathClock::time_point now);
  // What the encoder should produce now (bit/s).
  std::uint64_t target_bps() const;
  // Whether a frame captured now should be encoded: below the floor for this size,
  // frames are spaced out so that each keeps its quality.
  bool frame_due(std::uint32_t width, std::uint32_t height, PathClock::time_point now) const;
  // Sends what the pacer lets go of the queued datagrams; the loop calls it often.
  void pump(SessionPath& path, PathClock::time_point now);
  // A datagram of another kind that left at once (sound, input, clipboard).
  void sent_urgent(std::size_t bytes, PathClock::time_point now);
  // Bytes file chunks may send now: nothing while video waits.
  std::size_t bulk_budget(PathClock::time_point now);
  // A file datagram that left.
  void sent_bulk(std::size_t bytes, PathClock::time_point now);

 private:
  struct Queued {
    net::MessageKind kind;
    std::uint32_t frame_id = 0;
    PathClock::time_point at{};
    std::vector<std::uint8_t> payload;
  };

  struct Sent {
    bool valid = false;
    bool resent = false;
    std::uint32_t sequence = 0;
    std::uint32_t frame_id = 0;
    PathClock::time_point at{};    // of the first sending, for copies too
    PathClock::time_point sent{};  // of this sequence
    std::vector<std::uint8_t> payload;
  };

  void reset();
  Sent* lookup(std::uint32_t sequence);
  void remember(std::uint32_t sequence, std::uint32_t frame_id, PathClock::time_point at,
                PathClock::time_point sent, std::span<const std::uint8_t> payload);
  void resend(std::uint32_t sequence, SessionPath& path, PathClock::time_point now);
  bool take_resend_token(PathClock::time_point now);
  void learn_loss(std::size_t reported, std::size_t lost);
  void send_parity(const net::RepairHeader& frame, std::span<const std::uint8_t> encoded);

 public:
  // Parity shards for a block of `data` fragments at the loss reported so far.
  std::size_t parity_count(std::size_t data) const;

 private:
  std::optional<std::string> session_;
  bool feedback_ = false;
  bool repair_ = false;
  bool key_pending_ = false;
  std::uint32_t next_id_ = kFirstCountedFrameId;
  std::optional<std::uint32_t> last_good_;
  std::optional<PathClock::time_point> last_key_;
  std::vector<Sent> history_;
  double resend_tokens_ = kResendBurst;
  std::optional<PathClock::time_point> tokens_at_;
  VideoSendStats stats_;
  std::uint64_t ceiling_ = 0;
  std::optional<RateController> rate_;  // for a viewer that reports
  Pacer pacer_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  std::optional<PathClock::time_point> last_frame_;
};

}  // namespace vx::runtime
