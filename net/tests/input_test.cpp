#include <gtest/gtest.h>

#include <vector>

#include "vx/net/input.hpp"

namespace vx::net {
namespace {

TEST(InputEvent, EncodesBigEndianFieldsAtTheirOffsets) {
  const InputEvent wheel{.x = -2, .y = 0x01020304, .code = 0xFF88, .kind = 3};
  const std::array<std::uint8_t, 11> expected{
      0x03,                    // kind: Wheel
      0xFF, 0xFF, 0xFF, 0xFE,  // x = -2
      0x01, 0x02, 0x03, 0x04,  // y
      0xFF, 0x88,              // code: delta -120
  };
  EXPECT_EQ(encode_input(wheel), expected);
}

TEST(InputEvent, RoundTripsAndIgnoresTrailingBytes) {
  const InputEvent events[] = {
      {.x = 0, .y = 0, .code = 0, .kind = 0},
      {.x = 1919, .y = 1079, .code = 2, .kind = 1},
      {.x = INT32_MIN, .y = INT32_MAX, .code = 0xFFFF, .kind = 255},
  };
  for (const auto& event : events) {
    auto bytes = encode_input(event);
    std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0xAB);
    EXPECT_EQ(parse_input(bytes).value(), event);
    EXPECT_EQ(parse_input(longer).value(), event);
  }
}

TEST(InputEvent, RefusesShortPayloads) {
  const auto bytes = encode_input({.x = 1, .y = 2, .code = 3, .kind = 4});
  for (std::size_t n : {0u, 1u, 10u}) {
    auto parsed = parse_input(std::span(bytes).first(n));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), "io: short input");
  }
}

}  // namespace
}  // namespace vx::net
