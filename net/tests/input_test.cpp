/*
 * Tests the input event wire format. An event is an 11-byte record: a kind byte, big-endian 32-bit
 * x and y, and a 16-bit code. The numbered form follows the event with a 32-bit serial, a count
 * byte and that many earlier events. Both parsers refuse payloads too short for what they declare,
 * and they ignore bytes past the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
  // The payload is empty, one byte long, and one byte short of the 11 needed.
  for (std::size_t n : {0u, 1u, 10u}) {
    auto parsed = parse_input(std::span(bytes).first(n));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), "io: short input");
  }
}

TEST(NumberedInput, CarriesTheNewestNumberedEventsAfterItsOwn) {
  const InputEvent up{.x = 7, .y = 8, .code = 1, .kind = 2};
  const InputEvent key{.x = 0, .y = 0, .code = 0x41, .kind = 4};
  const NumberedInput input{.event = up, .serial = 0x01020304, .listed = {key, up}};
  const auto bytes = encode_numbered_input(input);
  // 16 is the 11-byte event plus the 4-byte serial and 1 count byte, followed by 11 bytes for each
  // listed event.
  ASSERT_EQ(bytes.size(), 16u + 2 * 11);
  EXPECT_TRUE(std::ranges::equal(std::span(bytes).first(11), encode_input(up)))
      << "a peer that reads eleven bytes sees the event itself";
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 11, bytes.begin() + 16),
            (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x02}));
  EXPECT_EQ(parse_numbered_input(bytes).value(), input);
  auto longer = bytes;
  longer.push_back(0xAB);
  EXPECT_EQ(parse_numbered_input(longer).value(), input) << "bytes after the list are ignored";

  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  // The count byte at offset 15 is set one above kMaxListedInput and the list is padded to match,
  // so the payload is well formed except for the limit.
  auto too_many = encode_numbered_input({.event = up, .serial = 20, .listed = {}});
  too_many[15] = kMaxListedInput + 1;
  too_many.resize(16 + (kMaxListedInput + 1) * 11);
  // The bare event fails as a list error, not as a short input, because the event itself is
  // complete. A serial of 1 carrying two listed events is refused.
  const Case bad[] = {
      {"short of the event", {bytes.begin(), bytes.begin() + 10}, "io: short input"},
      {"the event alone", {bytes.begin(), bytes.begin() + 11}, "io: bad input list"},
      {"short of the header", {bytes.begin(), bytes.begin() + 15}, "io: bad input list"},
      {"short of the list", {bytes.begin(), bytes.end() - 1}, "io: bad input list"},
      {"more listed than numbered",
       encode_numbered_input({.event = up, .serial = 1, .listed = {key, up}}),
       "io: bad input list"},
      {"a list above the limit", too_many, "io: bad input list"},
  };
  for (const auto& c : bad) {
    auto parsed = parse_numbered_input(c.payload);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().display(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace vx::net
