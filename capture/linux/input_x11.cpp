/*
 * XTestInjector replays remote input through XTest on a connection of its own. It records pressed
 * keys and buttons, so release_all, which the destructor also runs, can lift any still held.
 * Pointer events first move to the desktop position frame_to_desktop gives, then press, release or
 * scroll. Keys go from virtual key to keysym to keycode. open_x11_input_injector refuses a display
 * without the XTest extension.
 */
#include "input_x11.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <set>

#include "input_mapping.hpp"
#include "x11_errors.hpp"

namespace vx::capture {
namespace {

// In X, the wheel arrives as presses of buttons 4 and 5.
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;

std::unexpected<DesktopError> input_error(std::string text) {
  return desktop_error(DesktopError::Kind::Input, std::move(text));
}

// Replays events through its own connection. The root window is the whole
// desktop, so desktop positions go to XTest as they are.
class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(x11::X11Connection connection) : connection_(std::move(connection)) {}

  ~XTestInjector() override { release_all(); }

  DesktopResult<void> inject_input(std::uint8_t kind, std::int32_t x, std::int32_t y,
                                   std::uint16_t code, const CaptureRegion& region) override {
    // Kinds past KeyUp are ignored and reported as success.
    if (kind > static_cast<std::uint8_t>(InputKind::KeyUp)) return {};
    if (connection_.lost()) return input_error("XTest request failed");
    bool sent = true;
    switch (static_cast<InputKind>(kind)) {
      case InputKind::Move:
        sent = move(x, y, region);
        break;
      case InputKind::ButtonDown:
      case InputKind::ButtonUp:
        // The move comes first, so the press lands at the event's position. If the move fails, &&
        // skips the button.
        sent = move(x, y, region) && button(x_button_for_code(code),
                                            static_cast<InputKind>(kind) == InputKind::ButtonDown);
        break;
      case InputKind::Wheel:
        sent = move(x, y, region) && wheel(static_cast<std::int16_t>(code));
        break;
      case InputKind::KeyDown:
      case InputKind::KeyUp:
        sent = key(code, static_cast<InputKind>(kind) == InputKind::KeyDown);
        break;
      default:
        return {};
    }
    // The requests are flushed so they take effect now rather than with the next request.
    XFlush(display());
    if (!sent || connection_.lost()) return input_error("XTest request failed");
    return {};
  }

  void release_all() override {
    // With nothing held, or a lost connection, nothing is sent.
    if (connection_.lost() || (held_keys_.empty() && held_buttons_.empty())) return;
    for (unsigned keycode : held_keys_) XTestFakeKeyEvent(display(), keycode, False, CurrentTime);
    for (unsigned b : held_buttons_) XTestFakeButtonEvent(display(), b, False, CurrentTime);
    held_keys_.clear();
    held_buttons_.clear();
    XFlush(display());
  }

 private:
  Display* display() const { return connection_.get(); }

  bool move(std::int32_t x, std::int32_t y, const CaptureRegion& region) {
    const DesktopPoint at = frame_to_desktop(x, y, region);
    // Screen −1 tells XTest to use the screen the pointer is currently on.
    return XTestFakeMotionEvent(display(), -1, at.x, at.y, CurrentTime) != 0;
  }

  bool button(unsigned number, bool down) {
    if (down) {
      held_buttons_.insert(number);
    } else {
      held_buttons_.erase(number);
    }
    return XTestFakeButtonEvent(display(), number, down ? True : False, CurrentTime) != 0;
  }

  bool wheel(std::int16_t delta) {
    const int clicks = wheel_.add(limit_wheel_delta(delta));
    // Zero clicks send nothing. Each click is a press and release of button 4 or 5.
    const unsigned number = clicks > 0 ? kWheelUp : kWheelDown;
    for (int i = 0; i < (clicks > 0 ? clicks : -clicks); ++i) {
      if (XTestFakeButtonEvent(display(), number, True, CurrentTime) == 0 ||
          XTestFakeButtonEvent(display(), number, False, CurrentTime) == 0) {
        return false;
      }
    }
    return true;
  }

  bool key(std::uint16_t code, bool down) {
    const auto keysym = keysym_for_virtual_key(code);
    // A key with no keysym, or a keysym with no keycode on this keyboard, is skipped and reported
    // as success.
    if (!keysym) return true;
    const KeyCode keycode = XKeysymToKeycode(display(), *keysym);
    if (keycode == 0) return true;
    if (down) {
      // The key is recorded before the send, so release_all lifts it even if this press was
      // reported as failed.
      held_keys_.insert(keycode);
    } else {
      held_keys_.erase(keycode);
    }
    return XTestFakeKeyEvent(display(), keycode, down ? True : False, CurrentTime) != 0;
  }

  x11::X11Connection connection_;
  WheelAccumulator wheel_;
  std::set<unsigned> held_keys_;
  std::set<unsigned> held_buttons_;
};

}  // namespace

DesktopResult<std::unique_ptr<InputInjector>> open_x11_input_injector(const char* display_name) {
  auto connection = x11::X11Connection::open(display_name);
  if (!connection) return input_error(connection.error());
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // The event base, error base and version are fetched but not used; only the extension's presence
  // decides.
  if (!XTestQueryExtension(connection->get(), &event_base, &error_base, &major, &minor)) {
    return input_error("XTest unavailable");
  }
  return std::make_unique<XTestInjector>(std::move(*connection));
}

DesktopResult<std::unique_ptr<InputInjector>> open_input_injector() {
  return open_x11_input_injector(nullptr);
}

}  // namespace vx::capture
