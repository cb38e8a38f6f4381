// gtest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>

#include "input_x11.hpp"
#include "x11_test_display.hpp"

namespace vx::capture {
namespace {

using testing::next_event_of;

// The default region covers the whole 1920×1080 screen the tests expect on the test display.
constexpr CaptureRegion kFullHd{0, 0, 1920, 1080};

// A screen-covering window that has the keyboard focus and reports buttons and keys.
class InputX11 : public testing::LockedDisplayTest {
 protected:
  void SetUp() override {
    LockedDisplayTest::SetUp();
    // The base fixture may have skipped because no test display is set, or failed; the window and
    // injector then stay empty.
    if (IsSkipped() || HasFatalFailure()) return;
    // The window covers the screen so every injected click and key lands on it, and its masks
    // deliver those events to this connection.
    window_.emplace(display_.get(), 0, 0, 1920, 1080, 0x202020,
                    ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    // Focus makes injected keys reach the window. XSync waits until the server has applied this
    // before the injector connects.
    XSetInputFocus(display_.get(), window_->id(), RevertToPointerRoot, CurrentTime);
    XSync(display_.get(), False);
    // The injector opens its own connection to the same display; the resulting events are read
    // back through display_.
    auto injector = open_x11_input_injector(testing::test_display_name());
    ASSERT_TRUE(injector) << injector.error().display();
    injector_ = std::move(*injector);
  }

  void inject(InputKind kind, std::int32_t x, std::int32_t y, std::uint16_t code,
              const CaptureRegion& region = kFullHd) {
    // The kind is passed as a raw byte, as the injector takes it, so tests can also send kinds
    // with no enumerator.
    auto sent = injector_->inject_input(static_cast<std::uint8_t>(kind), x, y, code, region);
    ASSERT_TRUE(sent) << sent.error().display();
  }

  // Only the root-window coordinates of the pointer are returned.
  std::array<int, 2> pointer() {
    Window root_return;
    Window child;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_.get(), DefaultRootWindow(display_.get()), &root_return, &child, &x, &y,
                  &wx, &wy, &mask);
    return {x, y};
  }

  // The next button event: {type, button, x, y}.
  std::array<int, 4> next_button() {
    // On timeout this returns all zeros, which differs from any real event's type.
    auto event = next_event_of(display_.get(), {ButtonPress, ButtonRelease});
    if (!event) return {0, 0, 0, 0};
    return {event->type, static_cast<int>(event->xbutton.button), event->xbutton.x_root,
            event->xbutton.y_root};
  }

  // The next key event: {type, keysym}.
  std::pair<int, KeySym> next_key() {
    auto event = next_event_of(display_.get(), {KeyPress, KeyRelease});
    if (!event) return {0, NoSymbol};
    // Index 0 gives the unshifted keysym, so the A key reads as XK_a.
    return {event->type, XLookupKeysym(&event->xkey, 0)};
  }

