#pragma once
// A keyboard or mouse event as the remote view queues it for the viewer thread.
#include <cstdint>

namespace vx::runtime {

enum class InputKind : std::uint8_t {
  Move = 0,
  ButtonDown = 1,
  ButtonUp = 2,
  Wheel = 3,
  KeyDown = 4,
  KeyUp = 5,
};

struct InputEvent {
  InputKind kind = InputKind::Move;
  std::int32_t x = 0;      // pixel column in the remote picture
  std::int32_t y = 0;      // pixel row in the remote picture
  std::uint16_t code = 0;  // button, wheel delta or virtual-key code, by kind

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

}  // namespace vx::runtime
