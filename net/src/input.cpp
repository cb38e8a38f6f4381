#include "vx/net/input.hpp"

#include "bytes.hpp"

namespace vx::net {

std::array<std::uint8_t, kInputEventSize> encode_input(const InputEvent& event) {
  std::array<std::uint8_t, kInputEventSize> out{};
  out[0] = event.kind;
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

}  // namespace vx::net
