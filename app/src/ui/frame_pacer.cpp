#include "frame_pacer.hpp"

#include <algorithm>

namespace vx::app::ui {

FramePacer::Clock::time_point FramePacer::draw_at(Clock::time_point woke, bool event,
                                                  bool picture) {
  if (picture) {
    // A picture that arrives late in a display interval is not held to its end.
    return std::max(woke, last_frame_ + kPictureGap);
  }
  if (event) {
    active_frames_ = kSettleFrames;
    return std::max(woke, last_frame_ + kFrameInterval);
  }
  if (active_frames_ > 0) {
    --active_frames_;
  }
  return woke;
}

void FramePacer::drew(Clock::time_point at, bool busy) {
  last_frame_ = at;
  if (busy) {
    active_frames_ = kSettleFrames;
  }
}

}  // namespace vx::app::ui
