/*
 * Serializes and parses the cursor message. It starts with an 18-byte header: version, flag bits,
 * signed x and y, and a 64-bit shape hash. An optional 14-byte part header and a run of 32-bit
 * pixels may follow. build_cursor and parse_cursor both use part_fits, so a part meets the same
 * size and placement limits on each side. cursor_shape_hash gives a shape a 64-bit identity that
 * is never 0.
 */
#include "vx/net/cursor.hpp"

#include "bytes.hpp"

namespace vx::net {
namespace {

constexpr std::uint8_t kVisible = 0x01;
constexpr std::uint8_t kHasPart = 0x02;
constexpr std::size_t kFixedSize = 18;
constexpr std::size_t kPartFixed = 14;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Runs one FNV-1a step per byte of value, lowest byte first, so the hash depends on the number and
// not on the host's byte order.
void mix(std::uint64_t& hash, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    hash ^= (value >> shift) & 0xFF;
    hash *= kFnvPrime;
  }
}

// A part is a run of pixels starting at index first within the width by height image. first < area
// is tested before area - first is computed, so the subtraction cannot wrap. For a 32 by 32
// cursor, area is 1024, and first = 1000 allows at most 24 pixels.
bool part_fits(const CursorPart& part) {
  const std::size_t area = std::size_t{part.width} * part.height;
  return part.width >= 1 && part.height >= 1 && part.width <= kMaxCursorSide &&
         part.height <= kMaxCursorSide && part.hot_x < part.width && part.hot_y < part.height &&
         !part.pixels.empty() && part.pixels.size() <= kMaxCursorPart && part.first < area &&
         part.pixels.size() <= area - part.first;
}

}  // namespace

std::uint64_t cursor_shape_hash(std::uint32_t width, std::uint32_t height, std::uint32_t hot_x,
                                std::uint32_t hot_y, std::span<const std::uint32_t> pixels) {
  std::uint64_t hash = kFnvOffset;
  mix(hash, width);
  mix(hash, height);
  mix(hash, hot_x);
  mix(hash, hot_y);
  for (std::uint32_t pixel : pixels) {
    mix(hash, pixel);
  }
  // 0 is the viewer's "no shape yet".
  return hash == 0 ? 1 : hash;
}

NetResult<std::vector<std::uint8_t>> build_cursor(const Cursor& cursor) {
  if (cursor.part && !part_fits(*cursor.part)) {
    return io_error("cursor part");
  }
  std::vector<std::uint8_t> out;
  out.reserve(kFixedSize + (cursor.part ? kPartFixed + 4 * cursor.part->pixels.size() : 0));
  wire::put_u8(out, cursor.version);
  wire::put_u8(out, static_cast<std::uint8_t>((cursor.visible ? kVisible : 0) |
                                              (cursor.part ? kHasPart : 0)));
  // Negative coordinates travel as their two's complement bits, and parse_cursor casts them back.
  wire::put_u32(out, static_cast<std::uint32_t>(cursor.x));
  wire::put_u32(out, static_cast<std::uint32_t>(cursor.y));
  wire::put_u64(out, cursor.shape);
  if (cursor.part) {
    const CursorPart& part = *cursor.part;
    wire::put_u16(out, part.width);
    wire::put_u16(out, part.height);
    wire::put_u16(out, part.hot_x);
    wire::put_u16(out, part.hot_y);
    wire::put_u32(out, part.first);
    wire::put_u16(out, static_cast<std::uint16_t>(part.pixels.size()));
    for (std::uint32_t pixel : part.pixels) {
      wire::put_u32(out, pixel);
    }
  }
  return out;
}

NetResult<Cursor> parse_cursor(std::span<const std::uint8_t> payload) {
  if (payload.size() < kFixedSize) {
    return io_error("short cursor");
  }
  Cursor c;
  c.version = payload[0];
  if (c.version == 0) {
    return io_error("bad cursor version");
  }
  c.visible = (payload[1] & kVisible) != 0;
  c.x = static_cast<std::int32_t>(wire::read_u32(payload, 2));
  c.y = static_cast<std::int32_t>(wire::read_u32(payload, 6));
  c.shape = wire::read_u64(payload, 10);
  // Flag bits other than the two known ones are ignored.
  if ((payload[1] & kHasPart) == 0) {
    return c;
  }
  if (payload.size() < kFixedSize + kPartFixed) {
    return io_error("short cursor");
  }
  CursorPart part;
  part.width = wire::read_u16(payload, 18);
  part.height = wire::read_u16(payload, 20);
  part.hot_x = wire::read_u16(payload, 22);
  part.hot_y = wire::read_u16(payload, 24);
  part.first = wire::read_u32(payload, 26);
  const std::size_t count = wire::read_u16(payload, 30);
  // count is bounded before the resize, so a bad header cannot force a large allocation. The
  // resize is needed because part_fits checks pixels.size().
  if (count == 0 || count > kMaxCursorPart) {
    return io_error("bad cursor part");
  }
  part.pixels.resize(count);
  if (!part_fits(part)) {
    return io_error("bad cursor part");
  }
  const std::size_t at = kFixedSize + kPartFixed;
  // Pixels start at byte 32, so a part of ten pixels needs a payload of at least 72 bytes.
  if (payload.size() < at + 4 * count) {
    return io_error("short cursor");
  }
  for (std::size_t i = 0; i < count; ++i) {
    part.pixels[i] = wire::read_u32(payload, at + 4 * i);
  }
  c.part = std::move(part);
  return c;
}

}  // namespace vx::net
