#pragma once
// When the window draws its next frame. Input draws at most at the display rate; a
// new remote picture is drawn as soon as it arrives, idle window or not, held back
// only briefly after the previous frame so a burst of pictures cannot spin the
// loop. Without input or change the window draws a few times a second. Pure: the
// caller brings the clock. UI thread only.
#include <chrono>

namespace vx::app::ui {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kFrameInterval = std::chrono::milliseconds(16);
  // Without input or change, the window still redraws this often so the live
  // statistics stay current.
  static constexpr auto kIdleInterval = std::chrono::milliseconds(250);
  // The least time between two frames when the newer one brings a picture.
  static constexpr auto kPictureGap = std::chrono::milliseconds(4);
  // After input the toolkit needs a few frames to settle hover and focus states.
  static constexpr int kSettleFrames = 4;

  explicit FramePacer(Clock::time_point start) : last_frame_(start) {}

  // Until when to wait for events before drawing unprompted.
  Clock::time_point wait_until() const {
    return last_frame_ + (active_frames_ > 0 ? kFrameInterval : kIdleInterval);
  }

  // The wait ended at `woke`: by an event (input or anything else the window was
  // told), a picture among them, or neither (the time was up). Answers when to
  // draw, never before `woke`. A picture that arrives while the answer is still
  // ahead is asked about again and the earlier of the two answers is kept.
  Clock::time_point draw_at(Clock::time_point woke, bool event, bool picture);

  // A frame was drawn at `at`; busy: it showed something that changed.
  void drew(Clock::time_point at, bool busy);

  bool idle() const { return active_frames_ == 0; }

 private:
  Clock::time_point last_frame_;
  int active_frames_ = kSettleFrames;
};

}  // namespace vx::app::ui
