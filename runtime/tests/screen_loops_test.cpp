// The host's outputs and pointer between a real host loop and a real viewer loop on
// loopback, the host capturing an X display ($VX_TEST_DISPLAY, an Xvfb at
// 1920x1080) split into two RandR monitors. The cases skip without the display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "input_x11.hpp"
#include "loop_pair.hpp"
#include "screen_x11.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/runtime/input_queue.hpp"
#include "x11_painter.hpp"
#include "x11_test_scene.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using testing::LoopPair;

constexpr std::uint32_t kRoot = 0x203040;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The display cut into two 960-pixel monitors, left and right, while it lives.
class TwoMonitors {
 public:
  explicit TwoMonitors(std::string display) : display_(std::move(display)) {
    ok_ = xrandr("--setmonitor VX-LEFT 960/254x1080/286+0+0 screen") &&
          xrandr("--setmonitor VX-RIGHT 960/254x1080/286+960+0 none");
  }
  ~TwoMonitors() {
    xrandr("--delmonitor VX-LEFT");
    xrandr("--delmonitor VX-RIGHT");
  }
  bool ok() const { return ok_; }

 private:
  bool xrandr(const std::string& arguments) {
    return run("DISPLAY=" + display_ + " xrandr " + arguments + " >/dev/null 2>&1");
  }
  std::string display_;
  bool ok_ = false;
};

capture::DesktopFacilities x11_host(const std::string& display) {
  capture::DesktopFacilities f;
  // The facilities outlive the loop; the name must outlive every capture.
  auto name = std::make_shared<const std::string>(display);
  f.open_screen = [name](std::uint32_t output) {
    capture::X11CaptureOptions options;
    options.display_name = name->c_str();
    return capture::open_x11_screen_capture(output, options);
  };
  f.open_injector = [name] { return capture::open_x11_input_injector(name->c_str()); };
  return f;
}

bool near(const std::uint8_t* rgba, std::uint32_t rgb, int slack = 40) {
  return std::abs(rgba[0] - static_cast<int>(rgb >> 16 & 0xFF)) <= slack &&
         std::abs(rgba[1] - static_cast<int>(rgb >> 8 & 0xFF)) <= slack &&
         std::abs(rgba[2] - static_cast<int>(rgb & 0xFF)) <= slack;
}

struct Picture {
  std::shared_ptr<const codec::DecodedFrame> frame;
  bool ok() const { return frame && frame->width > 0; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return frame->rgba.data() + (std::size_t{y} * frame->width + x) * 4;
  }
  // Pixels of the square of side 2r around (x, y) unlike the root's colour.
  int unlike_root(std::uint32_t x, std::uint32_t y, std::uint32_t r) const {
    int count = 0;
    for (std::uint32_t j = y - r; j < y + r; ++j) {
      for (std::uint32_t i = x - r; i < x + r; ++i) count += near(at(i, j), kRoot) ? 0 : 1;
    }
    return count;
  }
};

Picture picture(LoopPair& loops) { return {loops.viewer_state->latest_picture.load()}; }

void click(LoopPair& loops, std::int32_t x, std::int32_t y) {
  const auto move = static_cast<std::uint8_t>(InputKind::Move);
  const auto down = static_cast<std::uint8_t>(InputKind::ButtonDown);
  const auto up = static_cast<std::uint8_t>(InputKind::ButtonUp);
  const InputEvent events[] = {{x, y, 0, move}, {x, y, 1, down}, {x, y, 1, up}};
  append_input(*loops.viewer_state, events);
}

void point_at(LoopPair& loops, std::int32_t x, std::int32_t y) {
  const InputEvent move{x, y, 0, static_cast<std::uint8_t>(InputKind::Move)};
  append_input(*loops.viewer_state, std::span(&move, 1));
}

class ScreenLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("VX_TEST_DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs VX_TEST_DISPLAY";
    display_ = display;
    auto painter = capture::X11Painter::open(display_.c_str());
    ASSERT_TRUE(painter) << painter.error().display();
    painter->fill({0, 0, 1920, 1080}, kRoot);
    arrow_.emplace(display_, "left_ptr");
    ASSERT_TRUE(arrow_->ok());
  }

  std::string display_;
  std::optional<capture::RootCursor> arrow_;
};

