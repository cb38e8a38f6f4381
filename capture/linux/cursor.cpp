/*
 * Composites a premultiplied ARGB cursor onto a captured BGRA-ordered frame. cursor_overlaps
 * intersects the two rectangles in 64-bit so x plus width cannot overflow. draw_cursor clips the
 * cursor to the frame and blends each pixel with over.
 */
#include "cursor.hpp"

#include <algorithm>

namespace vx::capture {
namespace {

// Premultiplied source-over for one channel: source + destination × (255 − alpha) / 255, rounded
// by +127 and capped at 255. For example, source 100, destination 200, alpha 128 gives 100 +
// (25400 + 127) / 255 = 200.
std::uint8_t over(std::uint32_t source, std::uint8_t destination, std::uint32_t inverse_alpha) {
  return static_cast<std::uint8_t>(
      std::min<std::uint32_t>(255, source + (destination * inverse_alpha + 127) / 255));
}

}  // namespace

bool cursor_overlaps(const CursorImage& cursor, const CaptureRegion& region) {
  const std::int64_t left = std::max<std::int64_t>(cursor.x, region.left);
  const std::int64_t top = std::max<std::int64_t>(cursor.y, region.top);
  const std::int64_t right =
      std::min(std::int64_t{cursor.x} + cursor.width, std::int64_t{region.left} + region.width);
  const std::int64_t bottom =
      std::min(std::int64_t{cursor.y} + cursor.height, std::int64_t{region.top} + region.height);
  // Edges are exclusive, so rectangles that only touch do not overlap.
  return left < right && top < bottom;
}

void draw_cursor(const CursorImage& cursor, const CaptureRegion& region, CapturedFrame& frame) {
  // An image buffer shorter than width × height pixels draws nothing.
  if (cursor.argb.size() < std::size_t{cursor.width} * cursor.height) return;
  // Cursor rectangle in frame coordinates, clipped to the frame.
  const std::int64_t fx = std::int64_t{cursor.x} - region.left;
  const std::int64_t fy = std::int64_t{cursor.y} - region.top;
  const std::int64_t x0 = std::max<std::int64_t>(fx, 0);
  const std::int64_t y0 = std::max<std::int64_t>(fy, 0);
  const std::int64_t x1 = std::min<std::int64_t>(fx + cursor.width, frame.width);
  const std::int64_t y1 = std::min<std::int64_t>(fy + cursor.height, frame.height);
  for (std::int64_t y = y0; y < y1; ++y) {
    const std::size_t row_start = static_cast<std::size_t>(y) * frame.stride;
    // A row that would run past the pixel buffer ends the drawing.
    if (row_start + static_cast<std::size_t>(x1) * 4 > frame.pixels.size()) return;
    const std::uint32_t* source =
        cursor.argb.data() + static_cast<std::size_t>(y - fy) * cursor.width;
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::uint32_t argb = source[x - fx];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* pixel = frame.pixels.data() + row_start + static_cast<std::size_t>(x) * 4;
      const std::uint32_t inverse = 255 - alpha;
      // Byte 0 takes the ARGB value's low byte (blue), then green, then red. The fourth byte of
      // the pixel is left as it was.
      pixel[0] = over(argb & 0xFF, pixel[0], inverse);
      pixel[1] = over((argb >> 8) & 0xFF, pixel[1], inverse);
      pixel[2] = over((argb >> 16) & 0xFF, pixel[2], inverse);
    }
  }
}

}  // namespace vx::capture
