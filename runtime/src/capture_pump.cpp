#include "capture_pump.hpp"

#include <utility>

namespace vx::runtime {
namespace {

constexpr std::chrono::seconds kOutputsReadInterval{1};

}  // namespace

CapturePump::CapturePump(std::unique_ptr<capture::ScreenCapture> screen)
    : screen_(std::move(screen)) {
  read_facts(facts_, true);
  outputs_read_ = std::chrono::steady_clock::now();
  thread_ = std::jthread([this](std::stop_token stop) { capture_loop(stop); });
}

CapturePump::~CapturePump() {
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
}

void CapturePump::read_facts(ScreenFacts& into, bool outputs_too) {
  into.region = screen_->region();
  into.shown_output = screen_->shown_output();
  into.whole_desktop = screen_->shows_whole_desktop();
  into.pointer = screen_->pointer();
  if (outputs_too) {
    into.outputs = screen_->outputs();
  }
}

void CapturePump::capture_loop(std::stop_token stop) {
  capture::CapturedFrame work;
  ScreenFacts facts;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // (The wait answers its predicate even once a stop is asked for.)
      if (!changed_.wait(lock, stop, [&] { return !full_ && paused_ == 0; }) ||
          stop.stop_requested()) {
        return;
      }
      capturing_ = true;
      facts.outputs = facts_.outputs;
    }
    auto fresh = screen_->next_frame(work);
    const auto now = std::chrono::steady_clock::now();
    const bool outputs_due = now - outputs_read_ >= kOutputsReadInterval;
    read_facts(facts, outputs_due);
    if (outputs_due) {
      outputs_read_ = now;
    }
    {
      std::lock_guard lock(mutex_);
      capturing_ = false;
      facts_ = facts;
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
  return facts_.region;
}

ScreenFacts CapturePump::facts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

void CapturePump::change_screen(
    const std::function<void(std::unique_ptr<capture::ScreenCapture>&)>& change) {
  std::unique_lock lock(mutex_);
  ++paused_;
  changed_.wait(lock, [&] { return !capturing_; });
  lock.unlock();
  // The capturer waits for paused_ to fall back: the capture is this thread's alone.
  change(screen_);
  ScreenFacts facts;
  read_facts(facts, true);
  lock.lock();
  facts_ = std::move(facts);
  outputs_read_ = std::chrono::steady_clock::now();
  --paused_;
  lock.unlock();
  changed_.notify_all();
}

}  // namespace vx::runtime
