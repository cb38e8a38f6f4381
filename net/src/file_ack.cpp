/*
 * Serializes and parses the file acknowledgement. It has a 14-byte header (version, saved flag,
 * id, below, window), then a counted list of start and end pairs, then a counted list of chunks to
 * resend. Build and parse hold both lists to the same ordering rules. The second half of the file
 * appends a resume trailer to a file offer, or splits one off. The trailer follows the offer's own
 * bytes: tag and version bytes, a 32-byte digest, and a length-prefixed device name.
 */
#include "vx/net/file_ack.hpp"

#include <algorithm>

#include "bytes.hpp"

namespace vx::net {
namespace {

constexpr std::uint8_t kSaved = 0x01;
constexpr std::size_t kFixedSize = 14;

// Ascending, non-empty, not touching one another, and all after `below`: then a
// range names each chunk once and the reader never has to merge anything.
bool ranges_valid(const FileAck& ack) {
  // Each range must start at least one past the previous bound. With below = 10, the first start
  // is 11 or more; after {12, 15}, the next start is 16 or more. The 64-bit floors keep end + 1
  // from wrapping.
  std::uint64_t floor = std::uint64_t{ack.below} + 1;
  for (const auto& range : ack.ranges) {
    if (range.start < floor || range.end <= range.start) {
      return false;
    }
    floor = std::uint64_t{range.end} + 1;
  }
  return true;
}

bool resend_valid(const FileAck& ack) {
  // Resend chunks may equal below but must rise strictly: with below = 5, the list 5, 7, 9 passes,
  // but 7, 7 fails.
  std::uint64_t floor = ack.below;
  for (std::uint32_t chunk : ack.resend) {
    if (chunk < floor) {
      return false;
    }
    floor = std::uint64_t{chunk} + 1;
  }
  return true;
}

}  // namespace

NetResult<std::vector<std::uint8_t>> build_file_ack(const FileAck& ack) {
  if (ack.ranges.size() > kMaxFileAckRanges || !ranges_valid(ack)) {
    return io_error("file ack range");
  }
  if (ack.resend.size() > kMaxFileAckResend || !resend_valid(ack)) {
    return io_error("file ack resend");
  }
  std::vector<std::uint8_t> out;
  out.reserve(kFixedSize + 2 + ack.ranges.size() * 8 + ack.resend.size() * 4);
  wire::put_u8(out, ack.version);
  wire::put_u8(out, ack.saved ? kSaved : 0);
  wire::put_u32(out, ack.id);
  wire::put_u32(out, ack.below);
  wire::put_u32(out, ack.window);
  wire::put_u8(out, static_cast<std::uint8_t>(ack.ranges.size()));
  for (const auto& range : ack.ranges) {
    wire::put_u32(out, range.start);
    wire::put_u32(out, range.end);
  }
  wire::put_u8(out, static_cast<std::uint8_t>(ack.resend.size()));
  for (std::uint32_t chunk : ack.resend) {
    wire::put_u32(out, chunk);
  }
  return out;
}

NetResult<FileAck> parse_file_ack(std::span<const std::uint8_t> p) {
  // The extra byte is the range count, read at offset 14.
  if (p.size() < kFixedSize + 1) {
    return io_error("short file ack");
  }
  if (p[0] == 0) {
    return io_error("bad file ack version");
  }
  FileAck ack{
      .version = p[0],
      .saved = (p[1] & kSaved) != 0,
      .id = wire::read_u32(p, 2),
      .below = wire::read_u32(p, 6),
      .window = wire::read_u32(p, 10),
  };
  std::size_t at = kFixedSize;
  const std::size_t range_count = p[at++];
  // The + 1 leaves room for the resend count byte read after the ranges.
  if (range_count > kMaxFileAckRanges || p.size() < at + range_count * 8 + 1) {
    return io_error(range_count > kMaxFileAckRanges ? "bad file ack range" : "short file ack");
  }
  ack.ranges.reserve(range_count);
  for (std::size_t i = 0; i < range_count; ++i, at += 8) {
    ack.ranges.push_back({wire::read_u32(p, at), wire::read_u32(p, at + 4)});
  }
  if (!ranges_valid(ack)) {
    return io_error("bad file ack range");
  }
  const std::size_t resend_count = p[at++];
  if (resend_count > kMaxFileAckResend || p.size() < at + resend_count * 4) {
    return io_error(resend_count > kMaxFileAckResend ? "bad file ack resend" : "short file ack");
  }
  ack.resend.reserve(resend_count);
  for (std::size_t i = 0; i < resend_count; ++i, at += 4) {
    ack.resend.push_back(wire::read_u32(p, at));
  }
  if (!resend_valid(ack)) {
    return io_error("bad file ack resend");
  }
  return ack;
}

namespace {

constexpr std::uint8_t kOfferType = 1;
constexpr std::size_t kOfferHeader = 15;  // type, id, size, name length
constexpr std::uint8_t kResumeTag = 0x52;
constexpr std::uint8_t kResumeVersion = 1;

// Where the plain offer ends, or 0 when the payload is not an offer.
std::size_t offer_end(std::span<const std::uint8_t> p) {
  // The name length is the 16-bit value at bytes 13 and 14, so a plain offer is those 15 bytes
  // plus the name.
  if (p.size() < kOfferHeader || p[0] != kOfferType) {
    return 0;
  }
  const std::size_t end = kOfferHeader + wire::read_u16(p, 13);
  return end <= p.size() ? end : 0;
}

}  // namespace

NetResult<std::vector<std::uint8_t>> build_offer_resume(std::span<const std::uint8_t> offer,
                                                        const OfferResume& resume) {
  // The offer must end exactly where its own name ends. The size check is needed because an empty
  // span gets 0 from offer_end, which would equal its size.
  if (offer_end(offer) != offer.size() || offer.size() == 0 || resume.device.empty() ||
      resume.device.size() > kMaxResumeDevice) {
    return io_error("offer resume");
  }
  std::vector<std::uint8_t> out(offer.begin(), offer.end());
  wire::put_u8(out, kResumeTag);
  wire::put_u8(out, kResumeVersion);
  out.insert(out.end(), resume.digest.begin(), resume.digest.end());
  wire::put_u8(out, static_cast<std::uint8_t>(resume.device.size()));
  out.insert(out.end(), resume.device.begin(), resume.device.end());
  return out;
}

std::optional<SplitOffer> split_offer_resume(std::span<const std::uint8_t> p) {
  const std::size_t end = offer_end(p);
  constexpr std::size_t kFixed = 2 + 32 + 1;
  // Any nonzero version byte is accepted. kFixed covers the tag, version, digest and device length
  // byte, so the digest copy below stays inside p.
  if (end == 0 || p.size() < end + kFixed || p[end] != kResumeTag || p[end + 1] == 0) {
    return std::nullopt;
  }
  SplitOffer split{.offer = p.first(end), .resume = {}};
  std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(end + 2), 32, split.resume.digest.begin());
  const std::size_t length = p[end + 2 + 32];
  // Bytes after the device name are ignored.
  if (length == 0 || length > kMaxResumeDevice || p.size() < end + kFixed + length) {
    return std::nullopt;
  }
  const auto* device = p.data() + end + kFixed;
  split.resume.device.assign(device, device + length);
  return split;
}

}  // namespace vx::net
