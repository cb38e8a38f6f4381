#include "capture_pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using capture::CapturedFrame;

// Writes every byte of its image one at a time with the number of the call, yielding
// as it goes, so an image handed over while still being written would show two numbers.
// A step of the script may also be "nothing new" or an error. A screen that `waits`
// stands for one that waits for changes: it answers after a millisecond, as if
// something changed that often.
class SlowScreen final : public capture::ScreenCapture {
 public:
  enum class Step { image, nothing, error };
  explicit SlowScreen(std::deque<Step> script, std::uint32_t width = 64, std::uint32_t height = 8)
      : script_(std::move(script)), width_(width), height_(height) {}

  capture::DesktopResult<bool> next_frame(CapturedFrame& frame) override {
    const std::uint64_t call = calls.fetch_add(1) + 1;
    inside = true;
    struct Leave {
      std::atomic<bool>& flag;
      ~Leave() { flag = false; }
    } leave{inside};
    const Step step = script_.empty() ? Step::image : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (step == Step::error) {
      return capture::desktop_error(capture::DesktopError::Kind::Display, "screen gone");
    }
    if (step == Step::nothing || waits) {
      std::this_thread::sleep_for(1ms);
    }
    if (step == Step::nothing) {
      return false;
    }
    frame.width = width_;
    frame.height = height_;
    frame.stride = width_ * 4;
    frame.pixels.resize(std::size_t{frame.stride} * height_);
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
      frame.pixels[i] = static_cast<std::uint8_t>(call);
      if (i % 256 == 0) std::this_thread::yield();
    }
    completed = call;
    return true;
  }
  capture::CaptureRegion region() const override { return {0, 0, width_, height_}; }
  bool waits_for_change() const override { return waits; }

  bool waits = false;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> completed{0};  // the last call whose image is whole
  std::atomic<bool> inside{false};          // a capture call is under way

 private:
  std::deque<Step> script_;
  std::uint32_t width_, height_;
};

std::uint8_t only_value(const CapturedFrame& frame) {
  for (std::uint8_t b : frame.pixels) {
    if (b != frame.pixels.front()) return 0;
  }
  return frame.pixels.front();
}

// A capture that calls every image new: images come whole and in order, none
// skipped, while the capturer keeps working into its own buffer between takes; while
// no one takes, it reads one image ahead and then waits.
TEST(CapturePump, HandsOverWholeImagesOneAheadAtMost) {
  auto owned = std::make_unique<SlowScreen>(std::deque<SlowScreen::Step>{});
  SlowScreen& screen = *owned;
  CapturePump pump(std::move(owned));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(screen.calls.load(), 1u) << "the capturer read past the one waiting image";

  CapturedFrame frame;
  for (int n = 1; n <= 200; ++n) {
    auto got = pump.take(frame);
    ASSERT_TRUE(got && *got) << n;
    ASSERT_EQ(only_value(frame), static_cast<std::uint8_t>(n)) << "a torn or skipped image";
    // The capturer is at most one call ahead of what was taken: the waiting image
    // plus the one it may be reading now.
    EXPECT_LE(screen.calls.load(), static_cast<std::uint64_t>(n) + 1);
    if (n % 3 == 0) std::this_thread::sleep_for(1ms);  // an encode that takes a while
  }
  EXPECT_EQ(pump.region(), (capture::CaptureRegion{0, 0, 64, 8}));
}

