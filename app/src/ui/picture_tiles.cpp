/*
 * Compares two equally sized RGBA pictures one horizontal band of tile height at a time. Each band
 * keeps one changed flag per tile column, reset for every band. Runs of adjacent changed columns
 * become one rectangle per band. bounding_rect folds any such list into the single box that covers
 * it.
 */
#include "picture_tiles.hpp"

#include <algorithm>
#include <cstring>

namespace vx::app::ui {

std::vector<PixelRect> changed_tiles(std::span<const std::uint8_t> before,
                                     std::span<const std::uint8_t> now, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t tile) {
  std::vector<PixelRect> out;
  // A zero dimension or tile size yields no rectangles, whatever the buffers hold.
  if (width == 0 || height == 0 || tile == 0) {
    return out;
  }
  const std::size_t row_bytes = std::size_t{width} * 4;
  const std::size_t bytes = row_bytes * height;
  // Buffers whose size doesn't match width×height×4 can't be compared tile by tile, so the whole
  // picture is reported.
  if (before.size() != bytes || now.size() != bytes) {
    out.push_back({0, 0, width, height});
    return out;
  }
  // Ceiling division: width 130 with tile 64 gives 3 columns, the last only 2 pixels wide.
  const std::uint32_t columns = (width + tile - 1) / tile;
  std::vector<bool> changed(columns);
  for (std::uint32_t top = 0; top < height; top += tile) {
    const std::uint32_t rows = std::min(tile, height - top);
    std::fill(changed.begin(), changed.end(), false);
    std::uint32_t found = 0;
    // Row by row through the band, so that memory is read in order; a tile found
    // changed is not compared again.
    for (std::uint32_t y = top; y < top + rows && found < columns; ++y) {
      const std::uint8_t* a = before.data() + y * row_bytes;
      const std::uint8_t* b = now.data() + y * row_bytes;
      for (std::uint32_t c = 0; c < columns; ++c) {
        if (changed[c]) {
          continue;
        }
        const std::size_t from = std::size_t{c} * tile * 4;
        // The last column is cut at the row's end: for width 130, column 2 starts at byte 512 and
        // compares 8 bytes, not 256.
        const std::size_t length = std::min<std::size_t>(std::size_t{tile} * 4, row_bytes - from);
        if (std::memcmp(a + from, b + from, length) != 0) {
          changed[c] = true;
          ++found;
        }
      }
    }
    for (std::uint32_t c = 0; c < columns;) {
      if (!changed[c]) {
        ++c;
        continue;
      }
      const std::uint32_t first = c;
      while (c < columns && changed[c]) {
        ++c;
      }
      const std::uint32_t x = first * tile;
      // The run's right edge is clipped to the width: changed columns 1 and 2 of a 130-wide
      // picture give x 64, width 66.
      out.push_back({x, top, std::min(c * tile, width) - x, rows});
    }
  }
  return out;
}

PixelRect bounding_rect(std::span<const PixelRect> rects) {
  // No rectangles give an all-zero rectangle.
  if (rects.empty()) {
    return {};
  }
  std::uint32_t left = rects.front().x;
  std::uint32_t top = rects.front().y;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  for (const PixelRect& r : rects) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + r.width);
    bottom = std::max(bottom, r.y + r.height);
  }
  return {left, top, right - left, bottom - top};
}

}  // namespace vx::app::ui
