#pragma once
// Replays a remote viewer's input events into this desktop. Positions arrive as
// pixels of the captured frame and are mapped through the capture's region; keys
// arrive as Windows virtual-key codes.
//
// Threading: made, used and dropped on the host session thread, in arrival order.
#include <cstdint>
#include <memory>

#include "vx/capture/desktop_error.hpp"
#include "vx/capture/screen.hpp"

namespace vx::capture {

// The wire's event kinds; anything else is accepted and ignored.
enum class InputKind : std::uint8_t {
  Move = 0,
  ButtonDown = 1,
  ButtonUp = 2,
  Wheel = 3,
  KeyDown = 4,
  KeyUp = 5,
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // One event; errors are of kind Input and never end the session.
  virtual DesktopResult<void> inject_input(std::uint8_t kind, std::int32_t x, std::int32_t y,
                                           std::uint16_t code, const CaptureRegion& region) = 0;
  // Lets go of every key and button this injector still holds down, so a viewer
  // that vanishes mid-press leaves nothing stuck. Called when the served session
  // changes or ends.
  virtual void release_all() = 0;
};

DesktopResult<std::unique_ptr<InputInjector>> open_input_injector();

}  // namespace vx::capture
