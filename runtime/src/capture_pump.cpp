#include "capture_pump.hpp"

#include <utility>

namespace vx::runtime {

CapturePump::CapturePump(capture::ScreenCapture& screen)
    : screen_(screen),
      region_(screen.region()),
      thread_([this](std::stop_token stop) { capture_loop(stop); }) {}

CapturePump::~CapturePump() {
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
}

void CapturePump::capture_loop(std::stop_token stop) {
  capture::CapturedFrame work;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // (The wait answers its predicate even once a stop is asked for.)
      if (!changed_.wait(lock, stop, [&] { return !full_; }) || stop.stop_requested()) {
        return;
      }
    }
    auto fresh = screen_.next_frame(work);
    const capture::CaptureRegion region = screen_.region();
    {
      std::lock_guard lock(mutex_);
      region_ = region;
      if (!fresh) {
        error_ = fresh.error();
      } else if (*fresh) {
        std::swap(slot_, work);
        full_ = true;
      } else {
        ++empty_calls_;
      }
    }
    changed_.notify_all();
    if (!fresh) {
      return;
    }
  }
}

capture::DesktopResult<bool> CapturePump::take(capture::CapturedFrame& frame,
                                               std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t empties = empty_calls_;
  changed_.wait_for(lock, limit, [&] { return full_ || error_ || empty_calls_ != empties; });
  if (full_) {
    std::swap(frame, slot_);
    full_ = false;
    lock.unlock();
    changed_.notify_all();
    return true;
  }
  if (error_) {
    return std::unexpected(*error_);
  }
  return false;
}

capture::CaptureRegion CapturePump::region() const {
  std::lock_guard lock(mutex_);
  return region_;
}

}  // namespace vx::runtime
