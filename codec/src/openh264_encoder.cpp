#include "openh264_encoder.hpp"

#include <algorithm>
#include <utility>

#include "openh264_status.hpp"
#include "vx/codec/yuv.hpp"

namespace vx::codec {
namespace {

// The library caps input at level 5.1 sizes in either orientation.
constexpr std::uint32_t kMaxLongSide = 3840;
constexpr std::uint32_t kMaxShortSide = 2160;

// The library clamps a maximum frame rate of 0 to 1 fps, which turns the target
// bitrate into a per-frame budget and removes the cap altogether. A desktop is never
// shown faster than 60 fps, and real timestamps let rate control measure the true rate.
constexpr float kMaxFrameRate = 60.0f;

void quiet(ISVCEncoder* encoder) {
  int level = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
}

}  // namespace

void OpenH264Encoder::Release::operator()(ISVCEncoder* encoder) const {
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

CodecResult<std::unique_ptr<OpenH264Encoder>> OpenH264Encoder::create(std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      std::uint32_t bitrate) {
  ISVCEncoder* raw = nullptr;
  const int status = WelsCreateSVCEncoder(&raw);
  EncoderPtr encoder(raw);
  if (status != 0 || !encoder) {
    return codec_error("openh264: cannot create encoder (" + describe_encoder_status(status) + ")");
  }
  // Set before initialisation too: the library logs while it initialises.
  quiet(encoder.get());
  return std::unique_ptr<OpenH264Encoder>(
      new OpenH264Encoder(std::move(encoder), width, height, bitrate));
}

OpenH264Encoder::OpenH264Encoder(EncoderPtr encoder, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t bitrate)
    : encoder_(std::move(encoder)),
      width_(width),
      height_(height),
      bitrate_(bitrate),
      created_(std::chrono::steady_clock::now()),
      i420_(i420_size(width, height)) {}

Result<void> OpenH264Encoder::initialise() {
  if (std::max(width_, height_) > kMaxLongSide || std::min(width_, height_) > kMaxShortSide) {
    return fail("encode: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  }
  SEncParamExt param{};
  encoder_->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iRCMode = RC_QUALITY_MODE;
  param.iTargetBitrate = static_cast<int>(bitrate_);
  param.fMaxFrameRate = kMaxFrameRate;
  param.bEnableFrameSkip = true;
  param.bEnableDenoise = false;
  // One thread. Measured at 1080p on two cores with desktop-like content, the library's
  // own choice (a thread per core) took about half as long again per frame and lost
  // 1-2 dB at the same bitrate, and the capture and a viewer want the other core anyway. The other
  // settings tried there lost: the screen-content usage took about twice as long for
  // 1-2 dB less, and without background detection a typing frame grew threefold.
  param.iComplexityMode = LOW_COMPLEXITY;
  param.iMultipleThreadIdc = 1;
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  param.iPicWidth = static_cast<int>(width_);
  param.iPicHeight = static_cast<int>(height_);
  // The stream says what bgra_to_i420 wrote (limited-range BT.601), so no decoder has
  // to guess.
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.bVideoSignalTypePresent = true;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_SMPTE170M;
  layer.uiTransferCharacteristics = TRC_SMPTE170M;
  layer.uiColorMatrix = CM_SMPTE170M;
  if (const int status = encoder_->InitializeExt(&param); status != cmResultSuccess) {
    return fail("encode: " + describe_encoder_status(status));
  }
  quiet(encoder_.get());
  int format = videoFormatI420;
  encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  initialised_ = true;
  initialised_width_ = width_;
  initialised_height_ = height_;
  return {};
}

bool OpenH264Encoder::set_bitrate(std::uint32_t bps) {
  bitrate_ = bps;
  if (!initialised_) {
    return true;  // initialise() takes it
  }
  // Both the target and the cap: the cap is what keeps a burst of motion from
  // overshooting a slow link.
  SBitrateInfo target{.iLayer = SPATIAL_LAYER_ALL, .iBitrate = static_cast<int>(bps)};
  SBitrateInfo cap{.iLayer = SPATIAL_LAYER_ALL, .iBitrate = static_cast<int>(bps)};
  return encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &cap) == cmResultSuccess &&
         encoder_->SetOption(ENCODER_OPTION_BITRATE, &target) == cmResultSuccess;
}

Result<std::vector<std::uint8_t>> OpenH264Encoder::encode(std::span<const std::uint8_t> bgra,
                                                          std::size_t stride, bool force_keyframe,
                                                          std::optional<RowBand> changed) {
  // i420_ still holds the last image converted; when only some rows changed since,
  // only they are converted again.
  auto converted = changed && holds_image_
                       ? bgra_to_i420_rows_into(bgra, width_, height_, stride, *changed, i420_)
                       : bgra_to_i420_into(bgra, width_, height_, stride, i420_);
  holds_image_ = converted.has_value();
  if (!converted) {
    return std::unexpected(converted.error());
  }
  if (force_keyframe) {
    encoder_->ForceIntraFrame(true);
  }
  if (!initialised_) {
    if (auto ready = initialise(); !ready) {
      return std::unexpected(ready.error());
    }
  }
  const std::size_t luma = std::size_t{width_} * height_;
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = static_cast<int>(initialised_width_);
  picture.iPicHeight = static_cast<int>(initialised_height_);
  picture.iStride[0] = static_cast<int>(width_);
  picture.iStride[1] = picture.iStride[2] = static_cast<int>(width_ / 2);
  picture.pData[0] = i420_.data();
  picture.pData[1] = i420_.data() + luma;
  picture.pData[2] = i420_.data() + luma + luma / 4;
  picture.uiTimeStamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - created_)
                            .count();

  SFrameBSInfo info{};
  if (const int status = encoder_->EncodeFrame(&picture, &info); status != cmResultSuccess) {
    return fail("encode: " + describe_encoder_status(status));
  }
  std::vector<std::uint8_t> out;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
    return out;
  }
  out.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    }
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  return out;
}

}  // namespace vx::codec
