#pragma once
// The host's pointer as drawn into captured frames. The image is premultiplied
// ARGB, one 32-bit value a pixel, rows top to bottom.
#include <cstdint>
#include <vector>

#include "vx/capture/screen.hpp"

namespace vx::capture {

struct CursorImage {
  std::int32_t x = 0;  // top-left corner on the desktop (position minus hot spot)
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  std::uint64_t serial = 0;  // changes with the cursor's shape
  std::vector<std::uint32_t> argb;
};

// Whether the cursor's rectangle overlaps the region.
bool cursor_overlaps(const CursorImage& cursor, const CaptureRegion& region);

// Blends the cursor over a frame of the region; only the cursor's rectangle,
// clipped to the frame, is read or written.
void draw_cursor(const CursorImage& cursor, const CaptureRegion& region, CapturedFrame& frame);

}  // namespace vx::capture
