#pragma once
// Encoded test streams made in-process with FFmpeg's software encoders (x265 for HEVC,
// SVT-AV1 or libaom for AV1) from desktop-like pictures, one access unit per frame.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "synthetic_desktop.hpp"

namespace vx::native::testing {

struct Stream {
  std::vector<std::vector<std::uint8_t>> units;   // access units in decoding order
  std::vector<std::vector<std::uint8_t>> frames;  // the BGRA source of each unit
  std::string encoder;                            // the encoder that made it
};

// `codec` 2 (HEVC) or 3 (AV1); the first unit is a key frame with its headers. Null
// when no suitable encoder is present.
std::optional<Stream> make_stream(int codec, std::uint32_t width, std::uint32_t height,
                                  codec::testing::Content content, int frames,
                                  std::uint32_t bitrate = 4000000);

// As above from given BGRA pictures (rows tightly packed), one access unit each.
std::optional<Stream> make_stream(int codec, std::uint32_t width, std::uint32_t height,
                                  std::vector<std::vector<std::uint8_t>> frames,
                                  std::uint32_t bitrate = 4000000);

}  // namespace vx::native::testing