  std::optional<testing::PaintedWindow> window_;
  std::unique_ptr<InputInjector> injector_;
};

// Server-side counterpart of frame_to_desktop. In the region at (300, 200) of size 640×480, (900,
// 900) clamps to (639, 479) and lands at (939, 679). eventually retries because the move reaches
// the server asynchronously.
TEST_F(InputX11, MovesLandOnTheClampedDesktopPosition) {
  struct Case {
    std::int32_t x, y;
    CaptureRegion region;
    std::array<int, 2> expected;
  };
  const Case cases[] = {
      {0, 0, kFullHd, {0, 0}},
      {5000, 5000, kFullHd, {1919, 1079}},
      {-1, 10, kFullHd, {1919, 10}},
      {960, 540, kFullHd, {960, 540}},
      {10, 20, CaptureRegion{300, 200, 640, 480}, {310, 220}},
      {900, 900, CaptureRegion{300, 200, 640, 480}, {939, 679}},
  };
  for (const auto& c : cases) {
    inject(InputKind::Move, c.x, c.y, 0, c.region);
    EXPECT_TRUE(testing::eventually([&] { return pointer() == c.expected; }))
        << c.x << "," << c.y << " ended at " << pointer()[0] << "," << pointer()[1];
  }
}

TEST_F(InputX11, ClicksMoveFirstAndUseTheMappedButtons) {
  // Each pair is a wire code and its expected X button. Every click sits 10 pixels further right,
  // so the event's position shows the pointer moved before the press.
  const std::array<std::pair<std::uint16_t, int>, 4> cases{{{1, 1}, {2, 3}, {3, 2}, {7, 1}}};
  int x = 100;
  for (const auto& [code, button] : cases) {
    inject(InputKind::ButtonDown, x, 50, code);
    inject(InputKind::ButtonUp, x, 50, code);
    EXPECT_EQ(next_button(), (std::array<int, 4>{ButtonPress, button, x, 50})) << code;
    EXPECT_EQ(next_button(), (std::array<int, 4>{ButtonRelease, button, x, 50})) << code;
    x += 10;
  }
}

TEST_F(InputX11, WheelDeltasBecomeClicksOfButtonsFourAndFive) {
  // -120 cast to uint16 is one notch down on the wire, giving a button 5 press and release.
  inject(InputKind::Wheel, 10, 10, static_cast<std::uint16_t>(-120));
  EXPECT_EQ(next_button()[1], 5);
  EXPECT_EQ(next_button()[1], 5);  // its release
  // Three deltas of 40 add up to one notch up, so only the third produces button 4.
  inject(InputKind::Wheel, 10, 10, 40);
  inject(InputKind::Wheel, 10, 10, 40);
  inject(InputKind::Wheel, 10, 10, 40);
  EXPECT_EQ(next_button(), (std::array<int, 4>{ButtonPress, 4, 10, 10}));
  EXPECT_EQ(next_button(), (std::array<int, 4>{ButtonRelease, 4, 10, 10}));
  EXPECT_FALSE(next_event_of(display_.get(), {ButtonPress}, std::chrono::milliseconds(50)))
      << "three deltas of 40 make one click";
}

// The largest deltas on the wire scroll a few notches, not hundreds.
TEST_F(InputX11, AMaximalWheelDeltaClicksAFewNotchesOnly) {
  // The largest positive and negative int16 deltas each give exactly three press/release pairs and
  // then nothing more.
  const std::pair<std::uint16_t, int> cases[] = {{0x7FFF, 4}, {0x8000, 5}};
  for (const auto& [code, button] : cases) {
    inject(InputKind::Wheel, 10, 10, code);
    for (int notch = 0; notch < 3; ++notch) {
      EXPECT_EQ(next_button(), (std::array<int, 4>{ButtonPress, button, 10, 10})) << code;
      EXPECT_EQ(next_button(), (std::array<int, 4>{ButtonRelease, button, 10, 10})) << code;
    }
    EXPECT_FALSE(next_event_of(display_.get(), {ButtonPress}, std::chrono::milliseconds(50)))
        << code;
  }
}

TEST_F(InputX11, KeysArriveAsTheirKeysymAndUnmappedOnesDoNothing) {
  // Neither the unmapped key nor the unknown kind produces an event, so the first key event seen
  // must be the press of A.
  inject(InputKind::KeyDown, 0, 0, 0x07);         // no mapping
  inject(static_cast<InputKind>(9), 0, 0, 0x41);  // unknown kind
  inject(InputKind::KeyDown, 0, 0, 0x41);
  inject(InputKind::KeyUp, 0, 0, 0x41);
  inject(InputKind::KeyDown, 0, 0, 0x2E);
  inject(InputKind::KeyUp, 0, 0, 0x2E);
  EXPECT_EQ(next_key(), std::make_pair(KeyPress, static_cast<KeySym>(XK_a)));
  EXPECT_EQ(next_key(), std::make_pair(KeyRelease, static_cast<KeySym>(XK_a)));
  EXPECT_EQ(next_key(), std::make_pair(KeyPress, static_cast<KeySym>(XK_Delete)));
  EXPECT_EQ(next_key(), std::make_pair(KeyRelease, static_cast<KeySym>(XK_Delete)));
}

// release_all must release what is still down, the left button and Ctrl, but not A, which was
// already released. The keymap query then confirms the server holds no key down.
TEST_F(InputX11, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  inject(InputKind::ButtonDown, 30, 40, 1);
  inject(InputKind::KeyDown, 0, 0, 0x11);  // Ctrl
  inject(InputKind::KeyDown, 0, 0, 0x41);
  inject(InputKind::KeyUp, 0, 0, 0x41);  // released already: not released again
  EXPECT_EQ(next_button()[0], ButtonPress);
  EXPECT_EQ(next_key().first, KeyPress);
  EXPECT_EQ(next_key().first, KeyPress);
  EXPECT_EQ(next_key().first, KeyRelease);

  injector_->release_all();
  EXPECT_EQ(next_key(), std::make_pair(KeyRelease, static_cast<KeySym>(XK_Control_L)));
  EXPECT_EQ(next_button(), (std::array<int, 4>{ButtonRelease, 1, 30, 40}));
  std::array<char, 32> keys{};
  XQueryKeymap(display_.get(), keys.data());
  EXPECT_EQ(keys, (std::array<char, 32>{})) << "no key is down";

  injector_->release_all();  // nothing held: nothing sent
  EXPECT_FALSE(
      next_event_of(display_.get(), {KeyRelease, ButtonRelease}, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace vx::capture
