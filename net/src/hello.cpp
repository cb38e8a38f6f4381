/*
 * Builds and parses the fixed-size hello: a version byte, a flag byte (heard_you in bit 0,
 * numbered_input in bit 1) and a u32 feature set at offset 2.
 */
#include "vx/net/hello.hpp"

#include "bytes.hpp"

namespace vx::net {
namespace {

constexpr std::uint8_t kHeardYou = 0x01;
constexpr std::uint8_t kNumberedInput = 0x02;

}  // namespace

std::array<std::uint8_t, kHelloSize> build_hello(const Hello& hello) {
  std::array<std::uint8_t, kHelloSize> out{};
  out[0] = hello.version;
  out[1] = static_cast<std::uint8_t>((hello.heard_you ? kHeardYou : 0) |
                                     (hello.numbered_input ? kNumberedInput : 0));
  wire::write_u32(&out[2], hello.features);
  return out;
}

NetResult<Hello> parse_hello(std::span<const std::uint8_t> payload) {
  // Payloads longer than kHelloSize are accepted and the extra bytes ignored; version 0 is
  // refused.
  if (payload.size() < kHelloSize) {
    return io_error("short hello");
  }
  if (payload[0] == 0) {
    return io_error("bad hello version");
  }
  return Hello{
      .version = payload[0],
      .heard_you = (payload[1] & kHeardYou) != 0,
      .features = wire::read_u32(payload, 2),
      .numbered_input = (payload[1] & kNumberedInput) != 0,
  };
}

}  // namespace vx::net
