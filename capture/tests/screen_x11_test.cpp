// gtest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "input_x11.hpp"
#include "screen_x11.hpp"
#include "x11_test_display.hpp"

namespace vx::capture {
namespace {

using testing::PaintedWindow;

// Returns blue, green and red of pixel (x, y), with 4 bytes per pixel and rows stride bytes apart.
// A colour painted as 0xRRGGBB comes back as {BB, GG, RR}.
std::array<std::uint8_t, 3> bgr_at(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = std::size_t{y} * frame.stride + std::size_t{x} * 4;
  return {frame.pixels[at], frame.pixels[at + 1], frame.pixels[at + 2]};
}

X11CaptureOptions on(const char* display_name) {
  X11CaptureOptions options;
  options.display_name = display_name;
  return options;
}

// Calls next_frame until it yields a frame (true) or `calls` calls gave none.
DesktopResult<bool> frame_within(ScreenCapture& capture, CapturedFrame& frame, int calls = 50) {
  // Returns on the first error or the first call that yields a frame, and returns false after
  // `calls` empty calls. Damage arrives asynchronously, so a single call may miss a change.
  for (int i = 0; i < calls; ++i) {
    auto got = capture.next_frame(frame);
    if (!got || *got) return got;
  }
  return false;
}

class ScreenX11 : public testing::LockedDisplayTest {
 protected:
  // Parks the pointer in the bottom-right corner so it is drawn away from the painted test
  // windows.
  void SetUp() override {
    LockedDisplayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    park_pointer(1919, 1079);
  }

  void park_pointer(int x, int y) {
    // A source window of None moves the pointer to absolute root coordinates.
    XWarpPointer(display_.get(), None, DefaultRootWindow(display_.get()), 0, 0, 0, 0, x, y);
    XSync(display_.get(), False);
  }

