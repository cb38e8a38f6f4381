#pragma once
// Whether the window has a reason to draw again at the display rate. Every redraw
// of a host's own window is screen damage that its capture then encodes, so an
// unchanged window waits for events instead; the live statistics ride on the
// few idle redraws a second. UI thread only.
#include <cstddef>
#include <memory>

#include "vx/app/app_state.hpp"

namespace vx::app::ui {

class RedrawWatch {
 public:
  // true when something the window shows (other than the statistics) differs from
  // the previous call, or an interaction is under way (a held button, an active
  // field, an open popup). Call after the frame has been built.
  bool busy(const AppState& app);

 private:
  std::size_t last_ = 0;
  bool first_ = true;
};

}  // namespace vx::app::ui
