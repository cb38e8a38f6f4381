#pragma once
// The host's screen source: the newest desktop image of one display output as
// B, G, R, X bytes, and where that output lies on the desktop (input injection
// turns frame pixels into desktop positions with it).
//
// Threading: a ScreenCapture is made, used and dropped on the host session thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "vx/capture/desktop_error.hpp"

namespace vx::capture {

struct CaptureRegion {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const CaptureRegion&, const CaptureRegion&) = default;
};

// One desktop image in system memory: stride × height bytes, rows top to bottom,
// 4 bytes a pixel (blue, green, red, unused); bytes past width × 4 are padding.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;

  // width × 4 × height bytes without row padding: what the encoder takes.
  std::vector<std::uint8_t> packed() const;
  // The same into a caller's buffer, so a loop can reuse one allocation.
  void packed_into(std::vector<std::uint8_t>& out) const;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // Waits at most 8 ms for a changed image. true: `frame` now holds the newest
  // image (its buffer is reused, so a loop passing the same frame every time
  // allocates once). false: no frame; `frame` is untouched. An error ends hosting.
  // May re-open the capture in place (size change), returning no frame; while the
  // desktop is not to be had (a secure desktop, a mode change under way) it keeps
  // returning no frame, after the same wait, and tries again now and then.
  virtual DesktopResult<bool> next_frame(CapturedFrame& frame) = 0;
  virtual CaptureRegion region() const = 0;
};

// The platform's capture of output `output_index` (0 is the primary output).
DesktopResult<std::unique_ptr<ScreenCapture>> open_screen_capture(std::uint32_t output_index);

}  // namespace vx::capture
