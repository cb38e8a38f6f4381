#pragma once
// Encoded video frames to RGBA pictures. H.264 (codec 1, and 0 for old senders) is
// decoded in software with OpenH264; HEVC and AV1 need a hardware decoder. The back-end
// follows the codec (and, for hardware, the size) of the incoming frames.
//
// A VideoDecoder is move-only, owned by the viewer session thread and used only there;
// dropping it closes its back-end.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vx/codec/error.hpp"
#include "vx/codec/hardware.hpp"
#include "vx/codec/yuv.hpp"
#include "vx/core/error.hpp"

namespace vx::codec {

struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows tightly packed, R G B 255
  // What a software decoder converted rgba from; a picture decoded into again converts
  // only where the new planes differ (empty: everything is converted).
  I420Snapshot converted_from;
};

class OpenH264Decoder;

class VideoDecoder {
 public:
  // Starts with a software H.264 back-end; fails with "decoder: {}" (kind Codec).
  static CodecResult<VideoDecoder> create();
  // As above, with `open_hardware` serving HEVC and AV1 frames.
  static CodecResult<VideoDecoder> create(HardwareDecoderOpener open_hardware);

  VideoDecoder(VideoDecoder&&) noexcept;
  VideoDecoder& operator=(VideoDecoder&&) noexcept;
  ~VideoDecoder();

  // Decodes one frame. `width` and `height` come from the fragment header and matter
  // only to hardware decoders; software pictures keep the stream's own size. No value
  // means the decoder has nothing to show yet. A failed rebuild leaves no back-end, and
  // the next frame tries again.
  Result<std::optional<DecodedFrame>> decode(std::uint8_t codec, std::uint32_t width,
                                             std::uint32_t height,
                                             std::span<const std::uint8_t> data);

  // As decode, into `out`, whose buffer is kept when the size stays (a viewer reusing
  // a few pictures never allocates or clears 8 MB per frame). false: nothing to show
  // yet, and `out` is unchanged.
  Result<bool> decode_into(std::uint8_t codec, std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint8_t> data, DecodedFrame& out);

 private:
  explicit VideoDecoder(HardwareDecoderOpener open_hardware);
  Result<void> rebuild(std::uint8_t wanted, std::uint32_t width, std::uint32_t height);
  Result<std::optional<DecodedFrame>> decode_hardware(std::uint32_t width, std::uint32_t height,
                                                      std::span<const std::uint8_t> data);

  HardwareDecoderOpener open_hardware_;
  std::uint8_t codec_ = 1;
  // At most one back-end is set; none after a failed rebuild.
  std::unique_ptr<OpenH264Decoder> software_;
  std::unique_ptr<HardwareDecoder> hardware_;
  std::uint32_t hardware_width_ = 0;  // the size the hardware decoder was opened for
  std::uint32_t hardware_height_ = 0;
};

}  // namespace vx::codec
