#pragma once
// x264 (through libavcodec) as a candidate software H.264 encoder, configured so that
// the viewer's OpenH264 decoder reads its output: constrained baseline, zero latency,
// one slice, in-band parameter sets, key frames only when the host forces them.
// Measured against OpenH264, not used by the program. Owned and used by one thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vx/core/error.hpp"

namespace vx::bench {

class X264Encoder {
 public:
  // Null when this libavcodec has no libx264.
  static std::unique_ptr<X264Encoder> create(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t bitrate);
  ~X264Encoder();
  X264Encoder(const X264Encoder&) = delete;
  X264Encoder& operator=(const X264Encoder&) = delete;

  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> bgra, std::size_t stride,
                                           bool force_keyframe);

 private:
  struct State;
  explicit X264Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vx::bench