// A capture that waits for changes: while the loop encodes, a newer image replaces
// the waiting one, so each take gets the newest whole image, never an older one
// after a newer; and the capturer does not read the screen as fast as it can.
TEST(CapturePump, TheNewestWholeImageWaitsForTheEncoder) {
  auto owned = std::make_unique<SlowScreen>(std::deque<SlowScreen::Step>{});
  owned->waits = true;
  SlowScreen& screen = *owned;
  const auto started = std::chrono::steady_clock::now();
  CapturePump pump(std::move(owned));
  CapturedFrame frame;
  std::uint8_t last = 0;
  const int takes = 60;
  for (int n = 0; n < takes; ++n) {
    const bool long_encode = n % 4 == 0;
    const std::uint64_t whole_at_start = screen.completed.load();
    if (long_encode) {
      // An encode long enough for newer images: read one ahead, the capturer would
      // stop after whole_at_start + 1 and this would wait out its limit.
      const auto limit = std::chrono::steady_clock::now() + 2s;
      while (screen.completed.load() < whole_at_start + 3 &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(n % 3));
    }
    const std::uint64_t whole_before = screen.completed.load();
    auto got = pump.take(frame);
    ASSERT_TRUE(got && *got) << n;
    const std::uint8_t value = only_value(frame);
    ASSERT_NE(value, 0) << "a torn image at take " << n;
    EXPECT_GT(value, last) << "an older image after a newer one";
    // At most the image whose read just ended may not be in the slot yet.
    EXPECT_GE(value + 1u, whole_before) << "a newer whole image was held back";
    if (long_encode) {
      EXPECT_GE(value, whole_at_start + 2) << "the encoder got an image as old as itself";
    }
    last = value;
    if (screen.calls.load() > 200) break;  // the call numbers are bytes
  }
  EXPECT_GT(pump.replaced(), 0u);
  // Reads are spaced out while an image waits: at most one per take plus about one
  // per 8 ms of waiting (a screen read in a loop would read every millisecond here).
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LE(screen.calls.load(), static_cast<std::uint64_t>(takes + 2 + elapsed / 8ms));
}

// Each take answers with one call's outcome: "nothing new" stays a pass without an
// image, and an error reaches the loop and stays.
TEST(CapturePump, PassesNothingNewAndErrorsOn) {
  using Step = SlowScreen::Step;
  auto owned = std::make_unique<SlowScreen>(
      std::deque{Step::nothing, Step::image, Step::nothing, Step::error});
  SlowScreen& screen = *owned;
  CapturePump pump(std::move(owned));
  CapturedFrame frame;
  const auto outcome = [&] {
    auto got = pump.take(frame);
    return !got ? std::string("error ") + got.error().text : *got ? "image" : "nothing";
  };
  // The first "nothing" may already be over when the first take starts.
  std::string first = outcome();
  if (first == "nothing") first = outcome();
  EXPECT_EQ(first, "image");
  std::string next = outcome();
  if (next == "nothing") next = outcome();
  EXPECT_EQ(next, "error screen gone");
  EXPECT_EQ(outcome(), "error screen gone");
  EXPECT_EQ(screen.calls.load(), 4u);
}

// The loop's changes reach the capture only between two capture calls, and a new
// capture takes over from the next image on, its region with it.
TEST(CapturePump, ChangesTheScreenOnlyBetweenCalls) {
  auto owned = std::make_unique<SlowScreen>(std::deque<SlowScreen::Step>{});
  SlowScreen* current = owned.get();
  CapturePump pump(std::move(owned));
  CapturedFrame frame;
  for (std::uint32_t width : {32u, 48u, 16u}) {
    ASSERT_TRUE(pump.take(frame).value_or(false));
    pump.change_screen([&](std::unique_ptr<capture::ScreenCapture>& screen) {
      EXPECT_FALSE(current->inside.load()) << "changed during a capture call";
      auto next = std::make_unique<SlowScreen>(std::deque<SlowScreen::Step>{}, width, 4);
      current = next.get();
      screen = std::move(next);
    });
    EXPECT_EQ(pump.facts().region, (capture::CaptureRegion{0, 0, width, 4}));
    // The image waiting in the slot may still be the old capture's.
    for (int n = 0; n < 3 && frame.width != width; ++n) {
      ASSERT_TRUE(pump.take(frame).value_or(false));
    }
    EXPECT_EQ(frame.width, width);
    EXPECT_EQ(pump.region(), (capture::CaptureRegion{0, 0, width, 4}));
  }
}

// A pump dropped while its capturer waits for the loop, while it is reading, or while
// the screen keeps showing nothing new, stops without hanging.
TEST(CapturePump, StopsPromptly) {
  using Step = SlowScreen::Step;
  for (const auto wait : {0ms, 50ms}) {
    const auto started = std::chrono::steady_clock::now();
    {
      CapturePump pump(std::make_unique<SlowScreen>(std::deque<Step>{}, 640, 480));
      // And one that keeps finding nothing new.
      CapturePump idle_pump(std::make_unique<SlowScreen>(std::deque<Step>(100000, Step::nothing)));
      std::this_thread::sleep_for(wait);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

}  // namespace
}  // namespace vx::runtime