  // Always overrides display_name with the test display, so callers set only the other options.
  DesktopResult<std::unique_ptr<ScreenCapture>> open(X11CaptureOptions options = {}) {
    options.display_name = testing::test_display_name();
    return open_x11_screen_capture(0, options);
  }
};

// Red covers (100..139, 200..229), and teal starts at column 141, so column 140 is neither.
TEST_F(ScreenX11, CapturesKnownColoursAtKnownPlacesThenNothingWhileUnchanged) {
  PaintedWindow red(display_.get(), 100, 200, 40, 30, 0xFF0000);
  PaintedWindow teal(display_.get(), 141, 200, 10, 10, 0x00A0B0);
  auto capture = open();
  ASSERT_TRUE(capture) << capture.error().display();
  EXPECT_EQ((*capture)->region(), (CaptureRegion{0, 0, 1920, 1080}));

  CapturedFrame frame;
  auto got = (*capture)->next_frame(frame);  // the first call always has a frame
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(*got);
  EXPECT_EQ(frame.width, 1920u);
  EXPECT_EQ(frame.height, 1080u);
  // The stride may exceed width × 4: pixels holds stride × height bytes, while packed holds width
  // × 4 × height.
  EXPECT_GE(frame.stride, 1920u * 4);
  EXPECT_EQ(frame.pixels.size(), std::size_t{frame.stride} * 1080);
  using BGR = std::array<std::uint8_t, 3>;
  EXPECT_EQ(bgr_at(frame, 100, 200), (BGR{0x00, 0x00, 0xFF}));
  EXPECT_EQ(bgr_at(frame, 139, 229), (BGR{0x00, 0x00, 0xFF}));
  EXPECT_EQ(bgr_at(frame, 141, 200), (BGR{0xB0, 0xA0, 0x00}));
  EXPECT_NE(bgr_at(frame, 140, 200), (BGR{0x00, 0x00, 0xFF}));

  const auto packed = frame.packed();
  ASSERT_EQ(packed.size(), std::size_t{1920} * 4 * 1080);
  // In packed data rows are 1920 × 4 bytes apart, so pixel (139, 229) starts at (229 × 1920 + 139)
  // × 4.
  const std::size_t at = (std::size_t{229} * 1920 + 139) * 4;
  EXPECT_EQ((BGR{packed[at], packed[at + 1], packed[at + 2]}), (BGR{0x00, 0x00, 0xFF}));

  // Unchanged: no frame, and the caller's buffer is not written.
  frame.pixels[0] = 0x5A;
  for (int i = 0; i < 3; ++i) {
    got = (*capture)->next_frame(frame);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_FALSE(*got);
  }
  // The 0x5A marker shows that calls returning false left the buffer alone.
  EXPECT_EQ(frame.pixels[0], 0x5A);

  // A change shows up in the next frame.
  PaintedWindow green(display_.get(), 300, 300, 8, 8, 0x00FF00);
  got = frame_within(**capture, frame);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(bgr_at(frame, 303, 303), (BGR{0x00, 0xFF, 0x00}));
}

// The region spans x 200..519 and y 100..339, so a window starting at x 520 lies just outside it.
TEST_F(ScreenX11, ChangesOutsideTheRegionGiveNoFrame) {
  const CaptureRegion corner{200, 100, 320, 240};
  auto capture = open({.fixed_region = corner});
  ASSERT_TRUE(capture) << capture.error().display();
  CapturedFrame frame;
  ASSERT_TRUE(*(*capture)->next_frame(frame));
  EXPECT_EQ(frame.width, 320u);
  EXPECT_EQ(frame.height, 240u);

  PaintedWindow outside(display_.get(), 600, 500, 50, 50, 0x123456);
  PaintedWindow touching_edge(display_.get(), 520, 100, 30, 30, 0x654321);  // just right of it
  for (int i = 0; i < 5; ++i) {
    auto got = (*capture)->next_frame(frame);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << "call " << i;
  }
  PaintedWindow inside(display_.get(), 510, 330, 20, 20, 0xABCDEF);  // overlaps the corner
  // The window at (510, 330) overlaps the region's bottom-right corner, and its desktop pixel
  // (515, 335) is frame pixel (315, 235).
  auto got = frame_within(**capture, frame);
  ASSERT_TRUE(got && *got);
  // Frame coordinates start at the region's corner.
  EXPECT_EQ(bgr_at(frame, 315, 235), (std::array<std::uint8_t, 3>{0xEF, 0xCD, 0xAB}));
}

// allow_shm false forces plain reads. Both ways must give byte-identical packed frames for the
// same region.
TEST_F(ScreenX11, PlainReadsWithoutSharedMemoryMatch) {
  PaintedWindow window(display_.get(), 10, 10, 20, 20, 0x336699);
  auto with_shm = open({.fixed_region = CaptureRegion{0, 0, 64, 48}});
  auto without = open({.allow_shm = false, .fixed_region = CaptureRegion{0, 0, 64, 48}});
  ASSERT_TRUE(with_shm && without);
  CapturedFrame a;
  CapturedFrame b;
  ASSERT_TRUE(*(*with_shm)->next_frame(a));
  ASSERT_TRUE(*(*without)->next_frame(b));
  EXPECT_EQ(a.packed(), b.packed());
  EXPECT_EQ(bgr_at(b, 15, 15), (std::array<std::uint8_t, 3>{0x99, 0x66, 0x33}));
}

// The pointer at desktop (650, 350) is frame (50, 50) in the region at (600, 300). changed_box
// returns the bounding box of pixels that are not grey.
TEST_F(ScreenX11, DrawsThePointerAndCountsItsMoveAsAChange) {
  const CaptureRegion area{600, 300, 200, 200};
  PaintedWindow grey(display_.get(), 600, 300, 200, 200, 0x808080);
  park_pointer(650, 350);
  auto capture = open({.fixed_region = area});
  ASSERT_TRUE(capture);
  CapturedFrame frame;
  ASSERT_TRUE(*(*capture)->next_frame(frame));

  // Only pixels near the pointer differ from the window's grey.
  auto changed_box = [&] {
    // Starts inverted (x0 = width, x1 = 0), so x0 > x1 after the scan means no pixel differed.
    std::array<std::uint32_t, 4> box{frame.width, frame.height, 0, 0};  // x0, y0, x1, y1
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      for (std::uint32_t x = 0; x < frame.width; ++x) {
        if (bgr_at(frame, x, y) == std::array<std::uint8_t, 3>{0x80, 0x80, 0x80}) continue;
        box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
      }
    }
    return box;
  };
  auto box = changed_box();
  ASSERT_LE(box[0], box[2]) << "no pointer drawn";
  EXPECT_LE(box[0], 50u);
  EXPECT_GE(box[2], 50u);
  EXPECT_LT(box[2] - box[0], 64u);
  EXPECT_LT(box[3] - box[1], 64u);
  // With the pointer still, the next call gives no frame.
  EXPECT_FALSE(*(*capture)->next_frame(frame));

