#pragma once
// The OpenH264 software decoder behind VideoDecoder.
#include <wels/codec_api.h>

#include <memory>
#include <optional>
#include <span>

#include "vx/codec/video_decoder.hpp"
#include "vx/core/error.hpp"

namespace vx::codec {

class OpenH264Decoder {
 public:
  // Fails with the library's reason (the caller adds "decoder: ").
  static Result<std::unique_ptr<OpenH264Decoder>> create();

  // One access unit in, at most one picture out, at the stream's own size.
  Result<std::optional<DecodedFrame>> decode(std::span<const std::uint8_t> data);
  // As decode, into a caller's picture whose buffer is reused; false: nothing to show yet.
  Result<bool> decode_into(std::span<const std::uint8_t> data, DecodedFrame& frame);

 private:
  struct Release {
    void operator()(ISVCDecoder* decoder) const;
  };
  using DecoderPtr = std::unique_ptr<ISVCDecoder, Release>;

  explicit OpenH264Decoder(DecoderPtr decoder) : decoder_(std::move(decoder)) {}

  DecoderPtr decoder_;
};

}  // namespace vx::codec
