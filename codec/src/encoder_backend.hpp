#pragma once
// What VideoEncoder drives: one opened encoder of some kind.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vx/codec/yuv.hpp"
#include "vx/core/error.hpp"

namespace vx::codec {

class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  // `changed`: the image differs from the one given before only in these rows (a
  // hint a back-end may use to convert less; nullopt: anywhere).
  virtual Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> bgra,
                                                   std::size_t stride, bool force_keyframe,
                                                   std::optional<RowBand> changed) = 0;
  // A new target bit rate for the frames that follow, without a key frame. false:
  // this back-end cannot change it in place.
  virtual bool set_bitrate(std::uint32_t bps) = 0;
};

}  // namespace vx::codec
