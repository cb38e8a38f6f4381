/*
 * Runs the capture on its own thread and meets the loop through one slot under mutex_, with
 * changed_ as the single condition variable that every change of state notifies. The capturer
 * waits until may_read allows a read, sets capturing_, calls the capture outside the lock, then
 * publishes the image, an empty call or an error together with fresh facts. take empties the slot
 * or reports the other outcomes. change_screen raises paused_ and waits for capturing_ to clear,
 * so it holds the capture alone. outputs_read_ is only touched by whichever thread holds the
 * capture.
 */
#include "capture_pump.hpp"

#include <utility>

namespace vx::runtime {
namespace {

// Besides this timer, change_screen always reads the outputs and restarts it.
constexpr std::chrono::seconds kOutputsReadInterval{1};
// Half a 60 Hz refresh: a desktop changing at 60 Hz is read once per change, one that
// changes all the time at most about 100 times a second while the encoder is busy.
constexpr std::chrono::milliseconds kReplaceGap{8};

}  // namespace

CapturePump::CapturePump(std::unique_ptr<capture::ScreenCapture> screen)
    : screen_(std::move(screen)) {
  // Read before the thread starts, so region() answers right after construction and nothing races
  // the read.
  read_facts(facts_, true);
  outputs_read_ = std::chrono::steady_clock::now();
  thread_ = std::jthread([this](std::stop_token stop) { capture_loop(stop); });
}

CapturePump::~CapturePump() {
  // A capturer inside next_frame sees the stop only once that call returns, so the join can last
  // one capture call.
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
}

void CapturePump::read_facts(ScreenFacts& into, bool outputs_too) {
  into.region = screen_->region();
  into.shown_output = screen_->shown_output();
  into.whole_desktop = screen_->shows_whole_desktop();
  into.pointer = screen_->pointer();
  into.waits_for_change = screen_->waits_for_change();
  if (outputs_too) {
    into.outputs = screen_->outputs();
  }
}

// A full slot blocks further reads, except for a capture that waits for changes once next_read has
// passed. For example, with an image published at t, a read at t+5 ms waits and one at t+8 ms
// starts.
bool CapturePump::may_read(std::chrono::steady_clock::time_point next_read) const {
  if (paused_ != 0) {
    return false;
  }
  return !full_ || (facts_.waits_for_change && std::chrono::steady_clock::now() >= next_read);
}

void CapturePump::capture_loop(std::stop_token stop) {
  capture::CapturedFrame work;
  ScreenFacts facts;
  std::chrono::steady_clock::time_point next_read{};
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // (A wait answers its predicate even once a stop is asked for.)
      while (!stop.stop_requested() && !may_read(next_read)) {
        // A timed wait only when a replacing read is due later; otherwise only take, change_screen
        // or a stop can make may_read true.
        if (full_ && facts_.waits_for_change && paused_ == 0) {
          changed_.wait_until(lock, stop, next_read, [&] { return may_read(next_read); });
        } else {
          changed_.wait(lock, stop, [&] { return may_read(next_read); });
        }
      }
      if (stop.stop_requested()) {
        return;
      }
      capturing_ = true;
      // Keeps the last list, so a call that skips the outputs read publishes it again rather than
      // an empty one.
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
        // The image it replaces, if any, comes back as the buffer for the next read.
        std::swap(slot_, work);
        // Counts only images that landed on a slot still full.
        replaced_ += full_ ? 1 : 0;
        full_ = true;
        next_read = now + kReplaceGap;
      } else {
        // Lets a waiting take tell that a call ended with nothing new.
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
  // Snapshot so the wait also ends when one more call finishes empty; an expired limit answers
  // false as well.
  const std::uint64_t empties = empty_calls_;
  changed_.wait_for(lock, limit, [&] { return full_ || error_ || empty_calls_ != empties; });
  if (full_) {
    std::swap(frame, slot_);
    full_ = false;
    lock.unlock();
    // Wakes a capturer held back by the full slot.
    changed_.notify_all();
    return true;
  }
  // error_ is never cleared, so every later take sees it, but only after any waiting image is
  // taken.
  if (error_) {
    return std::unexpected(*error_);
  }
  return false;
}

capture::CaptureRegion CapturePump::region() const {
  std::lock_guard lock(mutex_);
  return facts_.region;
}

std::uint64_t CapturePump::replaced() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

ScreenFacts CapturePump::facts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

void CapturePump::change_screen(
    const std::function<void(std::unique_ptr<capture::ScreenCapture>&)>& change) {
  std::unique_lock lock(mutex_);
  // Raised before waiting, so the capturer starts no new call.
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
