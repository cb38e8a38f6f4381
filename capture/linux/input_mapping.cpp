/*
 * Turns wheel deltas into whole clicks, keeping the signed remainder (200 gives one click, 80
 * kept), and maps wire button codes to X buttons.
 */
#include "input_mapping.hpp"

#include <algorithm>

namespace vx::capture {
int WheelAccumulator::add(std::int16_t delta) {
  pending_ += delta;
  const int clicks = pending_ / 120;
  pending_ -= clicks * 120;
  return clicks;
}

unsigned x_button_for_code(std::uint16_t code) {
  switch (code) {
    case 2:
      return 3;
    case 3:
      return 2;
    default:
      return 1;
  }
}

}  // namespace vx::capture
