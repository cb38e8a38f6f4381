#pragma once
// The viewer's input events (payload of kind Input), 11 bytes on the wire:
// kind u8 | x i32 | y i32 | code u16.
#include <array>
#include <cstdint>
#include <span>

#include "vx/net/error.hpp"

namespace vx::net {

// Event kinds the host acts on; any other value is carried through and ignored there.
enum class InputKind : std::uint8_t {
  Move = 0,
  ButtonDown = 1,  // code: 1 left, 2 right, 3 middle (anything else means left)
  ButtonUp = 2,
  Wheel = 3,    // code: signed wheel delta
  KeyDown = 4,  // code: Windows virtual-key code; x and y are 0
  KeyUp = 5,
};

struct InputEvent {
  std::int32_t x = 0;  // pixel column in the host's captured frame
  std::int32_t y = 0;  // pixel row
  std::uint16_t code = 0;
  std::uint8_t kind = 0;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

inline constexpr std::size_t kInputEventSize = 11;

std::array<std::uint8_t, kInputEventSize> encode_input(const InputEvent& event);

// "short input" below 11 bytes; bytes after the eleventh are ignored.
NetResult<InputEvent> parse_input(std::span<const std::uint8_t> payload);

}  // namespace vx::net
