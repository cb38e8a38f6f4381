/*
 * Tests the wire forms of three messages: the display list, the viewer control and the cursor
 * update. Each builder must produce an exact byte table, and the matching parser must give back
 * the same value. The parser cases show the common rules: trailing bytes and later versions are
 * accepted, and version 0 is refused. Each cut or out-of-range field yields its own io_error text.
 * cursor_shape_hash is checked for being stable and for changing with every input.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vx/net/cursor.hpp"
#include "vx/net/datagram.hpp"
#include "vx/net/displays.hpp"

namespace vx::net {
namespace {

// bytes is taken by value, so each case edits its own copy and the shared tables stay intact.
template <typename Change>
std::vector<std::uint8_t> changed(std::vector<std::uint8_t> bytes, Change change) {
  change(bytes);
  return bytes;
}

// Two outputs side by side, the right one primary; the left one shown.
Displays two_outputs() {
  return {
      .pointer_left_out = true,
      .whole_desktop = true,
      .shown = 0,
      .outputs = {
          {.left = -1280, .top = 0, .width = 1280, .height = 1024, .name = "DP-1"},
          {.left = 0, .top = 0, .width = 1920, .height = 1080, .primary = true, .name = "HDMI-1"}}};
}

// Numbers are most significant byte first, and signed ones use two's complement. Left -1280 is
// 0xFFFFFB00, 1920 is 0x0780 and 1080 is 0x0438.
const std::vector<std::uint8_t> kTwoOutputs{
    0x01, 0x03, 0x00, 0x02,  // version, pointer left out + whole desktop, shown 0, two
    0xFF, 0xFF, 0xFB, 0x00, 0x00, 0x00, 0x00, 0x00,  // left -1280, top 0
    0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04, 0x00,  // 1280 × 1024
    0x00, 0x04, 'D',  'P',  '-',  '1',               // not primary, "DP-1"
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // at the origin
    0x00, 0x00, 0x07, 0x80, 0x00, 0x00, 0x04, 0x38,  // 1920 × 1080
    0x01, 0x06, 'H',  'D',  'M',  'I',  '-',  '1',   // primary, "HDMI-1"
};

TEST(Displays, EncodesOutputsAtTheirOffsets) {
  EXPECT_EQ(build_displays(two_outputs()), kTwoOutputs);
  EXPECT_EQ(parse_displays(kTwoOutputs), two_outputs());
}

// The builder refuses more than kMaxDisplays outputs or a name longer than kMaxDisplayName. Its
// error texts are distinct from the parser's "bad ..." errors.
TEST(Displays, RefusesWhatItCannotCarry) {
  Displays many;
  many.outputs.resize(kMaxDisplays + 1);
  EXPECT_EQ(build_displays(many), io_error("displays count"));
  Displays long_name;
  long_name.outputs.push_back({.name = std::string(kMaxDisplayName + 1, 'x')});
  EXPECT_EQ(build_displays(long_name), io_error("display name"));
}

// none is what the four-byte payload must parse to. Version 2 is kept, the shown byte 0xFF must
// equal kWholeDesktop, there are no outputs, and the flag bits 0xF0 must not fail the parse.
TEST(Displays, ParsesStrictlyAndIgnoresWhatALaterVersionAppends) {
  Displays none;
  none.version = 2;
  none.shown = kWholeDesktop;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    NetResult<Displays> want;
  };
  // A count above the limit gives the count error even though the entries are also missing, so the
  // count is checked before the entries are read. A count within the limit but past the data is a
  // short read. The "entry cut" case keeps the fixed part and 16 bytes of the first entry.
  const Case cases[] = {
      {"trailing bytes", changed(kTwoOutputs, [](auto& b) { b.push_back(0xEE); }), two_outputs()},
      {"no outputs, later version", {0x02, 0xF0, 0xFF, 0x00}, none},
      {"empty", {}, io_error("short displays")},
      {"fixed part cut", {0x01, 0x00, 0x00}, io_error("short displays")},
      {"entry cut", changed(kTwoOutputs, [](auto& b) { b.resize(20); }),
       io_error("short displays")},
      {"name cut", changed(kTwoOutputs, [](auto& b) { b.pop_back(); }), io_error("short displays")},
      {"count above the limit", changed(kTwoOutputs, [](auto& b) { b[3] = 17; }),
       io_error("bad displays count")},
      {"count beyond the entries", changed(kTwoOutputs, [](auto& b) { b[3] = 3; }),
       io_error("short displays")},
      {"name above the limit", changed(kTwoOutputs, [](auto& b) { b[21] = 65; }),
       io_error("bad display name")},
      {"version 0", changed(kTwoOutputs, [](auto& b) { b[0] = 0; }),
       io_error("bad displays version")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_displays(c.payload), c.want) << c.what;
  }
}

TEST(ViewerControl, RoundTripsAndParsesStrictly) {
  // On the wire this is version, flags, output index, then the 8-byte shape, 11 bytes in all.
  const ViewerControl wish{.draws_pointer = true, .output = 1, .pointer_shape = 0x0102030405060708};
  const std::vector<std::uint8_t> bytes{0x01, 0x01, 0x01, 0x01, 0x02, 0x03,
                                        0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(build_viewer_control(wish), bytes);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    NetResult<ViewerControl> want;
  };
  ViewerControl later = wish;
  later.version = 3;
  const Case cases[] = {
      {"as built", bytes, wish},
      {"later version, unknown flags, trailing bytes",
       changed(bytes, [](auto& b) { b[0] = 3, b[1] = 0xFF, b.push_back(9); }), later},
      {"cut", changed(bytes, [](auto& b) { b.pop_back(); }), io_error("short viewer control")},
      {"version 0", changed(bytes, [](auto& b) { b[0] = 0; }),
       io_error("bad viewer control version")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_viewer_control(c.payload), c.want) << c.what;
  }
}

// A 2 × 2 arrow with its hot spot at (1, 0), sent in one part from pixel 1.
Cursor arrow_part() {
  // The part holds pixels 1 to 3 of the 2 × 2 shape, so first 1 plus 3 pixels ends exactly at the
  // shape's 4 pixels.
  return {.visible = true,
          .x = -5,
          .y = 700,
          .shape = 0x1122334455667788,
          .part = CursorPart{.width = 2,
                             .height = 2,
                             .hot_x = 1,
                             .hot_y = 0,
                             .first = 1,
                             .pixels = {0xFF000000, 0x80808080, 0x00000000}}};
}

// x -5 is 0xFFFFFFFB in two's complement and y 700 is 0x02BC. The part header after the shape is
// 14 bytes.
const std::vector<std::uint8_t> kArrowPart{
    0x01, 0x03,                                      // version, visible + part
    0xFF, 0xFF, 0xFF, 0xFB, 0x00, 0x00, 0x02, 0xBC,  // x -5, y 700
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // shape
    0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00,  // 2 × 2, hot spot (1, 0)
    0x00, 0x00, 0x00, 0x01, 0x00, 0x03,              // from pixel 1, three pixels
    0xFF, 0x00, 0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00,
};

TEST(Cursor, EncodesPlaceAndShapePartAtTheirOffsets) {
  EXPECT_EQ(build_cursor(arrow_part()), kArrowPart);
  EXPECT_EQ(parse_cursor(kArrowPart), arrow_part());
  // Without a part, the update is version, flags, x, y and shape: 1 + 1 + 4 + 4 + 8 = 18 bytes.
  Cursor hidden{.visible = false, .x = 3, .y = 4, .shape = 9, .part = std::nullopt};
  auto bytes = build_cursor(hidden);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 18u);
  EXPECT_EQ(parse_cursor(*bytes), hidden);
}

TEST(Cursor, ParsesStrictly) {
  Cursor place_only = arrow_part();
  place_only.part.reset();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    NetResult<Cursor> want;
  };
  // Offsets follow kArrowPart: byte 18 ends the place, then 18-19 hold the width, 22-23 the hot x,
  // 26-29 the first pixel and 30-31 the count. The limits work out as follows: width 0x0101 = 257,
  // hot x 2 on a width of 2, and first 2 with 3 pixels reaching 5 of 4. Clearing the part flag
  // turns the part into ignored trailing bytes.
  const Case cases[] = {
      {"trailing bytes", changed(kArrowPart, [](auto& b) { b.push_back(1); }), arrow_part()},
      {"part not flagged", changed(kArrowPart, [](auto& b) { b[1] = 0x01; }), place_only},
      {"empty", {}, io_error("short cursor")},
      {"place cut", changed(kArrowPart, [](auto& b) { b.resize(17); }), io_error("short cursor")},
      {"part header cut", changed(kArrowPart, [](auto& b) { b.resize(31); }),
       io_error("short cursor")},
      {"pixels cut", changed(kArrowPart, [](auto& b) { b.pop_back(); }), io_error("short cursor")},
      {"version 0", changed(kArrowPart, [](auto& b) { b[0] = 0; }), io_error("bad cursor version")},
      {"width 0", changed(kArrowPart, [](auto& b) { b[19] = 0; }), io_error("bad cursor part")},
      {"wider than 256", changed(kArrowPart, [](auto& b) { b[18] = 1, b[19] = 1; }),
       io_error("bad cursor part")},
      {"hot spot outside", changed(kArrowPart, [](auto& b) { b[23] = 2; }),
       io_error("bad cursor part")},
      {"no pixels", changed(kArrowPart, [](auto& b) { b[31] = 0; }), io_error("bad cursor part")},
      {"more pixels than a part holds", changed(kArrowPart, [](auto& b) { b[30] = 1, b[31] = 1; }),
       io_error("bad cursor part")},
      {"past the shape's end", changed(kArrowPart, [](auto& b) { b[29] = 2; }),
       io_error("bad cursor part")},
      {"first pixel far out", changed(kArrowPart, [](auto& b) { b[26] = 0xFF; }),
       io_error("bad cursor part")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cursor(c.payload), c.want) << c.what;
  }
  // Four pixels from pixel 1 would reach 5 of a 2 × 2 shape's 4, so the builder refuses.
  Cursor too_big = arrow_part();
  too_big.part->pixels.resize(4);
  EXPECT_EQ(build_cursor(too_big), io_error("cursor part"));
}

// The 4 × 1 case keeps the pixel count but changes the dimensions, so the hash must include width
// and height, not just the pixels.
TEST(Cursor, ShapeHashTellsShapesApart) {
  const std::vector<std::uint32_t> pixels{1, 2, 3, 4};
  const auto base = cursor_shape_hash(2, 2, 0, 0, pixels);
  EXPECT_NE(base, 0u);
  EXPECT_EQ(base, cursor_shape_hash(2, 2, 0, 0, pixels));
  EXPECT_NE(base, cursor_shape_hash(2, 2, 1, 0, pixels));
  EXPECT_NE(base, cursor_shape_hash(4, 1, 0, 0, pixels));
  EXPECT_NE(base, cursor_shape_hash(2, 2, 0, 0, std::vector<std::uint32_t>{1, 2, 3, 5}));
}

}  // namespace
}  // namespace vx::net
