/*
 * Tests the pure mapping functions between viewer input and the X11 desktop. They turn frame
 * coordinates into desktop points, wheel deltas into notch clicks, button codes into X buttons and
 * key codes into keysyms. They also order outputs and blend the cursor into a frame. No display is
 * needed, and each case gives the input with its exact expected result.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "cursor.hpp"
#include "input_mapping.hpp"
#include "x11_outputs.hpp"

namespace vx::capture {
namespace {

// Coordinates are treated as unsigned, so a negative one wraps and clamps to the last pixel: -1 on
// width 1920 gives 1919. The clamped value is then added to the region's corner, saturating at the
// int32 maximum.
TEST(FrameToDesktop, ClampsAsUnsignedAndOffsetsByTheRegion) {
  const CaptureRegion full_hd{0, 0, 1920, 1080};
  const CaptureRegion right_of_primary{1920, 100, 1280, 720};
  const CaptureRegion far_away{0x7FFFFF00, 0, 1920, 1080};
  struct Case {
    std::int32_t x, y;
    CaptureRegion region;
    DesktopPoint expected;
  };
  // In right_of_primary, (2000, 2000) clamps to (1279, 719) and shifts to (3199, 819).
  const Case cases[] = {
      {0, 0, full_hd, {0, 0}},
      {1919, 1079, full_hd, {1919, 1079}},
      {5000, 5000, full_hd, {1919, 1079}},
      {-1, 10, full_hd, {1919, 10}},  // negative wraps to a huge unsigned value
      {10, -7, full_hd, {10, 1079}},
      {0, 0, right_of_primary, {1920, 100}},
      {2000, 2000, right_of_primary, {3199, 819}},
      {5, 5, CaptureRegion{10, 20, 0, 0}, {10, 20}},  // an empty region pins to its corner
      {1000, 0, far_away, {0x7FFFFFFF, 0}},           // the sum saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_to_desktop(c.x, c.y, c.region), c.expected) << c.x << "," << c.y;
  }
}

// Deltas accumulate, and each whole 120 becomes one click with the sum's sign while the remainder
// carries over. For example, 40 + 40 + 40 clicks only on the third call.
TEST(WheelAccumulator, WholeNotchesBecomeClicksAndRemaindersCarry) {
  WheelAccumulator wheel;
  EXPECT_EQ(wheel.add(-120), -1);
  EXPECT_EQ(wheel.add(360), 3);
  EXPECT_EQ(wheel.add(40), 0);
  EXPECT_EQ(wheel.add(40), 0);
  EXPECT_EQ(wheel.add(40), 1);
  EXPECT_EQ(wheel.add(static_cast<std::int16_t>(0xFF88)), -1);  // -120 on the wire
  EXPECT_EQ(wheel.add(-100), 0);
  EXPECT_EQ(wheel.add(100), 0);  // back and forth cancels out
  // -32768 / 120 is -273.07, so the call yields -273 and keeps -8. This shows truncation toward
  // zero and no limit inside the accumulator.
  EXPECT_EQ(wheel.add(-32768), -273);
}

// limit_wheel_delta clamps to ±360, and smaller deltas pass unchanged.
TEST(WheelLimit, OneEventScrollsAtMostAFewNotches) {
  const std::pair<std::int16_t, std::int16_t> cases[] = {
      {0, 0},     {1, 1},       {-120, -120}, {360, 360},     {-360, -360},
      {361, 360}, {-361, -360}, {32767, 360}, {-32768, -360}, {1000, 360},
  };
  for (const auto& [delta, limited] : cases) {
    EXPECT_EQ(limit_wheel_delta(delta), limited) << delta;
  }
  // A limited maximal delta, added to the largest remainder, still clicks no more.
  WheelAccumulator wheel;
  EXPECT_EQ(wheel.add(119), 0);
  // The remainder 119 plus the limited 360 is 479, still under four whole notches.
  EXPECT_EQ(wheel.add(limit_wheel_delta(32767)), kWheelNotchesPerEvent);
}

// Codes 2 and 3 swap to X buttons 3 and 2. Any other code, including 0 and 0xFFFF, becomes button
// 1.
TEST(ButtonMapping, RightAndMiddleSwapNumbersAndTheRestIsLeft) {
  EXPECT_EQ(x_button_for_code(2), 3u);
  EXPECT_EQ(x_button_for_code(3), 2u);
  for (std::uint16_t code : {0, 1, 4, 7, 0xFFFF}) EXPECT_EQ(x_button_for_code(code), 1u);
}

// Each listed code maps to its keysym, and codes outside the table give nullopt.
TEST(KeyMapping, CoversTheKeysTheViewerSends) {
  const std::pair<std::uint16_t, std::uint32_t> cases[] = {
      {0x41, XK_a},           {0x5A, XK_z},          {0x30, XK_0},         {0x39, XK_9},
      {0x70, XK_F1},          {0x7B, XK_F12},        {0x2E, XK_Delete},    {0x2D, XK_Insert},
      {0x24, XK_Home},        {0x23, XK_End},        {0x21, XK_Prior},     {0x22, XK_Next},
      {0x25, XK_Left},        {0x26, XK_Up},         {0x27, XK_Right},     {0x28, XK_Down},
      {0x1B, XK_Escape},      {0x09, XK_Tab},        {0x08, XK_BackSpace}, {0x0D, XK_Return},
      {0x20, XK_space},       {0xBD, XK_minus},      {0xBB, XK_equal},     {0x10, XK_Shift_L},
      {0x11, XK_Control_L},   {0x12, XK_Alt_L},      {0xA1, XK_Shift_R},   {0xA3, XK_Control_R},
      {0xA5, XK_Alt_R},       {0x5B, XK_Super_L},    {0x5C, XK_Super_R},   {0x60, XK_KP_0},
      {0x69, XK_KP_9},        {0x6F, XK_KP_Divide},  {0x90, XK_Num_Lock},  {0x14, XK_Caps_Lock},
      {0x2C, XK_Print},       {0x13, XK_Pause},      {0xBA, XK_semicolon}, {0xC0, XK_grave},
      {0xDB, XK_bracketleft}, {0xDE, XK_apostrophe},
  };
  for (const auto& [vk, keysym] : cases) {
    EXPECT_EQ(keysym_for_virtual_key(vk), std::optional<std::uint32_t>(keysym)) << vk;
  }
  for (std::uint16_t unmapped : {0x00, 0x07, 0xFF, 0x1234}) {
    EXPECT_EQ(keysym_for_virtual_key(unmapped), std::nullopt) << unmapped;
  }
}

// The primary output comes first, then the rest by position: here x -1920, then 0, then 2560.
// ordered_outputs keeps each name paired with its region and primary flag.
TEST(OutputOrder, PrimaryFirstThenByPosition) {
  const CaptureRegion left{-1920, 0, 1920, 1080};
  const CaptureRegion middle{0, 0, 2560, 1440};
  const CaptureRegion below{0, 1440, 1280, 720};
  const CaptureRegion right{2560, 0, 1920, 1080};
  EXPECT_EQ(x11::order_outputs({{right, false, "DP-2"},
                                {below, false, "DP-3"},
                                {middle, true, "DP-1"},
                                {left, false, "HDMI-1"}}),
            (std::vector<CaptureRegion>{middle, left, below, right}));
  // The names travel with their outputs.
  EXPECT_EQ(x11::ordered_outputs({{right, false, "DP-2"}, {left, false, "HDMI-1"}}),
            (std::vector<DisplayOutput>{{"HDMI-1", left, false}, {"DP-2", right, false}}));
}

// Cursor pixels are premultiplied ARGB, and each colour channel becomes cursor + frame × (255 −
// alpha) / 255. The cursor spans desktop (99..100, 49..50), so only its last pixel, 0x80400000,
// falls inside the region at (100, 50) and is drawn on frame pixel (0, 0).
TEST(CursorDrawing, BlendsPremultipliedPixelsInsideItsClippedRectangleOnly) {
  // A 2×2 frame at desktop (100, 50) with a padded stride; the cursor's top-left
  // pixel hangs off the frame's top-left corner.
  CapturedFrame frame{
      .pixels = std::vector<std::uint8_t>(2 * 12, 0x80), .width = 2, .height = 2, .stride = 12};
  const CursorImage cursor{.x = 99,
                           .y = 49,
                           .width = 2,
                           .height = 2,
                           .serial = 1,
                           .argb = {0xFFFFFFFF, 0xFFFFFFFF,    // off frame (row above)
                                    0xFF000000, 0x80400000}};  // opaque black, half red
  draw_cursor(cursor, CaptureRegion{100, 50, 2, 2}, frame);
  // Frame pixel (0, 0) got the half-transparent one: 0x80 + 0x80 × 127 / 255.
  EXPECT_EQ(frame.pixels[0], 0x40);  // blue: 0 + 64
  EXPECT_EQ(frame.pixels[1], 0x40);
  EXPECT_EQ(frame.pixels[2], 0x80);  // red: 0x40 + 64
  EXPECT_EQ(frame.pixels[3], 0x80);  // the fourth byte is left alone
  for (std::size_t i = 4; i < frame.pixels.size(); ++i) EXPECT_EQ(frame.pixels[i], 0x80) << i;
  // Moved to (101, 51), the region no longer contains (100, 50), the cursor's only pixel that was
  // inside it.
  EXPECT_TRUE(cursor_overlaps(cursor, CaptureRegion{100, 50, 2, 2}));
  EXPECT_FALSE(cursor_overlaps(cursor, CaptureRegion{101, 51, 2, 2}));
}

}  // namespace
}  // namespace vx::capture
