// Desktop duplication: Wine has none, which exercises the error form; a real
// Windows desktop gives frames.
#include <gtest/gtest.h>

#include <string_view>

#include "vx/capture/screen.hpp"
#include "wine.hpp"

namespace vx::capture {
namespace {

TEST(DxgiScreenCapture, FailureNamesEveryAdapter) {
  auto capture = open_screen_capture(0);
  if (capture) {
    GTEST_SKIP() << "this system duplicates its desktop; the failure form needs one that cannot";
  }
  const std::string text = capture.error().display();
  // "directx: " then one message per adapter joined by " | ", each naming its
  // adapter; or the one text for a machine without adapters.
  ASSERT_TRUE(text.starts_with("directx: ")) << text;
  if (text != "directx: no DXGI adapter") {
    std::string_view rest = std::string_view(text).substr(9);
    for (std::size_t at = 0; at != std::string_view::npos;) {
      const std::size_t next = rest.find(" | ", at);
      const std::string_view message = rest.substr(at, next - at);
      EXPECT_NE(message.find("adapter "), std::string_view::npos) << message;
      at = next == std::string_view::npos ? next : next + 3;
    }
  }
  if (vx::testing::running_under_wine() && text != "directx: no DXGI adapter") {
    // Wine's duplication is not implemented: the result code's own description.
    EXPECT_NE(text.find("adapter 0: DuplicateOutput "), std::string::npos) << text;
    EXPECT_NE(text.find("(0x80004001)"), std::string::npos) << text;
  }
}

TEST(DxgiScreenCapture, OutputIndexBeyondEveryAdapterIsReported) {
  auto capture = open_screen_capture(99);
  ASSERT_FALSE(capture);
  const std::string text = capture.error().display();
  EXPECT_TRUE(text == "directx: no DXGI adapter" ||
              text.starts_with("directx: adapter 0 output 99: "))
      << text;
}

TEST(DxgiScreenCapture, GivesFramesOfTheOutputSize) {
  VX_SKIP_UNDER_WINE("IDXGIOutput1::DuplicateOutput is not implemented");
  auto capture = open_screen_capture(0);
  ASSERT_TRUE(capture) << capture.error().display();
  const CaptureRegion region = (*capture)->region();
  EXPECT_GT(region.width, 0u);
  CapturedFrame frame;
  bool got = false;
  for (int i = 0; i < 200 && !got; ++i) {
    auto next = (*capture)->next_frame(frame);
    ASSERT_TRUE(next) << next.error().display();
    got = *next;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(frame.width, (*capture)->region().width);
  EXPECT_GE(frame.stride, frame.width * 4);
  EXPECT_EQ(frame.pixels.size(), std::size_t{frame.stride} * frame.height);
}

}  // namespace
}  // namespace vx::capture
