#include "vx/capture/facilities.hpp"
#include "vx/capture/screen.hpp"

namespace vx::capture {

DesktopResult<std::unique_ptr<ScreenCapture>> open_screen_capture(std::uint32_t) {
  return desktop_error(DesktopError::Kind::Display, "not available");
}

void init_desktop_threads() {}

}  // namespace vx::capture
