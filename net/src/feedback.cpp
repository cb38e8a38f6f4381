/*
 * Serializes and parses the feedback message. It begins with a 16-byte header: version, flag bits,
 * features, last good frame, first sequence and window count. Then come a received bitmap, the
 * report time and arrival base, and one 16-bit arrival offset per received entry. It ends with a
 * counted list of 32-bit resend sequences. The number of arrival offsets is never sent; both sides
 * derive it from the bitmap's set bits.
 */
#include "vx/net/feedback.hpp"

#include <algorithm>

#include "bytes.hpp"

namespace vx::net {
namespace {

constexpr std::uint8_t kKeyFrameWanted = 0x01;
constexpr std::size_t kFixedSize = 16;

// Rounds up: 10 entries need 2 bytes, and 0 entries need none.
std::size_t bitmap_bytes(std::size_t count) { return (count + 7) / 8; }

}  // namespace

NetResult<std::vector<std::uint8_t>> build_feedback(const Feedback& feedback) {
  const std::size_t count = feedback.received.size();
  const auto received = static_cast<std::size_t>(
      std::count(feedback.received.begin(), feedback.received.end(), true));
  // arrival must hold exactly one offset per true entry of received, because the parser counts set
  // bits to learn how many offsets follow.
  if (count > kMaxFeedbackWindow || feedback.arrival.size() != received) {
    return io_error("feedback window");
  }
  if (feedback.resend.size() > kMaxFeedbackResend) {
    return io_error("feedback resend");
  }
  std::vector<std::uint8_t> out;
  out.reserve(kFixedSize + bitmap_bytes(count) + 8 + 2 * received + 1 + 4 * feedback.resend.size());
  wire::put_u8(out, feedback.version);
  wire::put_u8(out, feedback.key_frame_wanted ? kKeyFrameWanted : 0);
  wire::put_u32(out, feedback.features);
  wire::put_u32(out, feedback.last_good_frame);
  wire::put_u32(out, feedback.first);
  wire::put_u16(out, static_cast<std::uint16_t>(count));
  const std::size_t bitmap_at = out.size();
  out.resize(out.size() + bitmap_bytes(count), 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (feedback.received[i]) {
      // Bits are packed most significant first: entry 9 sets 0x40 in the second byte.
      out[bitmap_at + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
  }
  wire::put_u32(out, feedback.report_time);
  wire::put_u32(out, feedback.arrival_base);
  for (std::uint16_t offset : feedback.arrival) {
    wire::put_u16(out, offset);
  }
  wire::put_u8(out, static_cast<std::uint8_t>(feedback.resend.size()));
  for (std::uint32_t sequence : feedback.resend) {
    wire::put_u32(out, sequence);
  }
  return out;
}

NetResult<Feedback> parse_feedback(std::span<const std::uint8_t> payload) {
  if (payload.size() < kFixedSize) {
    return io_error("short feedback");
  }
  Feedback f;
  f.version = payload[0];
  if (f.version == 0) {
    return io_error("bad feedback version");
  }
  f.key_frame_wanted = (payload[1] & kKeyFrameWanted) != 0;
  f.features = wire::read_u32(payload, 2);
  f.last_good_frame = wire::read_u32(payload, 6);
  f.first = wire::read_u32(payload, 10);
  const std::size_t count = wire::read_u16(payload, 14);
  if (count > kMaxFeedbackWindow) {
    return io_error("bad feedback window");
  }
  std::size_t at = kFixedSize;
  // The 8 covers report_time and arrival_base. Bits past count in the last bitmap byte are
  // ignored.
  if (payload.size() < at + bitmap_bytes(count) + 8) {
    return io_error("short feedback");
  }
  f.received.resize(count);
  std::size_t received = 0;
  for (std::size_t i = 0; i < count; ++i) {
    f.received[i] = (payload[at + i / 8] & (0x80 >> (i % 8))) != 0;
    received += f.received[i] ? 1 : 0;
  }
  at += bitmap_bytes(count);
  f.report_time = wire::read_u32(payload, at);
  f.arrival_base = wire::read_u32(payload, at + 4);
  at += 8;
  // The 1 is the resend count byte that follows the offsets.
  if (payload.size() < at + 2 * received + 1) {
    return io_error("short feedback");
  }
  f.arrival.resize(received);
  for (std::size_t i = 0; i < received; ++i, at += 2) {
    f.arrival[i] = wire::read_u16(payload, at);
  }
  const std::size_t resend = payload[at++];
  if (resend > kMaxFeedbackResend) {
    return io_error("bad feedback resend");
  }
  if (payload.size() < at + 4 * resend) {
    return io_error("short feedback");
  }
  f.resend.resize(resend);
  for (std::size_t i = 0; i < resend; ++i, at += 4) {
    f.resend[i] = wire::read_u32(payload, at);
  }
  return f;
}

}  // namespace vx::net