  // Desktop (720, 420) is frame (120, 120). A box left edge above 64 shows nothing of the old
  // pointer near 50 remains.
  park_pointer(720, 420);
  auto got = frame_within(**capture, frame, 5);
  ASSERT_TRUE(got && *got) << "a pointer move is a change";
  box = changed_box();
  EXPECT_LE(box[0], 120u);
  EXPECT_GE(box[2], 120u);
  EXPECT_GT(box[0], 64u) << "the old pointer position is clean again";
}

// Three buffers go round as between the capture pump and the host loop; each frame,
// whatever older image its buffer held, must equal a whole fresh read. And what a
// frame says changed since an earlier image must hold: outside those rows the two
// images are the same (an encoder converts only those rows).
TEST_F(ScreenX11, ReusedBuffersShowTheNewestImageWhole) {
  // A uniform backdrop over the whole screen means only the steps' windows and the pointer change
  // the image.
  PaintedWindow backdrop(display_.get(), 0, 0, 1920, 1080, 0x203040);
  park_pointer(900, 500);
  auto capture = open();
  ASSERT_TRUE(capture) << capture.error().display();
  // turn cycles the three buffers, so the buffer being filled holds the image from three frames
  // earlier, or none at first.
  std::array<CapturedFrame, 3> buffers;
  std::size_t turn = 0;
  // Each serial's packed image is kept so later frames' changed_since entries can be checked
  // against it.
  std::map<std::uint64_t, std::vector<std::uint8_t>> images;  // by serial
  std::size_t changes_checked = 0;
  // For every serial in changed_since that was seen before, rows outside [first, end) must match
  // that image byte for byte. Unseen serials are skipped, and changes_checked counts the checked
  // entries.
  const auto check_changes = [&](const CapturedFrame& frame) {
    const auto now = frame.packed();
    const std::size_t row = std::size_t{frame.width} * 4;
    for (const auto& [serial, rows] : frame.changed_since) {
      const auto earlier = images.find(serial);
      if (earlier == images.end()) continue;
      ++changes_checked;
      for (std::uint32_t y = 0; y < frame.height; ++y) {
        if (y >= rows.first && y < rows.end) continue;
        ASSERT_TRUE(std::equal(now.begin() + y * row, now.begin() + (y + 1) * row,
                               earlier->second.begin() + y * row))
            << "row " << y << " differs from image " << serial << " outside " << rows.first << ".."
            << rows.end;
      }
    }
    // The image is recorded after the check, so a frame is never compared with itself.
    images[frame.serial] = now;
  };
  std::optional<PaintedWindow> top;
  std::optional<PaintedWindow> bottom;
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"first image", [] {}},
      {"a window near the top", [&] { top.emplace(display_.get(), 100, 100, 300, 30, 0xFF0000); }},
      {"a window near the bottom",
       [&] { bottom.emplace(display_.get(), 1500, 1000, 200, 20, 0x00FF00); }},
      {"the pointer moves", [&] { park_pointer(300, 700); }},
      {"the top window goes", [&] { top.reset(); }},
      {"the pointer moves onto the bottom window", [&] { park_pointer(1550, 1005); }},
      {"the bottom window goes", [&] { bottom.reset(); }},
      // Pointer moves alone, a buffer apart: each buffer still shows the pointer
      // where it was drawn three images ago, far from anything read since.
      {"the pointer goes to the top", [&] { park_pointer(100, 40); }},
      {"the pointer goes down", [&] { park_pointer(100, 600); }},
      {"the pointer goes a little further", [&] { park_pointer(100, 620); }},
      {"the pointer goes a little further again", [&] { park_pointer(100, 640); }},
      {"the pointer leaves the screen", [&] { park_pointer(1919, 1079); }},
  };
  for (const auto& [name, change] : steps) {
    SCOPED_TRACE(name);
    change();
    // XSync makes the server apply the step before the capture looks for it.
    XSync(display_.get(), False);
    CapturedFrame& frame = buffers[turn++ % buffers.size()];
    auto got = frame_within(**capture, frame);
    ASSERT_TRUE(got && *got);
    check_changes(frame);
    // Later damage of the same change may still come: take it into the same buffer.
    while (true) {
      auto more = (*capture)->next_frame(frame);
      ASSERT_TRUE(more);
      // Stop once a call reports nothing new.
      if (!*more) break;
      check_changes(frame);
    }
    // A fresh capture of the whole screen without shared memory is the reference. The reused
    // buffer must equal it exactly, whatever it held before.
    auto reference = open({.allow_shm = false, .fixed_region = std::nullopt});
    ASSERT_TRUE(reference);
    CapturedFrame whole;
    ASSERT_TRUE(*(*reference)->next_frame(whole));
    ASSERT_EQ(frame.packed(), whole.packed());
  }
  // Requiring at least one checked entry per step shows the row check did not pass by skipping
  // every serial.
  EXPECT_GE(changes_checked, steps.size());
}

// An output index beyond those present fails with the count in the message. A display name with no
// server fails with that name.
TEST_F(ScreenX11, ReportsMissingOutputsAndDisplays) {
  auto capture = open_x11_screen_capture(7, on(testing::test_display_name()));
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().display(), "x11: output 7 not found (1 outputs)");
  capture = open_x11_screen_capture(0, on(":4999"));
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().display(), "x11: cannot open display :4999");
}

