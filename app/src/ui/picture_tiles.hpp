#pragma once
// Which parts of a picture changed since the one before, in square tiles, so that
// the view uploads (and redraws) only those. Pure; any thread.
#include <cstdint>
#include <span>
#include <vector>

namespace vx::app::ui {

inline constexpr std::uint32_t kTileSize = 64;

// A rectangle of pixels; tiles at the right and bottom edges are cut to the picture.
struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The changed tiles of `now` against `before`, both width x height RGBA with tightly
// packed rows: neighbouring changed tiles of one tile row come as one rectangle,
// rows top to bottom, left to right. Pictures of the wrong size count as wholly changed.
std::vector<PixelRect> changed_tiles(std::span<const std::uint8_t> before,
                                     std::span<const std::uint8_t> now, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t tile = kTileSize);

// The smallest rectangle holding all of them (empty when there are none).
PixelRect bounding_rect(std::span<const PixelRect> rects);

}  // namespace vx::app::ui
