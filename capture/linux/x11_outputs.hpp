#pragma once
// Which parts of the X root window are display outputs, in the order the host
// numbers them: the primary output first, then the others left to right (top to
// bottom where they share a left edge).
#include <X11/Xlib.h>

#include <vector>

#include "vx/capture/screen.hpp"

namespace vx::capture::x11 {

struct OutputPlace {
  CaptureRegion region;
  bool primary = false;
};

// Pure: the ordering rule, separate from the server queries for tests.
std::vector<CaptureRegion> order_outputs(std::vector<OutputPlace> outputs);

// The active outputs of the display's default screen through RandR, each clipped
// to the root window. Without RandR, or with no active output, the one region is
// the whole root window.
std::vector<CaptureRegion> active_outputs(Display* display);

}  // namespace vx::capture::x11
