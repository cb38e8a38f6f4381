#pragma once
// The host's screen source: the newest desktop image of one display output as
// B, G, R, X bytes, and where that output lies on the desktop (input injection
// turns frame pixels into desktop positions with it).
//
// Threading: a ScreenCapture is made, used and dropped on the host session thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// Output index that stands for the whole desktop, every output at once.
inline constexpr std::uint32_t kWholeDesktop = 0xFFFFFFFF;

// One display output as the host names it to a viewer.
struct DisplayOutput {
  std::string name;
  CaptureRegion region;
  bool primary = false;

  friend bool operator==(const DisplayOutput&, const DisplayOutput&) = default;
};

// The pointer's look: premultiplied ARGB, one value a pixel, rows top to bottom.
struct PointerShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  std::vector<std::uint32_t> argb;
};

// Where the pointer is and what it looks like, for a viewer that draws it itself.
struct PointerState {
  std::int32_t x = 0;  // the hot spot on the desktop
  std::int32_t y = 0;
  // false: the pointer is hidden (a program blanked it, or its shape is empty).
  bool visible = false;
  // Changes with the shape; the shape itself is shared so a pass copies no pixels.
  std::uint64_t shape_serial = 0;
  std::shared_ptr<const PointerShape> shape;
};

// Rows [first, end) of an image.
struct RowSpan {
  std::uint32_t first = 0;
  std::uint32_t end = 0;

  bool empty() const { return end <= first; }
  // The smallest span holding both.
  RowSpan joined(RowSpan other) const;
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

// One desktop image in system memory: stride × height bytes, rows top to bottom,
// 4 bytes a pixel (blue, green, red, unused); bytes past width × 4 are padding.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  // Which image of its capture the buffer holds, so that a capture given the buffer
  // back may copy only what changed since; 0 for none. Whoever changes the pixels
  // of a buffer they hand back must set it to 0.
  std::uint64_t serial = 0;
  // For some earlier images of the same capture, by serial: the rows outside which
  // this image equals that one. Lets an encoder that still holds the earlier image
  // convert only what changed.
  std::vector<std::pair<std::uint64_t, RowSpan>> changed_since = {};

  // The rows in which this image may differ from image `earlier`; nullopt: unknown.
  std::optional<RowSpan> rows_changed_since(std::uint64_t earlier) const;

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
  // Whether next_frame answers with an image only once the screen changed (it waits
  // for damage, or for the system's next frame). Such a capture may be asked again
  // while an earlier image still waits to be encoded: on a still screen it costs a
  // wait, not a read. One that calls every image new would read the screen in a loop.
  virtual bool waits_for_change() const { return false; }

  // The desktop's outputs, in the order open_screen_capture numbers them. May ask
  // the system: callers ask about once a second, not on every frame.
  virtual std::vector<DisplayOutput> outputs() const { return {{"", region(), true}}; }
  // Which output is being captured (its index in outputs(), or kWholeDesktop); it
  // falls back to 0 when the output shown goes away.
  virtual std::uint32_t shown_output() const { return 0; }
  // Whether open_screen_capture(kWholeDesktop) gives the whole desktop.
  virtual bool shows_whole_desktop() const { return false; }
  // Asks for the pointer to be left out of the frames (true) or drawn in; answers
  // whether it is now left out. A capture that cannot report the pointer keeps
  // drawing it. The next frame shows the change.
  virtual bool leave_pointer_out(bool /*out*/) { return false; }
  // The pointer as of the last next_frame, when the capture can tell.
  virtual std::optional<PointerState> pointer() const { return std::nullopt; }
};

// The platform's capture of output `output_index` (0 is the primary output;
// kWholeDesktop the whole desktop where the platform can capture it at once).
DesktopResult<std::unique_ptr<ScreenCapture>> open_screen_capture(std::uint32_t output_index);

}  // namespace vx::capture
