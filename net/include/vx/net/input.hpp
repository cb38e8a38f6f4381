#pragma once
// The viewer's input events (payload of kind Input), 11 bytes on the wire:
// kind u8 | x i32 | y i32 | code u16.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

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

// Numbered input, sent only to a peer whose Hello says it speaks it (flags bit 1).
// A lost press or release leaves a key held or a click missing, and a datagram
// per event has no second chance; so the events that change what is held or
// scrolled (buttons, keys, wheel) are numbered from 1 in a session, and every Input
// datagram carries the newest few of them again after the event of its own:
//   0 event (11 bytes, as above) | 11 serial u32 | 15 count u8 | count x 11-byte event
// serial is the number of the newest numbered event sent so far (0: none yet); the
// list holds the newest count of them, oldest first, so the last one is number
// serial. The receiver replays the listed events it has not replayed yet, in order,
// then the datagram's own event unless that is the newest listed one. A peer that
// reads only the first 11 bytes still gets every event once.
inline constexpr std::size_t kNumberedInputHeader = kInputEventSize + 5;
inline constexpr std::size_t kMaxListedInput = 8;

struct NumberedInput {
  InputEvent event;
  std::uint32_t serial = 0;
  std::vector<InputEvent> listed;  // oldest first, at most kMaxListedInput

  friend bool operator==(const NumberedInput&, const NumberedInput&) = default;
};

// Whether an event of this kind is numbered (and so listed again).
bool numbered_kind(std::uint8_t kind);

std::vector<std::uint8_t> encode_numbered_input(const NumberedInput& input);

// "short input" below 11 bytes and "bad input list" when the bytes after the event
// are too few for the header or for the count they name, the count is above
// kMaxListedInput, or it names more events than the serial numbers. Bytes after
// the list are ignored.
NetResult<NumberedInput> parse_numbered_input(std::span<const std::uint8_t> payload);

}  // namespace vx::net
