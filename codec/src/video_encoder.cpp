/*
 * Builds a VideoEncoder by probing hardware encoder backends and falling back to the OpenH264
 * software encoder, then passes frames and bitrate changes to whichever backend was chosen. create
 * tries codec ceilings from AV1 down to H.264 and, at each ceiling, the backends in list order.
 * The first session whose codec this machine can also decode is wrapped in HardwareBackend. The
 * VideoEncoder keeps the label, size, codec, chroma and current bitrate alongside the backend, and
 * set_bitrate drops repeated or too-low values before reaching the backend.
 */
#include "vx/codec/video_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "encoder_backend.hpp"
#include "openh264_encoder.hpp"

namespace vx::codec {
namespace {

constexpr std::uint32_t kMinBitrate = 500000;
// A running encoder may go lower than a new one starts: on a slow link a soft
// picture is better than a late one.
constexpr std::uint32_t kMinInPlaceBitrate = 100000;
constexpr std::uint32_t kMinSide = 16;

// Kilobits per second per pixel, as target_bitrate_kbps uses it. The text preset gets the most,
// motion the least, and every other value gets the middle rate after normalize_preset.
float bits_per_pixel(std::uint8_t preset) {
  switch (normalize_preset(preset)) {
    case kPresetText:
      return 0.009f;
    case kPresetMotion:
      return 0.005f;
    default:
      return 0.006f;
  }
}

// Drives an opened hardware session; the output buffer has room for a raw frame.
class HardwareBackend final : public EncoderBackend {
 public:
  HardwareBackend(std::unique_ptr<HardwareEncoder> session, std::string_view name,
                  std::uint32_t width, std::uint32_t height)
      : session_(std::move(session)), name_(name), width_(width), height_(height) {}

  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> bgra, std::size_t stride,
                                           bool force_keyframe,
                                           std::optional<RowBand> /*changed*/) override {
    // Sized to a full frame at 4 bytes per pixel with a 64 KiB floor, so a 16 x 16 picture still
    // gets 65536 bytes rather than 1024.
    std::vector<std::uint8_t> out(std::max<std::size_t>(std::size_t{width_} * height_ * 4, 65536));
    int length = 0;
    // Any nonzero status from the session becomes an error naming the backend and the code.
    if (const int r = session_->encode(bgra, stride, force_keyframe, out, length); r != 0) {
      return fail(fmt::format("{} encode {}", name_, r));
    }
    // A zero or negative length yields an empty packet, and a length past the buffer is cut to the
    // buffer's size.
    out.resize(length <= 0 ? 0 : std::min(static_cast<std::size_t>(length), out.size()));
    return out;
  }

  bool set_bitrate(std::uint32_t bps) override { return session_->set_bitrate(bps); }

