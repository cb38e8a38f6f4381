#pragma once
// The X11 screen capture with the choices tests and the benchmark need to make:
// which display, whether shared memory may be used, and optionally a fixed part
// of the root window instead of an output's rectangle. open_screen_capture() is
// this with the defaults.
#include <cstdint>
#include <memory>
#include <optional>

#include "vx/capture/screen.hpp"

namespace vx::capture {

struct X11CaptureOptions {
  const char* display_name = nullptr;  // null: $DISPLAY; must outlive the capture
  bool allow_shm = true;
  std::optional<CaptureRegion> fixed_region;  // replaces the output's rectangle
};

DesktopResult<std::unique_ptr<ScreenCapture>> open_x11_screen_capture(
    std::uint32_t output_index, const X11CaptureOptions& options);

}  // namespace vx::capture
