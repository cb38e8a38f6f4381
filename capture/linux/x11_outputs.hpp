#pragma once
// Which parts of the X root window are display outputs, in the order the host
// numbers them: the primary output first, then the others left to right (top to
// bottom where they share a left edge). RandR's monitors are the outputs where the
// server has them (they include monitors a user defined over part of an output);
// an older server's active CRTCs otherwise.
#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "vx/capture/screen.hpp"

namespace vx::capture::x11 {

struct OutputPlace {
  CaptureRegion region;
  bool primary = false;
  std::string name;
};

// Pure: the ordering rule, separate from the server queries for tests.
std::vector<CaptureRegion> order_outputs(std::vector<OutputPlace> outputs);
std::vector<DisplayOutput> ordered_outputs(std::vector<OutputPlace> outputs);

// The active outputs of the display's default screen through RandR, each clipped
// to the root window. Without RandR, or with no active output, the one output is
// the whole root window.
std::vector<DisplayOutput> active_outputs(Display* display);

// The whole root window, the region of kWholeDesktop.
CaptureRegion whole_root(Display* display);

}  // namespace vx::capture::x11
