#pragma once
// The OpenH264 software encoder behind VideoEncoder. The library encoder is
// initialised lazily on the first encode that passes the size check and keeps its
// size afterwards.
#include <wels/codec_api.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "encoder_backend.hpp"
#include "vx/codec/error.hpp"

namespace vx::codec {

class OpenH264Encoder final : public EncoderBackend {
 public:
  // Fails with "openh264: {}" when the library cannot create an encoder.
  static CodecResult<std::unique_ptr<OpenH264Encoder>> create(std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t bitrate);

  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> bgra, std::size_t stride,
                                           bool force_keyframe,
                                           std::optional<RowBand> changed) override;
  bool set_bitrate(std::uint32_t bps) override;

 private:
  struct Release {
    void operator()(ISVCEncoder* encoder) const;
  };
  using EncoderPtr = std::unique_ptr<ISVCEncoder, Release>;

  OpenH264Encoder(EncoderPtr encoder, std::uint32_t width, std::uint32_t height,
                  std::uint32_t bitrate);
  Result<void> initialise();

  EncoderPtr encoder_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t bitrate_;
  bool initialised_ = false;
  std::uint32_t initialised_width_ = 0;
  std::uint32_t initialised_height_ = 0;
  std::chrono::steady_clock::time_point created_;
  std::vector<std::uint8_t> i420_;  // reused: a fresh 3 MB buffer per frame costs page faults
  bool holds_image_ = false;        // i420_ holds a whole converted image
};

}  // namespace vx::codec
