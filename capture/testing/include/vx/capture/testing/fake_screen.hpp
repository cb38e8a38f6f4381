#pragma once
// A scripted screen for the session loops' tests and benchmarks. Each call of
// next_frame plays the next step of the script (a picture, "no frame" or an
// error); once the script is used up, the fallback answers every later call.
//
// The script is filled by the test before the capture is handed to a loop; the
// Probe lets the test watch how many frames the loop asked for from its own
// thread while the loop runs on another one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vx/capture/screen.hpp"

namespace vx::capture::testing {

// A B, G, R, X picture of the given size with stride width × 4 (+ padding).
inline CapturedFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t b,
                                 std::uint8_t g, std::uint8_t r, std::uint32_t padding = 0) {
  CapturedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4 + padding;
  frame.pixels.assign(static_cast<std::size_t>(frame.stride) * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = frame.pixels.data() + static_cast<std::size_t>(y) * frame.stride + x * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  }
  return frame;
}

struct NoFrame {};

// What the screen does at one call.
using ScreenStep = std::variant<CapturedFrame, NoFrame, DesktopError>;

// Shared with the test: how often the loop asked.
struct ScreenProbe {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> frames{0};
};

class FakeScreen final : public ScreenCapture {
 public:
  explicit FakeScreen(CaptureRegion region = {0, 0, 64, 48}) : region_(region) {}

  FakeScreen& then(ScreenStep step) {
    script_.push_back(std::move(step));
    return *this;
  }
  // Answers every call after the script ends (default: "no frame").
  FakeScreen& otherwise(ScreenStep step) {
    fallback_ = std::move(step);
    return *this;
  }
  // Makes each frame by calling draw(index, frame) instead of copying a picture;
  // benchmarks use it to animate a desktop without a script of thousands of frames.
  FakeScreen& generate(std::function<void(std::uint64_t, CapturedFrame&)> draw) {
    generator_ = std::move(draw);
    return *this;
  }
  FakeScreen& watch(std::shared_ptr<ScreenProbe> probe) {
    probe_ = std::move(probe);
    return *this;
  }
  void set_region(CaptureRegion region) { region_ = region; }
  // How long a call that has no frame waits, as a real capture waits for a
  // change; keeps a loop under test from spinning a core.
  FakeScreen& idle_wait(std::chrono::microseconds wait) {
    idle_wait_ = wait;
    return *this;
  }
  // Offers a frame at most this often (a desktop that changes at 60 Hz, say);
  // calls in between wait for the next one, at most 8 ms, like a real capture.
  FakeScreen& every(std::chrono::microseconds interval) {
    interval_ = interval;
    return *this;
  }

  // A paced screen that also says it waits for changes, as a real capture does: the
  // host's capture pump then keeps asking while an image waits to be encoded, so the
  // pictures follow the clock, not the encoder. Without it each call plays the next
  // step, however slowly the loop takes them, which the loop tests count on.
  FakeScreen& like_a_desktop() {
    like_a_desktop_ = true;
    return *this;
  }

  DesktopResult<bool> next_frame(CapturedFrame& frame) override {
    if (probe_) probe_->calls.fetch_add(1, std::memory_order_relaxed);
    if (!frame_due()) {
      return false;
    }
    if (generator_) {
      generator_(generated_++, frame);
      return delivered();
    }
    ScreenStep step = fallback_;
    if (!script_.empty()) {
      step = std::move(script_.front());
      script_.pop_front();
    }
    if (auto* error = std::get_if<DesktopError>(&step)) {
      return std::unexpected(*error);
    }
    if (auto* picture = std::get_if<CapturedFrame>(&step)) {
      frame.width = picture->width;
      frame.height = picture->height;
      frame.stride = picture->stride;
      frame.pixels.assign(picture->pixels.begin(), picture->pixels.end());
      return delivered();
    }
    std::this_thread::sleep_for(idle_wait_);
    return false;
  }

  CaptureRegion region() const override { return region_; }
  bool waits_for_change() const override { return like_a_desktop_ && interval_.count() > 0; }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMaxWait{8};

  bool frame_due() {
    if (interval_.count() <= 0) {
      return true;
    }
    auto now = Clock::now();
    if (now < due_) {
      std::this_thread::sleep_for(std::min<Clock::duration>(due_ - now, kMaxWait));
      now = Clock::now();
      if (now < due_) {
        return false;
      }
    }
    // A loop that fell behind skips the frames it missed, as a real desktop would.
    due_ = due_ + interval_ > now ? due_ + interval_ : now + interval_;
    return true;
  }

  bool delivered() {
    if (probe_) probe_->frames.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  CaptureRegion region_;
  std::deque<ScreenStep> script_;
  ScreenStep fallback_ = NoFrame{};
  std::function<void(std::uint64_t, CapturedFrame&)> generator_;
  std::uint64_t generated_ = 0;
  std::shared_ptr<ScreenProbe> probe_;
  std::chrono::microseconds idle_wait_{1000};
  std::chrono::microseconds interval_{0};
  bool like_a_desktop_ = false;
  Clock::time_point due_{};
};

}  // namespace vx::capture::testing
