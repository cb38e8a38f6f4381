/*
 * Chooses and keeps one decoder per stream. Codec numbers below 2 go to the OpenH264 software
 * decoder, 2 and 3 to a hardware session from the opener, and any other number fails. decode_into
 * reuses the current decoder when the codec matches (for hardware, the size too), rebuilds it
 * otherwise, and hands the access unit on. Hardware pictures are read into a buffer sized from the
 * stated dimensions and returned as a frame.
 */
#include "vx/codec/video_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "openh264_decoder.hpp"

namespace vx::codec {
namespace {

// 8K UHD with room to spare; no codec level of ours goes beyond it.
constexpr std::uint64_t kMaxPixels = 8192ull * 8192;

}  // namespace

VideoDecoder::VideoDecoder(HardwareDecoderOpener open_hardware)
    : open_hardware_(std::move(open_hardware)) {}

VideoDecoder::VideoDecoder(VideoDecoder&&) noexcept = default;
VideoDecoder& VideoDecoder::operator=(VideoDecoder&&) noexcept = default;
VideoDecoder::~VideoDecoder() = default;

// Uses open_hardware_decoder as the opener.
CodecResult<VideoDecoder> VideoDecoder::create() { return create(open_hardware_decoder); }

CodecResult<VideoDecoder> VideoDecoder::create(HardwareDecoderOpener open_hardware) {
  auto software = OpenH264Decoder::create();
  if (!software) {
    return codec_error("decoder: " + software.error().message);
  }
  VideoDecoder decoder(std::move(open_hardware));
  decoder.software_ = std::move(*software);
  return decoder;
}

// Both decoders are dropped before anything is built, so a failed rebuild leaves neither one held.
// Because reuse needs a live decoder, the next call tries the rebuild again.
Result<void> VideoDecoder::rebuild(std::uint8_t wanted, std::uint32_t width, std::uint32_t height) {
  software_.reset();
  hardware_.reset();
  codec_ = wanted;
  if (wanted == 1) {
    auto software = OpenH264Decoder::create();
    if (!software) {
      return fail("decoder: " + software.error().message);
    }
    software_ = std::move(*software);
    return {};
  }
  if (wanted == 2 || wanted == 3) {
    auto session = open_hardware_ ? open_hardware_(wanted, width, height) : nullptr;
    if (!session) {
      return fail(fmt::format("немає декодера кодека {} (HEVC/AV1 Media Foundation)", wanted));
    }
    hardware_ = std::move(session);
    hardware_width_ = width;
    hardware_height_ = height;
    return {};
  }
  return fail(fmt::format("невідомий кодек {}", wanted));
}

Result<std::optional<DecodedFrame>> VideoDecoder::decode(std::uint8_t codec, std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::span<const std::uint8_t> data) {
  DecodedFrame frame;
  auto made = decode_into(codec, width, height, data, frame);
  if (!made) {
    return std::unexpected(made.error());
  }
  if (!*made) {
    return std::nullopt;
  }
  return frame;
}

Result<bool> VideoDecoder::decode_into(std::uint8_t codec, std::uint32_t width,
                                       std::uint32_t height, std::span<const std::uint8_t> data,
                                       DecodedFrame& out) {
  // Codecs 0 and 1 are both H.264; they share one software decoder, which is recorded as codec 1.
  const bool h264 = codec < 2;
  const std::uint8_t wanted = h264 ? 1 : codec;
  // Hardware decoders take their size, and the output buffer, from the peer's fragment
  // header; one absurd header must not exhaust the viewer's memory.
  if ((wanted == 2 || wanted == 3) && std::uint64_t{width} * height > kMaxPixels) {
    return fail(fmt::format("decode: picture {}x{} too large", width, height));
  }
  // Software is reused whatever size is stated, since OpenH264 reads the size from the stream. A
  // hardware session is reused only for the exact codec and size it was opened with, so any change
  // in stated size opens a new session.
  const bool reuse =
      (h264 && software_ && codec_ == 1) ||
      (hardware_ && wanted == codec_ && width == hardware_width_ && height == hardware_height_);
  if (!reuse) {
    if (auto built = rebuild(wanted, width, height); !built) {
      return std::unexpected(built.error());
    }
  }
  if (software_) {
    return software_->decode_into(data, out);
  }
  auto picture = decode_hardware(width, height, data);
  if (!picture) {
    return std::unexpected(picture.error());
  }
  if (!*picture) {
    return false;
  }
  out = std::move(**picture);
  return true;
}

Result<std::optional<DecodedFrame>> VideoDecoder::decode_hardware(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> data) {
  // Sized from the header's width and height, which are capped above at 8192 × 8192 pixels, so the
  // buffer is at most 256 MiB.
  const std::size_t capacity = std::size_t{width} * height * 4;
  std::vector<std::uint8_t> rgba(capacity);
  std::uint32_t out_width = 0;
  std::uint32_t out_height = 0;
  // Zero or a negative result gives no picture rather than an error, so a hardware failure looks
  // the same as a unit that produced nothing yet.
  if (hardware_->decode(data, rgba, out_width, out_height) <= 0) {
    return std::nullopt;
  }
  // Trimmed to the size the decoder reported, but never beyond the buffer it was given.
  rgba.resize(std::min(std::size_t{out_width} * out_height * 4, capacity));
  DecodedFrame picture;
  picture.width = out_width;
  picture.height = out_height;
  picture.rgba = std::move(rgba);
  return picture;
}

}  // namespace vx::codec
