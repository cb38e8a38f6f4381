#pragma once
// The host's pointer for a viewer that draws it itself (payload of kind Cursor):
// where it is, whether it shows, and which shape it has. A shape is named by a
// hash of its size, hot spot and pixels; its pixels travel in parts only while the
// viewer has not said (in ViewerControl) that it holds that shape.
//
//    0 version u8 (1)
//    1 flags u8: bit 0 the pointer is visible; bit 1 a shape part follows
//    2 x i32 | 6 y i32: the hot spot in pixels of the video picture (it may lie
//      outside the picture when the pointer is on another output)
//   10 shape u64: hash of the pointer's shape
//   18 shape part, when flagged:
//      width u16 | height u16 (1..kMaxCursorSide) | hot x u16 (< width) |
//      hot y u16 (< height) | first pixel u32 | pixel count u16 (1..kMaxCursorPart)
//      | that many pixels, u32 each: premultiplied alpha, red, green, blue
//    . anything after is ignored
// Parts lie within width × height pixels, rows top to bottom.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vx/net/error.hpp"

namespace vx::net {

inline constexpr std::uint8_t kCursorVersion = 1;
inline constexpr std::uint32_t kMaxCursorSide = 256;
inline constexpr std::size_t kMaxCursorPart = 256;

struct CursorPart {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  std::uint32_t first = 0;
  std::vector<std::uint32_t> pixels;

  friend bool operator==(const CursorPart&, const CursorPart&) = default;
};

struct Cursor {
  std::uint8_t version = kCursorVersion;
  bool visible = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t shape = 0;
  std::optional<CursorPart> part;

  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The name of a shape: FNV-1a over its size, hot spot and pixels, never 0.
std::uint64_t cursor_shape_hash(std::uint32_t width, std::uint32_t height, std::uint32_t hot_x,
                                std::uint32_t hot_y, std::span<const std::uint32_t> pixels);

// Errors: "cursor part" (a part that the parser would refuse).
NetResult<std::vector<std::uint8_t>> build_cursor(const Cursor& cursor);

// Errors: "short cursor", "bad cursor version" (0), "bad cursor part".
NetResult<Cursor> parse_cursor(std::span<const std::uint8_t> payload);

}  // namespace vx::net