// The viewer learns both monitors, picks the right one, sees the window on it and
// clicks into that window's second quarter.
TEST_F(ScreenLoops, ViewerPicksTheSecondOutputSeesItAndClicksOnIt) {
  TwoMonitors monitors(display_);
  ASSERT_TRUE(monitors.ok());
  capture::QuarterClient client(display_, 960 + 100, 100, 200, 150,
                                {0xE02020, 0x20E020, 0x2020E0, 0xE0E020}, kRoot);
  ASSERT_TRUE(client.ok());
  LoopPair loops(x11_host(display_), {});
  ASSERT_TRUE(loops.ready());
  ASSERT_TRUE(loops.connect(true));
  RemoteScreen& screen = loops.viewer_state->remote_screen;
  ASSERT_TRUE(loops.run_until([&] { return screen.outputs.load().size() == 2; }, 10s));
  const auto outputs = screen.outputs.load();
  EXPECT_EQ(outputs[0], (RemoteOutput{"VX-LEFT", 0, 0, 960, 1080, false}));
  EXPECT_EQ(outputs[1], (RemoteOutput{"VX-RIGHT", 960, 0, 960, 1080, false}));
  EXPECT_EQ(screen.shown.load(), 0u);
  EXPECT_TRUE(screen.whole_desktop_offered.load());

  screen.wanted.store(1);
  ASSERT_TRUE(loops.run_until(
      [&] {
        const Picture p = picture(loops);
        return screen.shown.load() == 1 && p.ok() && p.frame->width == 960 &&
               near(p.at(200, 175), 0xE02020) && near(p.at(400, 175), 0x20E020);
      },
      10s));

  click(loops, 400, 175);
  ASSERT_TRUE(loops.run_until(
      [&] {
        client.drain();
        return client.click.has_value();
      },
      5s));
  EXPECT_EQ(client.click->quarter, 1);
  EXPECT_NEAR(client.click->x, 100, 2);
  EXPECT_NEAR(client.click->y, 75, 2);

  screen.wanted.store(kRemoteWholeDesktop);
  EXPECT_TRUE(loops.run_until(
      [&] {
        const Picture p = picture(loops);
        return screen.shown.load() == kRemoteWholeDesktop && p.ok() && p.frame->width == 1920;
      },
      10s));
}

// A viewer that never sends a Hello gets the first output with the pointer drawn
// into the video, and hears nothing of outputs or pointer.
TEST_F(ScreenLoops, BaseProtocolViewerKeepsTheFirstOutputAndTheDrawnPointer) {
  TwoMonitors monitors(display_);
  ASSERT_TRUE(monitors.ok());
  LoopPair loops(x11_host(display_), {}, false);
  ASSERT_TRUE(loops.ready());
  ASSERT_TRUE(loops.connect(true));
  point_at(loops, 400, 300);
  EXPECT_TRUE(loops.run_until(
      [&] {
        const Picture p = picture(loops);
        return p.ok() && p.frame->width == 960 && p.unlike_root(400, 300, 12) > 20;
      },
      10s));
  RemoteScreen& screen = loops.viewer_state->remote_screen;
  EXPECT_TRUE(screen.outputs.load().empty());
  EXPECT_FALSE(screen.pointer_local.load());
  EXPECT_FALSE(screen.pointer_shape.load());
}

// A viewer that speaks the extensions gets the pointer's place and shape, a new
// shape when a program changes it, and a video without the pointer.
TEST_F(ScreenLoops, PointerShapeReachesTheViewerAndLeavesTheVideo) {
  LoopPair loops(x11_host(display_), {});
  ASSERT_TRUE(loops.ready());
  ASSERT_TRUE(loops.connect(true));
  RemoteScreen& screen = loops.viewer_state->remote_screen;
  point_at(loops, 400, 300);
  ASSERT_TRUE(loops.run_until(
      [&] {
        return screen.pointer_local.load() && screen.pointer_shape.load() &&
               screen.pointer_x.load() == 400 && screen.pointer_y.load() == 300;
      },
      10s));
  EXPECT_TRUE(screen.pointer_visible.load());
  const auto first = screen.pointer_shape.load();
  ASSERT_GT(first->width, 0u);
  EXPECT_LT(first->hot_x, first->width);
  EXPECT_EQ(first->argb.size(), std::size_t{first->width} * first->height);

  const capture::RootCursor crosshair(display_, "crosshair");
  ASSERT_TRUE(crosshair.ok());
  ASSERT_TRUE(loops.run_until(
      [&] {
        const auto shape = screen.pointer_shape.load();
        return shape && shape->hash != first->hash;
      },
      5s));
  EXPECT_NE(screen.pointer_shape.load()->argb, first->argb);

  // The root is all one colour, so any other pixel near the pointer would be the
  // pointer drawn in.
  loops.run_until([] { return false; }, 300ms);
  const Picture p = picture(loops);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.unlike_root(400, 300, 16), 0);
}

}  // namespace
}  // namespace vx::runtime