// After the screen shrinks, next_frame reopens at the new size by itself. The reopening call
// returns false and leaves frame untouched, and later frames have the new size.
TEST_F(ScreenX11, ScreenSizeChangeReopensInPlace) {
  Display* d = display_.get();
  const Window root = DefaultRootWindow(d);
  auto capture = open();
  ASSERT_TRUE(capture);
  CapturedFrame frame;
  ASSERT_TRUE(*(*capture)->next_frame(frame));

  // Xvfb's one mode does not fit a smaller screen: switch its CRTC off, shrink
  // the screen, and put both back afterwards.
  std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
      XRRGetScreenResourcesCurrent(d, root), XRRFreeScreenResources);
  // The first CRTC's settings are saved in before so they can be restored when the screen grows
  // back.
  ASSERT_TRUE(resources && resources->ncrtc > 0);
  const RRCrtc crtc = resources->crtcs[0];
  std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> before(
      XRRGetCrtcInfo(d, resources.get(), crtc), XRRFreeCrtcInfo);
  ASSERT_TRUE(before);
  auto resize = [&](int width, int height) {
    // When shrinking, the CRTC is switched off before the screen shrinks. When growing to 1920, it
    // is restored only after the screen is large enough again.
    if (width < 1920) {
      XRRSetCrtcConfig(d, resources.get(), crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    }
    // The physical size is width × 254 / 960 in integer arithmetic, 338 for 1280.
    XRRSetScreenSize(d, root, width, height, width * 254 / 960, height * 254 / 960);
    if (width == 1920) {
      XRRSetCrtcConfig(d, resources.get(), crtc, CurrentTime, before->x, before->y, before->mode,
                       before->rotation, before->outputs, before->noutput);
    }
    XSync(d, False);
  };
  // The destructor returns the screen to 1920×1080 even when an ASSERT ends the test early, so
  // later tests see the usual size.
  struct Restore {
    std::function<void(int, int)> resize;
    ~Restore() { resize(1920, 1080); }
  } restore{resize};
  resize(1280, 720);
  bool reopened = false;
  // The changed region is how the reopen is detected; up to 20 calls are allowed for it.
  for (int i = 0; i < 20 && !reopened; ++i) {
    auto got = (*capture)->next_frame(frame);
    ASSERT_TRUE(got) << got.error().display();
    reopened = (*capture)->region() != CaptureRegion{0, 0, 1920, 1080};
    if (reopened) {
      EXPECT_FALSE(*got) << "a re-open returns no frame";
    }
  }
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*capture)->region(), (CaptureRegion{0, 0, 1280, 720}));
  EXPECT_EQ(frame.width, 1920u) << "the frame is untouched by the re-open";
  auto got = frame_within(**capture, frame);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(frame.width, 1280u);
  EXPECT_EQ(frame.height, 720u);
}

// Uses its own Xvfb and kills it, leaving the shared display untouched. Both the capture and the
// injector must report the loss as an error, not end the process.
TEST(ScreenX11LostServer, ConnectionLossIsAnErrorNotAnExit) {
  if (testing::test_display_name() == nullptr) GTEST_SKIP() << "VX_TEST_DISPLAY not set";
  auto server = testing::PrivateXvfb::start();
  if (!server) GTEST_SKIP() << "cannot start a private Xvfb";
  auto capture = open_x11_screen_capture(0, on(server->name().c_str()));
  ASSERT_TRUE(capture) << capture.error().display();
  auto injector = open_x11_input_injector(server->name().c_str());
  ASSERT_TRUE(injector) << injector.error().display();
  CapturedFrame frame;
  ASSERT_TRUE(*(*capture)->next_frame(frame));
  EXPECT_EQ(frame.width, 320u);

  server->kill_now();
  DesktopResult<bool> got = false;
  // Repeats until the first error, since the loss may not show on the first call after the kill.
  for (int i = 0; i < 50 && got; ++i) got = (*capture)->next_frame(frame);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "x11: display connection lost");
  got = (*capture)->next_frame(frame);
  ASSERT_FALSE(got) << "stays lost";

  DesktopResult<void> sent;
  // Retries until an XTest request fails on the lost connection.
  for (int i = 0; i < 50 && sent; ++i)
    sent = (*injector)->inject_input(0, 1, 1, 0, {0, 0, 320, 240});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "input: XTest request failed");
  // An unknown kind sends nothing, so it succeeds even when lost. release_all is then also called
  // on the lost connection.
  EXPECT_TRUE((*injector)->inject_input(6, 0, 0, 0, {})) << "unknown kinds still succeed";
  (*injector)->release_all();
}

}  // namespace
}  // namespace vx::capture
