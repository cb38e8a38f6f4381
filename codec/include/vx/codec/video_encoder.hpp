#pragma once
// Desktop images to compressed video access units. VideoEncoder picks the best
// available back-end (hardware first, AV1 > HEVC > H.264) and falls back to the
// OpenH264 software encoder, which always exists.
//
// A VideoEncoder is move-only, owned by the host session thread and used only there;
// dropping it closes its back-end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vx/codec/error.hpp"
#include "vx/codec/hardware.hpp"
#include "vx/codec/yuv.hpp"
#include "vx/core/error.hpp"

namespace vx::codec {

inline constexpr std::uint8_t kCodecH264 = 1;
inline constexpr std::uint8_t kCodecHevc = 2;
inline constexpr std::uint8_t kCodecAv1 = 3;

inline constexpr std::uint8_t kChroma420 = 1;
inline constexpr std::uint8_t kChroma444 = 3;

// Quality presets: 0 spends the most bits (and may use 4:4:4), 2 the fewest.
inline constexpr std::uint8_t kPresetText = 0;
inline constexpr std::uint8_t kPresetBalanced = 1;
inline constexpr std::uint8_t kPresetMotion = 2;

// Any stored value outside 0-2 acts as Balanced.
constexpr std::uint8_t normalize_preset(std::uint8_t preset) {
  return preset <= kPresetMotion ? preset : kPresetBalanced;
}

// How often the host forces a key frame at each preset.
constexpr std::chrono::milliseconds keyframe_interval(std::uint8_t preset) {
  switch (normalize_preset(preset)) {
    case kPresetText:
      return std::chrono::milliseconds(3000);
    case kPresetMotion:
      return std::chrono::milliseconds(400);
    default:
      return std::chrono::milliseconds(2000);
  }
}

// Target bitrate in kbit/s for a picture of width x height: bits-per-pixel factor of
// the preset times the pixel count, clamped to 1500-80000.
std::uint32_t target_bitrate_kbps(std::uint8_t preset, std::uint32_t width, std::uint32_t height);

class EncoderBackend;

class VideoEncoder {
 public:
  // Width and height must be even and at least 16 (else UnsupportedSize); bitrate in
  // bit/s, raised to at least 500000. Walks this build's hardware back-ends first.
  static CodecResult<VideoEncoder> create(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t bitrate, std::uint8_t preset);
  // As above over the given hardware back-ends (best first), probing non-H.264 results
  // with `open_decoder`.
  static CodecResult<VideoEncoder> create(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t bitrate, std::uint8_t preset,
                                          std::span<const HardwareEncoderBackend> backends,
                                          const HardwareDecoderOpener& open_decoder);

  VideoEncoder(VideoEncoder&&) noexcept;
  VideoEncoder& operator=(VideoEncoder&&) noexcept;
  ~VideoEncoder();

  // Encodes one BGRA image (rows `stride` bytes apart; only the first `width` pixels of
  // each row are read) into at most one access unit: Annex-B with 4-byte start codes
  // and in-band parameter sets for H.264/HEVC. Empty when the back-end produced or
  // skipped nothing. The encoder stays usable after an error.
  // `changed`, when known: the image differs from the one given before only in these
  // rows, so a software back-end converts only them.
  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> bgra, std::size_t stride,
                                           bool force_keyframe,
                                           std::optional<RowBand> changed = std::nullopt);

  // Follows a new target bit rate (bit/s, raised to at least 100000) from the next
  // frame on, without a key frame. false: this back-end cannot change its rate in
  // place; the encoder keeps the rate it was made with.
  bool set_bitrate(std::uint32_t bps);
  std::uint32_t bitrate() const { return bitrate_; }

  const std::string& label() const { return label_; }
  // Codec in the low byte, chroma format in the high byte.
  std::uint16_t kind() const { return static_cast<std::uint16_t>(chroma_ << 8 | codec_); }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint8_t codec() const { return codec_; }
  std::uint8_t chroma() const { return chroma_; }

 private:
  VideoEncoder(std::string label, std::unique_ptr<EncoderBackend> backend, std::uint32_t width,
               std::uint32_t height, std::uint8_t codec, std::uint8_t chroma,
               std::uint32_t bitrate);

  std::string label_;
  std::unique_ptr<EncoderBackend> backend_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint8_t codec_ = kCodecH264;
  std::uint8_t chroma_ = kChroma420;
  std::uint32_t bitrate_ = 0;
};

}  // namespace vx::codec
