#pragma once
// Fills parts of a display's root window with solid colours, and reads parts of it
// back, so that benchmarks and tools outside this library can change and watch the
// screen without X11 headers.
// Move-only; one thread at a time.
#include <cstdint>
#include <memory>

#include "vx/capture/desktop_error.hpp"
#include "vx/capture/screen.hpp"

namespace vx::capture {

class X11Painter {
 public:
  // display_name: null for $DISPLAY.
  static DesktopResult<X11Painter> open(const char* display_name);

  X11Painter(X11Painter&&) noexcept;
  X11Painter& operator=(X11Painter&&) noexcept;
  ~X11Painter();

  // Fills the area with 0xRRGGBB and returns once the server has drawn it.
  void fill(const CaptureRegion& area, std::uint32_t rgb);

 private:
  struct Impl;
  explicit X11Painter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads one rectangle of a display's root window, through shared memory where the
// server offers it: cheap enough to call a thousand times a second on a small area.
class X11RegionReader {
 public:
  // display_name: null for $DISPLAY.
  static DesktopResult<X11RegionReader> open(const char* display_name, const CaptureRegion& area);

  X11RegionReader(X11RegionReader&&) noexcept;
  X11RegionReader& operator=(X11RegionReader&&) noexcept;
  ~X11RegionReader();

  // The area as B, G, R, X rows into `frame` (buffer reused); false when the server
  // refused.
  bool read(CapturedFrame& frame);

 private:
  struct Impl;
  explicit X11RegionReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::capture
