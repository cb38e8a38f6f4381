#pragma once
// The platform-free arithmetic of input injection: where a frame position lands on
// the desktop (the shared rule), how wheel deltas become clicks, which X keysym a
// virtual key is.
// Pure functions and a small value type; no X11 types, so tests need no display.
#include <cstdint>
#include <optional>
#include <utility>

#include "frame_to_desktop.hpp"
#include "vx/capture/screen.hpp"

namespace vx::capture {

// Turns wheel deltas (120ths of a notch, positive away from the user) into whole
// clicks, keeping the remainder so high-resolution deltas add up over events.
class WheelAccumulator {
 public:
  // Clicks to send now: positive = up, negative = down.
  int add(std::int16_t delta);

 private:
  std::int32_t pending_ = 0;
};

// The X keysym for a Windows virtual-key code, or nothing for a key we do not map.
// Letters give the lower-case keysym: Shift arrives as its own event.
std::optional<std::uint32_t> keysym_for_virtual_key(std::uint16_t code);

// The X button number for the wire's button code: 2 right, 3 middle, else left.
unsigned x_button_for_code(std::uint16_t code);

}  // namespace vx::capture
