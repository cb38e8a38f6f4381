#pragma once
// What the speakers play, captured on the host; and playback on the viewer.
// Between the device formats and the codec's 48 kHz stereo sits convert_audio.
//
// Threading: a LoopbackCapture lives on the host session thread, an AudioOutput on
// the viewer session thread; neither call ever blocks on the sound server.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vx/capture/desktop_error.hpp"

namespace vx::capture {

struct AudioChunk {
  std::vector<std::int16_t> samples;  // interleaved
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

class LoopbackCapture {
 public:
  virtual ~LoopbackCapture() = default;
  // What is waiting, as one chunk in the device's rate and channel count; nothing
  // when nothing waits. Errors are of kind Audio.
  virtual DesktopResult<std::optional<AudioChunk>> read() = 0;
  virtual void stop() = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Converts to the device format and writes what fits now; the rest is dropped.
  virtual DesktopResult<void> play(std::span<const std::int16_t> samples, std::uint16_t channels,
                                   std::uint32_t rate) = 0;
};

DesktopResult<std::unique_ptr<LoopbackCapture>> open_loopback_capture();
DesktopResult<std::unique_ptr<AudioOutput>> open_audio_output();

// Where a sound device lives, for tests and measurements that keep two ends apart
// on one machine. Empty fields mean the defaults: the sound server the environment
// names and its default sink.
struct AudioPlace {
  std::string server;
  std::string sink;
};
DesktopResult<std::unique_ptr<LoopbackCapture>> open_loopback_capture(const AudioPlace& place);
DesktopResult<std::unique_ptr<AudioOutput>> open_audio_output(const AudioPlace& place);

// Channel count and rate conversion by linear interpolation; stateless per call.
std::vector<std::int16_t> convert_audio(std::span<const std::int16_t> samples,
                                        std::uint16_t channels_in, std::uint32_t rate_in,
                                        std::uint16_t channels_out, std::uint32_t rate_out);

// Between float devices and the stream's 16-bit samples: f x 32767, clamped to the
// 16-bit range and truncated toward zero on the way in; s / 32768 on the way out.
std::vector<std::int16_t> samples_from_float(std::span<const float> samples);
std::vector<float> samples_to_float(std::span<const std::int16_t> samples);

}  // namespace vx::capture
