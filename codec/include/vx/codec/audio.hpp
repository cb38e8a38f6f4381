#pragma once
// Opus for the desktop's sound: 10 ms frames of interleaved signed 16-bit samples
// (48 kHz stereo in this system) become one packet each, and back. No encoder or
// decoder controls are set; lost packets are not concealed.
//
// Both types are move-only and used by one thread (encoder: host session, decoder:
// viewer session); dropping them frees the library state.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vx/core/error.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace vx::codec {

inline constexpr std::uint32_t kAudioRate = 48000;
inline constexpr std::uint16_t kAudioChannels = 2;
// Interleaved samples in one 10 ms frame of the stream format.
inline constexpr std::size_t kAudioFrameSamples = 960;

class AudioEncoder {
 public:
  // Rates 8000, 12000, 16000, 24000, 48000; 1 or 2 channels.
  static Result<AudioEncoder> create(std::uint32_t rate, std::uint16_t channels);

  // Interleaved samples of one frame to one packet (at most 4000 bytes).
  Result<std::vector<std::uint8_t>> encode(std::span<const std::int16_t> pcm);

 private:
  struct Release {
    void operator()(OpusEncoder* encoder) const;
  };
  AudioEncoder(std::unique_ptr<OpusEncoder, Release> state, std::uint16_t channels)
      : state_(std::move(state)), channels_(channels) {}

  std::unique_ptr<OpusEncoder, Release> state_;
  std::uint16_t channels_;
};

class AudioDecoder {
 public:
  static Result<AudioDecoder> create(std::uint32_t rate, std::uint16_t channels);

  // One packet to its interleaved samples.
  Result<std::vector<std::int16_t>> decode(std::span<const std::uint8_t> packet);

 private:
  struct Release {
    void operator()(OpusDecoder* decoder) const;
  };
  AudioDecoder(std::unique_ptr<OpusDecoder, Release> state, std::uint16_t channels)
      : state_(std::move(state)), channels_(channels) {}

  std::unique_ptr<OpusDecoder, Release> state_;
  std::uint16_t channels_;
};

}  // namespace vx::codec
