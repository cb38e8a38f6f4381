#pragma once
// Driving real sound devices in tests and measurements: recording a capture,
// waiting out a sink's start, playing a tone in 10 ms pieces and judging what was
// heard. Header-only; single-threaded like the devices.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vx/capture/audio.hpp"
#include "vx/capture/testing/tone.hpp"

namespace vx::capture::testing {

struct Recording {
  std::vector<std::int16_t> samples;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// Appends everything the capture holds now.
inline DesktopResult<void> drain(LoopbackCapture& capture, Recording& into) {
  while (true) {
    auto chunk = capture.read();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return {};
    into.rate = (*chunk)->rate;
    into.channels = (*chunk)->channels;
    into.samples.insert(into.samples.end(), (*chunk)->samples.begin(), (*chunk)->samples.end());
  }
}

// An idle null sink renders in long blocks until a low-latency client has been
// served once, so the first sound reaches its monitor only after a second or so.
// Waits for that first chunk, so what follows sees the steady state.
inline DesktopResult<void> warm_up(LoopbackCapture& capture) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    auto chunk = capture.read();
    if (!chunk) return std::unexpected(chunk.error());
    if (*chunk) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return desktop_error(DesktopError::Kind::Audio, "the monitor never delivered");
}

// The tone on the first channel, judged on its best 50 ms after the onset: its
// amplitude at the expected frequency, at the octave above, and its level. The best
// window, because a loaded machine may starve the device now and then; those gaps
// are measured by the sound bench, not judged by tests.
struct ToneCheck {
  double at_frequency = 0;
  double at_octave = 0;
  double level = 0;
};

inline std::optional<ToneCheck> check_tone(const Recording& rec, double frequency) {
  const auto left = channel(rec.samples, rec.channels, 0);
  const auto onset = first_loud(left, 1000);
  const std::size_t window = rec.rate / 20;
  if (!onset || *onset + window > left.size()) {
    return std::nullopt;
  }
  std::optional<ToneCheck> best;
  for (std::size_t start = *onset; start + window <= left.size(); start += rec.rate / 200) {
    const std::span<const double> part(left.data() + start, window);
    const ToneCheck check{tone_amplitude(part, frequency, rec.rate),
                          tone_amplitude(part, frequency * 2, rec.rate), rms(part)};
    if (!best || check.at_frequency > best->at_frequency) best = check;
  }
  return best;
}

// Plays a tone in 10 ms pieces, one whenever 10 ms have passed, as packets reach a
// viewer.
class TonePlayer {
 public:
  TonePlayer(AudioOutput& output, double frequency, double peak, std::uint16_t channels,
             std::uint32_t rate)
      : output_(output), frequency_(frequency), peak_(peak), channels_(channels), rate_(rate) {}

  DesktopResult<void> turn() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return {};
    next_ = (next_ == std::chrono::steady_clock::time_point{} ? now : next_) +
            std::chrono::milliseconds(10);
    const auto piece = sine(frequency_, peak_, rate_ / 100, channels_, rate_, frame_);
    frame_ += rate_ / 100;
    return output_.play(piece, channels_, rate_);
  }

 private:
  AudioOutput& output_;
  double frequency_;
  double peak_;
  std::uint16_t channels_;
  std::uint32_t rate_;
  std::size_t frame_ = 0;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace vx::capture::testing
