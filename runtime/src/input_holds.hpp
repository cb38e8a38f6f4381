#pragma once
// What an input event does to the keys and buttons held down on the host: the one
// reading of the wire codes shared by the viewer's queue bound and the host's
// per-pass budget, so both agree on which release belongs to which press.
#include <cstdint>

#include "vx/runtime/input_event.hpp"

namespace vx::runtime {

enum class Hold : std::uint8_t { None, Press, Release };

struct HoldEffect {
  Hold hold = Hold::None;
  // Which key or button: virtual-key codes as they are, buttons above them (the host
  // presses the left button for every code but 2 and 3, so those all share one).
  std::uint32_t held = 0;
};

inline HoldEffect hold_effect(std::uint8_t kind, std::uint16_t code) {
  constexpr std::uint32_t kButtons = 0x10000;
  switch (static_cast<InputKind>(kind)) {
    case InputKind::ButtonDown:
    case InputKind::ButtonUp: {
      const std::uint32_t button = code == 2 || code == 3 ? code : 1;
      return {
          kind == static_cast<std::uint8_t>(InputKind::ButtonDown) ? Hold::Press : Hold::Release,
          kButtons + button};
    }
    case InputKind::KeyDown:
      return {Hold::Press, code};
    case InputKind::KeyUp:
      return {Hold::Release, code};
    default:
      return {};
  }
}

inline HoldEffect hold_effect(const InputEvent& event) {
  return hold_effect(event.kind, event.code);
}

}  // namespace vx::runtime
