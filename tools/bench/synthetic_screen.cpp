/*
 * Builds a fake capture of the whole width×height region whose generator draws picture index from
 * a shared synthetic desktop as tightly packed 4-byte pixels, then hands the pixels to the
 * optional mark callback. The screen then offers pictures at the given interval, paced like a
 * desktop.
 */
#include "synthetic_screen.hpp"

namespace vx::bench {

std::unique_ptr<capture::testing::FakeScreen> synthetic_screen(std::uint32_t width,
                                                               std::uint32_t height,
                                                               codec::testing::Content content,
                                                               std::chrono::microseconds interval,
                                                               MarkPicture mark) {
  // Shared so that the generator's copy keeps the desktop alive for as long as the screen holds
  // the generator.
  auto desktop = std::make_shared<codec::testing::SyntheticDesktop>(width, height, content);
  auto screen =
      std::make_unique<capture::testing::FakeScreen>(capture::CaptureRegion{0, 0, width, height});
  screen->generate([desktop, width, height, mark = std::move(mark)](std::uint64_t index,
                                                                    capture::CapturedFrame& frame) {
    frame.width = width;
    frame.height = height;
    // Rows are packed with no padding: 4 bytes per pixel times the width.
    frame.stride = width * 4;
    frame.pixels.resize(desktop->frame_bytes());
    desktop->render(index, frame.pixels);
    if (mark) mark(index, frame.pixels);
  });
  screen->every(interval).like_a_desktop();
  return screen;
}

}  // namespace vx::bench
