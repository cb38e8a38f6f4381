/*
 * Checks two small value types. CapturedFrame::packed copies each row's width × 4 bytes out of a
 * stride-padded buffer. DesktopError::display prefixes the message with a lowercase name of its
 * kind, and the Display kind shows as "x11".
 */
#include <gtest/gtest.h>

#include "vx/capture/desktop_error.hpp"
#include "vx/capture/screen.hpp"

namespace vx::capture {
namespace {

// With width 2 and stride 12, each row has 8 pixel bytes and 4 padding bytes (0xEE) that packed
// drops. With stride 8 there is no padding, so packed equals pixels.
TEST(CapturedFrame, PackedDropsRowPadding) {
  CapturedFrame frame{.pixels = {}, .width = 2, .height = 2, .stride = 12};
  frame.pixels = {1, 2,  3,  4,  5,  6,  7,  8,  0xEE, 0xEE, 0xEE, 0xEE,
                  9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(frame.packed(),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  frame.stride = 8;
  frame.pixels.resize(16);
  EXPECT_EQ(frame.packed(), frame.pixels);
}

TEST(DesktopError, DisplaysWithTheAreaPrefix) {
  EXPECT_EQ((DesktopError{DesktopError::Kind::DirectX, "no DXGI adapter"}).display(),
            "directx: no DXGI adapter");
  EXPECT_EQ((DesktopError{DesktopError::Kind::Audio, "start: x"}).display(), "audio: start: x");
  EXPECT_EQ((DesktopError{DesktopError::Kind::Input, "clipboard size"}).display(),
            "input: clipboard size");
  EXPECT_EQ((DesktopError{DesktopError::Kind::Display, "display connection lost"}).display(),
            "x11: display connection lost");
}

}  // namespace
}  // namespace vx::capture
