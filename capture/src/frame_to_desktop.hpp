#pragma once
// Where a position in the captured picture lands on the desktop, and how far one
// wheel event may scroll: the same rules for every platform's input back-end. Pure;
// callable from any thread.
#include <cstdint>

#include "vx/capture/screen.hpp"

namespace vx::capture {

struct DesktopPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};

// Limits a frame position to the region and offsets it by the region's corner.
// The limit compares as unsigned, so a negative coordinate ends on the right or
// bottom edge; the sum saturates at the largest 32-bit value.
DesktopPoint frame_to_desktop(std::int32_t x, std::int32_t y, const CaptureRegion& region);

// Wheel deltas are 120ths of a notch. A viewer sends one wheel event per frame of its
// own, and a hand does not turn a wheel further than this between two; a larger
// delta would cost the desktop hundreds of clicks for one event.
inline constexpr int kWheelNotchesPerEvent = 3;

// The delta limited to kWheelNotchesPerEvent notches either way.
std::int16_t limit_wheel_delta(std::int16_t delta);

}  // namespace vx::capture
