// velantrix-bench capture [DISPLAY]: the X11 screen capture and input injection on
// a live display (an Xvfb at 1920x1080 for comparable figures): next_frame for a
// whole changed screen, a small changed rectangle and an unchanged screen, packing,
// and injected events per second.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench.hpp"
#include "figures.hpp"
#include "input_x11.hpp"
#include "screen_x11.hpp"
#include "x11_painter.hpp"

namespace {

using vx::bench::Clock;
using vx::bench::ms_since;
using vx::capture::CapturedFrame;
using vx::capture::CaptureRegion;
using vx::capture::ScreenCapture;

// Collects one run: each call's time in milliseconds, the frame bytes summed, and the number of
// calls that gave a frame.
struct Samples {
  std::vector<double> ms;
  std::uint64_t bytes = 0;
  int frames = 0;
};

// MB a call divides the summed bytes by the number of timed calls. For example, 200 calls
// totalling 1.6e9 bytes print 8.0.
void print_samples(const char* what, Samples s) {
  const vx::bench::Spread spread(std::move(s.ms));
  if (spread.empty()) {
    fmt::print("{}: no samples\n", what);
    return;
  }
  fmt::print(
      "{}: n={} p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms; frames {}, frame bytes {} ({:.1f} MB "
      "a call)\n",
      what, spread.size(), spread.at(0.5), spread.at(0.99), spread.max(), s.frames, s.bytes,
      static_cast<double>(s.bytes) / spread.size() / 1e6);
}

// One timed call; counts the frame and its size when it gave one (a capture may copy less).
bool time_next_frame(ScreenCapture& capture, CapturedFrame& frame, Samples& s) {
  // Only the next_frame call itself is timed.
  const auto start = Clock::now();
  auto got = capture.next_frame(frame);
  s.ms.push_back(ms_since(start));
  // An error and a call that reports no new frame both still add a time, but neither adds a frame
  // or bytes.
  if (!got || !*got) return false;
  ++s.frames;
  s.bytes += frame.pixels.size();
  return true;
}

// Changes `area` before every call, so each call has damage to pick up.
Samples time_changes(ScreenCapture& capture, vx::capture::X11Painter& painter,
                     const CaptureRegion& area, int count) {
  Samples s;
  CapturedFrame frame;
  for (int i = 0; i < count; ++i) {
    // Alternating between two colours makes each fill differ from the last one, so every call has
    // changed pixels.
    painter.fill(area, (i % 2 == 0) ? 0x3060A0 : 0xA06030);
    time_next_frame(capture, frame, s);
  }
  return s;
}

Samples time_unchanged(ScreenCapture& capture, int count) {
  Samples s;
  CapturedFrame frame;
  (void)capture.next_frame(frame);  // settle: the first call always copies
  (void)capture.next_frame(frame);
  for (int i = 0; i < count; ++i) {
    const std::size_t before = frame.pixels.size();
    // Bytes still count when a call reports no frame but the pixel buffer changed size.
    if (!time_next_frame(capture, frame, s) && frame.pixels.size() != before) {
      s.bytes += frame.pixels.size();
    }
  }
  return s;
}

void time_packing(ScreenCapture& capture, vx::capture::X11Painter& painter,
                  const CaptureRegion& region) {
  CapturedFrame frame;
  painter.fill(region, 0x102030);
  // value_or(false) treats an error and "no new frame" alike: there is nothing to pack.
  if (!capture.next_frame(frame).value_or(false)) {
    fmt::print("packed_into: no frame to pack\n");
    return;
  }
  std::vector<std::uint8_t> out;
  Samples s;
  // The same frame is packed 100 times into one reused output vector.
  for (int i = 0; i < 100; ++i) {
    const auto start = Clock::now();
    frame.packed_into(out);
    s.ms.push_back(ms_since(start));
    s.bytes += out.size();
  }
  print_samples(
      fmt::format("packed_into {}x{} (stride {})", frame.width, frame.height, frame.stride).c_str(),
      s);
}

void time_injection(const char* display, const CaptureRegion& region) {
  auto injector = vx::capture::open_x11_input_injector(display);
  if (!injector) {
    fmt::print("injector: {}\n", injector.error().display());
    return;
  }
  constexpr int kEvents = 20000;
  int failures = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    // The pointer positions are scattered over 1920x1080; for example, i = 100 gives (1780, 20).
    if (!(*injector)->inject_input(0, (i * 37) % 1920, (i * 11) % 1080, 0, region)) ++failures;
  }
  // The rate is events divided by elapsed seconds and includes the failed calls.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("inject_input moves: {} events in {:.3f} s = {:.0f} events/s ({} failed)\n", kEvents,
             seconds, kEvents / seconds, failures);
}

int run(std::span<const std::string_view> args) {
  // The display comes from the first argument, then from DISPLAY. With neither, nullptr is passed
  // to the openers.
  const std::string name = !args.empty()                       ? std::string(args[0])
                           : std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY")
                                                               : "";
  const char* display = name.empty() ? nullptr : name.c_str();
  auto painter = vx::capture::X11Painter::open(display);
  auto capture = vx::capture::open_x11_screen_capture(
      0, {.display_name = display, .allow_shm = true, .fixed_region = std::nullopt});
  if (!painter || !capture) {
    // When both openers fail, only the painter's error is printed.
    fmt::print(stderr, "{}\n", (!painter ? painter.error() : capture.error()).display());
    return 1;
  }
  const CaptureRegion region = (*capture)->region();
  fmt::print("display {} output 0: {}x{} at ({}, {})\n", name, region.width, region.height,
             region.left, region.top);
  // The order is fixed: the whole screen, a 64x64 area at (200, 200), an unchanged screen,
  // packing, and then injection.
  print_samples("next_frame, whole screen changed", time_changes(**capture, *painter, region, 200));
  print_samples("next_frame, 64x64 changed",
                time_changes(**capture, *painter, CaptureRegion{200, 200, 64, 64}, 200));
  print_samples("next_frame, unchanged", time_unchanged(**capture, 100));
  time_packing(**capture, *painter, region);
  time_injection(display, region);
  return 0;
}

// Registers "capture" as a velantrix-bench sub-command when the program loads.
VX_BENCH("capture", "capture [DISPLAY]  X11 screen capture and input injection", run);

}  // namespace
