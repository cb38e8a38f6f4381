/*
 * Turns GLFW key events into an ordered list of typed keys for the current frame. Each key is
 * stamped with the Ctrl, Shift and Alt state as it stood after that key. record keeps each
 * modifier side as one bit of a six-bit set, so letting go of one Shift leaves Shift held while
 * the other Shift is still down. Actions other than press, repeat and release are ignored.
 * next_frame empties the list and keeps the current state as the next frame's starting modifiers.
 */
#include "typed_keys.hpp"

#include <GLFW/glfw3.h>

#include <array>

namespace vx::app::ui {
namespace {

// Left and right key of each modifier, each side one bit of the held set.
constexpr std::array<int, 6> kModifierKeys{GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL,
                                           GLFW_KEY_LEFT_SHIFT,   GLFW_KEY_RIGHT_SHIFT,
                                           GLFW_KEY_LEFT_ALT,     GLFW_KEY_RIGHT_ALT};
constexpr std::uint8_t kCtrlBits = 0b000011;
constexpr std::uint8_t kShiftBits = 0b001100;
constexpr std::uint8_t kAltBits = 0b110000;

std::uint8_t modifier_bit(int key) {
  for (std::size_t i = 0; i < kModifierKeys.size(); ++i) {
    if (kModifierKeys[i] == key) {
      // Bit i stands for kModifierKeys[i]: right Shift is index 3, which gives 0b001000, and that
      // bit lies inside kShiftBits.
      return static_cast<std::uint8_t>(1u << i);
    }
  }
  return 0;
}

}  // namespace

HeldModifiers TypedKeys::held() const {
  return {(held_sides_ & kCtrlBits) != 0, (held_sides_ & kShiftBits) != 0,
          (held_sides_ & kAltBits) != 0};
}

void TypedKeys::record(int key, int action) {
  KeyAction what = KeyAction::press;
  switch (action) {
    case GLFW_PRESS:
      break;
    case GLFW_REPEAT:
      what = KeyAction::repeat;
      break;
    case GLFW_RELEASE:
      what = KeyAction::release;
      break;
    default:
      return;
  }
  if (const std::uint8_t bit = modifier_bit(key); bit != 0) {
    held_sides_ = static_cast<std::uint8_t>(what == KeyAction::release ? held_sides_ & ~bit
                                                                       : held_sides_ | bit);
  }
  keys_.push_back({key, what, held()});
}

void TypedKeys::next_frame() {
  keys_.clear();
  held_before_ = held();
}

}  // namespace vx::app::ui
