/*
 * Maps a position in the captured picture to desktop coordinates and caps wheel deltas, using
 * integer arithmetic only.
 */
#include "frame_to_desktop.hpp"

#include <algorithm>
#include <limits>

namespace vx::capture {
namespace {

std::int32_t place(std::int32_t value, std::uint32_t extent, std::int32_t origin) {
  const std::uint32_t limit = extent == 0 ? 0 : extent - 1;
  // A negative value cast to unsigned becomes very large and clamps to extent - 1: -1 with width
  // 1920 lands on column 1919 plus the left edge.
  const std::uint32_t clamped = std::min(static_cast<std::uint32_t>(value), limit);
  const std::int64_t sum = static_cast<std::int64_t>(origin) + clamped;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

DesktopPoint frame_to_desktop(std::int32_t x, std::int32_t y, const CaptureRegion& region) {
  return {place(x, region.width, region.left), place(y, region.height, region.top)};
}

std::int16_t limit_wheel_delta(std::int16_t delta) {
  // Three notches of 120 give a cap of ±360.
  constexpr int kLimit = kWheelNotchesPerEvent * 120;
  return static_cast<std::int16_t>(std::clamp<int>(delta, -kLimit, kLimit));
}

}  // namespace vx::capture
