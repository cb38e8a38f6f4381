#pragma once
// The viewer's receiver report (payload of kind Feedback), sent while video flows:
// what arrived and when, what to send again, and whether a key frame is needed.
//
//    0 version u8 (1)
//    1 flags u8: bit 0 a key frame is wanted
//    2 features u32: the viewer's Hello feature bits
//    6 last good frame u32: id of the newest frame the viewer decoded (0: none)
//   10 first u32: the first host datagram sequence the report covers
//   14 count u16: sequences covered, first .. first + count - 1 (at most 1024)
//   16 received bitmap, ceil(count / 8) bytes, most significant bit first: bit 7
//      of the first byte is `first`
//    . report time u32: when this report was made, in 250 µs units of the
//      viewer's own clock (wrapping); with the arrivals it tells the host how long
//      the report waited, so the host can take that out of its round-trip time
//    . arrival base u32: when the earliest datagram of the window arrived, same clock
//    . one u16 per received sequence, in sequence order: its arrival after the
//      base, in 250 µs units (saturating)
//    . resend count u8 (at most 64), then that many u32 host sequences
//    . anything after is ignored, so a later version can add fields
//
// Sequences are the host's datagram sequence numbers from the sealed header:
// unlike frame ids, they never repeat within a session.
#include <cstdint>
#include <span>
#include <vector>

#include "vx/net/error.hpp"

namespace vx::net {

inline constexpr std::uint8_t kFeedbackVersion = 1;
inline constexpr std::size_t kMaxFeedbackWindow = 1024;
inline constexpr std::size_t kMaxFeedbackResend = 64;
// The unit of arrival times.
inline constexpr std::uint32_t kArrivalUnitMicros = 250;

struct Feedback {
  std::uint8_t version = kFeedbackVersion;
  bool key_frame_wanted = false;
  std::uint32_t features = 0;
  std::uint32_t last_good_frame = 0;
  std::uint32_t first = 0;
  // One entry per sequence of the window, first to last.
  std::vector<bool> received;
  std::uint32_t report_time = 0;
  std::uint32_t arrival_base = 0;
  // One per received sequence, in sequence order.
  std::vector<std::uint16_t> arrival;
  std::vector<std::uint32_t> resend;

  friend bool operator==(const Feedback&, const Feedback&) = default;
};

// Errors: "feedback window" (more than kMaxFeedbackWindow sequences, or arrival
// times that do not match the received ones), "feedback resend" (more than
// kMaxFeedbackResend).
NetResult<std::vector<std::uint8_t>> build_feedback(const Feedback& feedback);

// Errors: "short feedback", "bad feedback version" (0), "bad feedback window",
// "bad feedback resend".
NetResult<Feedback> parse_feedback(std::span<const std::uint8_t> payload);

}  // namespace vx::net
