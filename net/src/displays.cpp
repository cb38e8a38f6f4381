/*
 * Serializes and parses two messages: the displays list and the fixed-size viewer control. The
 * displays list is a 4-byte header (version, flag bits, shown output, count) followed by one entry
 * per output. Each entry has 18 fixed bytes: signed left and top, width, height, a primary flag
 * and a name length. The name bytes follow. The parsers reject version 0 and check each length
 * before reading.
 */
#include "vx/net/displays.hpp"

#include "bytes.hpp"

namespace vx::net {
namespace {

constexpr std::uint8_t kPointerLeftOut = 0x01;
constexpr std::uint8_t kWholeDesktopShown = 0x02;
constexpr std::uint8_t kPrimary = 0x01;
constexpr std::uint8_t kDrawsPointer = 0x01;
constexpr std::size_t kDisplaysFixed = 4;
constexpr std::size_t kEntryFixed = 18;

}  // namespace

NetResult<std::vector<std::uint8_t>> build_displays(const Displays& displays) {
  // Keeps the count within kMaxDisplays before it is written as a single byte.
  if (displays.outputs.size() > kMaxDisplays) {
    return io_error("displays count");
  }
  std::vector<std::uint8_t> out;
  // Reserves room for the longest allowed names, so the loop never needs to grow the buffer.
  out.reserve(kDisplaysFixed + displays.outputs.size() * (kEntryFixed + kMaxDisplayName));
  wire::put_u8(out, displays.version);
  wire::put_u8(out, static_cast<std::uint8_t>((displays.pointer_left_out ? kPointerLeftOut : 0) |
                                              (displays.whole_desktop ? kWholeDesktopShown : 0)));
  wire::put_u8(out, displays.shown);
  wire::put_u8(out, static_cast<std::uint8_t>(displays.outputs.size()));
  for (const DisplayEntry& entry : displays.outputs) {
    // A name that is too long fails the whole build; the bytes already written for earlier entries
    // are dropped along with out.
    if (entry.name.size() > kMaxDisplayName) {
      return io_error("display name");
    }
    wire::put_u32(out, static_cast<std::uint32_t>(entry.left));
    wire::put_u32(out, static_cast<std::uint32_t>(entry.top));
    wire::put_u32(out, entry.width);
    wire::put_u32(out, entry.height);
    wire::put_u8(out, entry.primary ? kPrimary : 0);
    wire::put_u8(out, static_cast<std::uint8_t>(entry.name.size()));
    out.insert(out.end(), entry.name.begin(), entry.name.end());
  }
  return out;
}

NetResult<Displays> parse_displays(std::span<const std::uint8_t> payload) {
  if (payload.size() < kDisplaysFixed) {
    return io_error("short displays");
  }
  Displays d;
  d.version = payload[0];
  if (d.version == 0) {
    return io_error("bad displays version");
  }
  d.pointer_left_out = (payload[1] & kPointerLeftOut) != 0;
  d.whole_desktop = (payload[1] & kWholeDesktopShown) != 0;
  d.shown = payload[2];
  const std::size_t count = payload[3];
  if (count > kMaxDisplays) {
    return io_error("bad displays count");
  }
  std::size_t at = kDisplaysFixed;
  d.outputs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each entry is read only after the payload is checked to still hold it, so a count larger
    // than the data fails as short instead of reading past the end.
    if (payload.size() < at + kEntryFixed) {
      return io_error("short displays");
    }
    DisplayEntry entry;
    entry.left = static_cast<std::int32_t>(wire::read_u32(payload, at));
    entry.top = static_cast<std::int32_t>(wire::read_u32(payload, at + 4));
    entry.width = wire::read_u32(payload, at + 8);
    entry.height = wire::read_u32(payload, at + 12);
    entry.primary = (payload[at + 16] & kPrimary) != 0;
    const std::size_t name = payload[at + 17];
    // at moves past the fixed part before the name checks, so at + name is where the next entry
    // begins. With two entries whose names are 4 and 6 bytes, the payload ends at 4 + 22 + 24 =
    // 50.
    at += kEntryFixed;
    if (name > kMaxDisplayName) {
      return io_error("bad display name");
    }
    if (payload.size() < at + name) {
      return io_error("short displays");
    }
    // The name bytes are copied as they are; no text encoding is checked.
    entry.name.assign(payload.begin() + static_cast<std::ptrdiff_t>(at),
                      payload.begin() + static_cast<std::ptrdiff_t>(at + name));
    at += name;
    d.outputs.push_back(std::move(entry));
  }
  return d;
}

// The message is 11 bytes: version, flags, output and the 64-bit pointer shape.
std::vector<std::uint8_t> build_viewer_control(const ViewerControl& control) {
  std::vector<std::uint8_t> out;
  out.reserve(kViewerControlSize);
  wire::put_u8(out, control.version);
  wire::put_u8(out, control.draws_pointer ? kDrawsPointer : 0);
  wire::put_u8(out, control.output);
  wire::put_u64(out, control.pointer_shape);
  return out;
}

NetResult<ViewerControl> parse_viewer_control(std::span<const std::uint8_t> payload) {
  if (payload.size() < kViewerControlSize) {
    return io_error("short viewer control");
  }
  if (payload[0] == 0) {
    return io_error("bad viewer control version");
  }
  return ViewerControl{
      .version = payload[0],
      .draws_pointer = (payload[1] & kDrawsPointer) != 0,
      .output = payload[2],
      .pointer_shape = wire::read_u64(payload, 3),
  };
}

}  // namespace vx::net
