/*
 * Packs an input event as a kind byte, x and y as 4-byte values at offsets 1 and 5, and a
 * big-endian 16-bit code at 9. Numbered input wraps one event with a u32 serial, a count byte and
 * up to kMaxListedInput listed events.
 */
#include "vx/net/input.hpp"

#include <algorithm>

#include "bytes.hpp"

namespace vx::net {

std::array<std::uint8_t, kInputEventSize> encode_input(const InputEvent& event) {
  std::array<std::uint8_t, kInputEventSize> out{};
  out[0] = event.kind;
  // Signed coordinates travel as their two's-complement bits and parse back through the reverse
  // casts.
  wire::write_u32(&out[1], static_cast<std::uint32_t>(event.x));
  wire::write_u32(&out[5], static_cast<std::uint32_t>(event.y));
  out[9] = static_cast<std::uint8_t>(event.code >> 8);
  out[10] = static_cast<std::uint8_t>(event.code);
  return out;
}

NetResult<InputEvent> parse_input(std::span<const std::uint8_t> payload) {
  if (payload.size() < kInputEventSize) {
    return io_error("short input");
  }
  return InputEvent{
      .x = static_cast<std::int32_t>(wire::read_u32(payload, 1)),
      .y = static_cast<std::int32_t>(wire::read_u32(payload, 5)),
      .code = wire::read_u16(payload, 9),
      .kind = payload[0],
  };
}

// Only button, wheel and key events are numbered; any other kind, including unknown values, is
// not.
bool numbered_kind(std::uint8_t kind) {
  switch (static_cast<InputKind>(kind)) {
    case InputKind::ButtonDown:
    case InputKind::ButtonUp:
    case InputKind::Wheel:
    case InputKind::KeyDown:
    case InputKind::KeyUp:
      return true;
    default:
      return false;
  }
}

std::vector<std::uint8_t> encode_numbered_input(const NumberedInput& input) {
  const std::size_t count = std::min(input.listed.size(), kMaxListedInput);
  // When more than kMaxListedInput events are listed, only the last ones are sent.
  const auto listed = std::span(input.listed).last(count);
  std::vector<std::uint8_t> out(kNumberedInputHeader + count * kInputEventSize);
  const auto event = encode_input(input.event);
  std::ranges::copy(event, out.begin());
  wire::write_u32(&out[kInputEventSize], input.serial);
  out[kInputEventSize + 4] = static_cast<std::uint8_t>(count);
  std::size_t at = kNumberedInputHeader;
  for (const InputEvent& one : listed) {
    std::ranges::copy(encode_input(one), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += kInputEventSize;
  }
  return out;
}

NetResult<NumberedInput> parse_numbered_input(std::span<const std::uint8_t> payload) {
  auto event = parse_input(payload);
  if (!event) {
    return std::unexpected(event.error());
  }
  if (payload.size() < kNumberedInputHeader) {
    return io_error("bad input list");
  }
  NumberedInput input{
      .event = *event, .serial = wire::read_u32(payload, kInputEventSize), .listed = {}};
  const std::size_t count = payload[kInputEventSize + 4];
  // A list longer than the serial value is refused, as is a payload too short for the listed
  // events.
  if (count > kMaxListedInput || count > input.serial ||
      payload.size() < kNumberedInputHeader + count * kInputEventSize) {
    return io_error("bad input list");
  }
  input.listed.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // After the length check each subspan holds a whole event, so parse_input's only failure, a
    // short payload, cannot occur here.
    input.listed.push_back(
        *parse_input(payload.subspan(kNumberedInputHeader + i * kInputEventSize)));
  }
  return input;
}

}  // namespace vx::net