 private:
  std::unique_ptr<HardwareEncoder> session_;
  std::string_view name_;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace

// Example: 1920 x 1080 at the default rate is 2073600 x 0.006 = 12441.6, rounded to 12442 kbps;
// 320 x 240 gives 461, which the clamp lifts to 1500. The pixel count saturates at the 32-bit
// maximum before the float multiply.
std::uint32_t target_bitrate_kbps(std::uint8_t preset, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t product = std::uint64_t{width} * height;
  const std::uint32_t n = product > std::numeric_limits<std::uint32_t>::max()
                              ? std::numeric_limits<std::uint32_t>::max()
                              : static_cast<std::uint32_t>(product);
  const float x = std::round(static_cast<float>(n) * bits_per_pixel(preset));
  std::uint32_t kbps = 0;
  // Values of 2^32 and above cannot be converted to a 32-bit integer, so they saturate; a zero or
  // negative result stays 0 and is then raised by the clamp.
  if (x >= 4294967296.0f) {
    kbps = std::numeric_limits<std::uint32_t>::max();
  } else if (x > 0.0f) {
    kbps = static_cast<std::uint32_t>(x);
  }
  return std::clamp<std::uint32_t>(kbps, 1500, 80000);
}

VideoEncoder::VideoEncoder(std::string label, std::unique_ptr<EncoderBackend> backend,
                           std::uint32_t width, std::uint32_t height, std::uint8_t codec,
                           std::uint8_t chroma, std::uint32_t bitrate)
    : label_(std::move(label)),
      backend_(std::move(backend)),
      width_(width),
      height_(height),
      codec_(codec),
      chroma_(chroma),
      bitrate_(bitrate) {}

VideoEncoder::VideoEncoder(VideoEncoder&&) noexcept = default;
VideoEncoder& VideoEncoder::operator=(VideoEncoder&&) noexcept = default;
VideoEncoder::~VideoEncoder() = default;

CodecResult<VideoEncoder> VideoEncoder::create(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t bitrate, std::uint8_t preset) {
  return create(width, height, bitrate, preset, hardware_encoder_backends(), open_hardware_decoder);
}

CodecResult<VideoEncoder> VideoEncoder::create(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t bitrate, std::uint8_t preset,
                                               std::span<const HardwareEncoderBackend> backends,
                                               const HardwareDecoderOpener& open_decoder) {
  // Sides must be even and at least 16; anything else is refused before any backend is opened.
  if (width < kMinSide || height < kMinSide || width % 2 != 0 || height % 2 != 0) {
    return unsupported_size();
  }
  // The requested bitrate is raised to at least 500000. The flag after the preset is set only for
  // the text preset, and the AV1 ceiling is overwritten on each pass below.
  const HardwareEncoderRequest base{
      width, height, std::max(bitrate, kMinBitrate), preset, preset == kPresetText, kCodecAv1};
  // At each ceiling the backends are tried in list order. A null session moves on to the next
  // backend, while a codec this machine cannot decode abandons the whole ceiling.
  for (std::uint8_t ceiling : {kCodecAv1, kCodecHevc, kCodecH264}) {
    HardwareEncoderRequest request = base;
    request.codec_ceiling = ceiling;
    for (const HardwareEncoderBackend& backend : backends) {
      // A backend without an open function is skipped.
      std::unique_ptr<HardwareEncoder> session = backend.open ? backend.open(request) : nullptr;
      if (!session) {
        continue;
      }
      // Whatever the session reports is clamped into 1 to 3 before it is stored.
      const auto codec = static_cast<std::uint8_t>(std::clamp(session->codec(), 1, 3));
      // Any chroma other than 4:4:4 is recorded as 4:2:0.
      const std::uint8_t chroma = session->chroma() == kChroma444 ? kChroma444 : kChroma420;
      // A stream the viewer side of this machine cannot decode is no use; the encoder
      // is dropped and the next ceiling tried.
      if (codec != kCodecH264 && !(open_decoder && open_decoder(codec, width, height))) {
        break;
      }
      // The session's own label wins; the backend's default is used only when that label is empty.
      std::string label = session->label();
      if (label.empty()) {
        label = backend.default_label;
      }
      return VideoEncoder(
          std::move(label),
          std::make_unique<HardwareBackend>(std::move(session), backend.name, width, height), width,
          height, codec, chroma, base.bitrate);
    }
  }
  // Reached only when no hardware session was accepted at any ceiling; a software failure is
  // passed back unchanged.
  auto software = OpenH264Encoder::create(width, height, base.bitrate);
  if (!software) {
    return std::unexpected(software.error());
  }
  return VideoEncoder("OpenH264", std::move(*software), width, height, kCodecH264, kChroma420,
                      base.bitrate);
}

Result<std::vector<std::uint8_t>> VideoEncoder::encode(std::span<const std::uint8_t> bgra,
                                                       std::size_t stride, bool force_keyframe,
                                                       std::optional<RowBand> changed) {
  return backend_->encode(bgra, stride, force_keyframe, changed);
}

bool VideoEncoder::set_bitrate(std::uint32_t bps) {
  // When changing a running encoder the floor is 100000, not the 500000 a new encoder starts at.
  bps = std::max(bps, kMinInPlaceBitrate);
  // An unchanged rate returns success without calling the backend.
  if (bps == bitrate_) {
    return true;
  }
  // On refusal bitrate_ keeps its old value, so it stays the last rate the backend took.
  if (!backend_->set_bitrate(bps)) {
    return false;
  }
  bitrate_ = bps;
  return true;
}

}  // namespace vx::codec
