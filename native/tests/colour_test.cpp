// A table of colours through every encoder and decoder this platform has, compared
// with what FFmpeg's own decoder and scaler show for the very same bitstream: every
// path must agree with a third party, not only with itself.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffmpeg_frame.hpp"
#include "stream_maker.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/codec/video_encoder.hpp"
#include "vx/codec/yuv.hpp"

namespace vx::native {
namespace {

using testing::ContextPtr;
using testing::FramePtr;
using testing::PacketPtr;
using Rgb = std::array<int, 3>;

struct Swatch {
  const char* name;
  Rgb rgb;
};

constexpr std::array<Swatch, 8> kTable{{{"black", {0, 0, 0}},
                                        {"white", {255, 255, 255}},
                                        {"red", {255, 0, 0}},
                                        {"green", {0, 255, 0}},
                                        {"blue", {0, 0, 255}},
                                        {"mid grey", {128, 128, 128}},
                                        {"window red", {220, 40, 40}},
                                        {"desktop blue", {48, 96, 192}}}};

// One swatch per 32-pixel column; the 16 x 16 middle of each is far from every edge
// that chroma subsampling or a transform block would blur.
constexpr std::uint32_t kSwatchW = 32, kW = kSwatchW * kTable.size(), kH = 64;

std::vector<std::uint8_t> table_picture() {
  std::vector<std::uint8_t> bgra(std::size_t{kW} * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const Rgb c = kTable[x / kSwatchW].rgb;
      std::uint8_t* px = bgra.data() + (std::size_t{y} * kW + x) * 4;
      px[0] = static_cast<std::uint8_t>(c[2]);
      px[1] = static_cast<std::uint8_t>(c[1]);
      px[2] = static_cast<std::uint8_t>(c[0]);
      px[3] = 0;
    }
  }
  return bgra;
}

// The last picture FFmpeg decodes from `units`, as RGB24 by the colour description the
// stream carries (BT.601 limited range where it carries none), converted per pixel.
std::optional<std::vector<std::uint8_t>> ffmpeg_rgb(
    AVCodecID id, const std::vector<std::vector<std::uint8_t>>& units) {
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return std::nullopt;
  ContextPtr c(avcodec_alloc_context3(codec));
  if (!c || avcodec_open2(c.get(), codec, nullptr) < 0) return std::nullopt;
  FramePtr frame(av_frame_alloc()), last(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  bool got = false;
  const auto drain = [&] {
    while (avcodec_receive_frame(c.get(), frame.get()) == 0) {
      av_frame_unref(last.get());
      av_frame_move_ref(last.get(), frame.get());
      got = true;
    }
  };
  for (const auto& unit : units) {
    std::vector<std::uint8_t> padded(unit);
    padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(c.get(), packet.get()) < 0) return std::nullopt;
    drain();
  }
  avcodec_send_packet(c.get(), nullptr);
  drain();
  if (!got) return std::nullopt;
  const int w = last->width, h = last->height;
  std::unique_ptr<SwsContext, decltype(&sws_freeContext)> scaler(
      sws_getContext(w, h, static_cast<AVPixelFormat>(last->format), w, h, AV_PIX_FMT_RGB24,
                     SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr),
      &sws_freeContext);
  if (!scaler) return std::nullopt;
  const int space = last->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  const int full = last->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(space), full,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {w * 3, 0, 0, 0};
  if (sws_scale(scaler.get(), last->data, last->linesize, 0, h, planes, strides) != h) {
    return std::nullopt;
  }
  return rgb;
}

// Every pixel in the middle of every swatch: ours (RGBA) against FFmpeg's (RGB) within
// `to_ffmpeg` levels, and against the colour that was encoded within `to_source`.
void compare(const std::string& path, const std::vector<std::uint8_t>& ours,
             const std::vector<std::uint8_t>& theirs, int to_ffmpeg, int to_source) {
  ASSERT_EQ(ours.size(), std::size_t{kW} * kH * 4) << path;
  ASSERT_EQ(theirs.size(), std::size_t{kW} * kH * 3) << path;
  for (std::size_t s = 0; s < kTable.size(); ++s) {
    int worst_ffmpeg = 0, worst_source = 0;
    Rgb shown{}, reference{};
    for (std::uint32_t y = kH / 2 - 8; y < kH / 2 + 8; ++y) {
      for (std::uint32_t x = s * kSwatchW + 8; x < s * kSwatchW + 24; ++x) {
        const std::size_t i = std::size_t{y} * kW + x;
        for (int ch = 0; ch < 3; ++ch) {
          const int a = ours[4 * i + ch], b = theirs[3 * i + ch];
          worst_ffmpeg = std::max(worst_ffmpeg, std::abs(a - b));
          worst_source = std::max(worst_source, std::abs(a - kTable[s].rgb[ch]));
          shown[ch] = a;
          reference[ch] = b;
        }
      }
    }
    EXPECT_LE(worst_ffmpeg, to_ffmpeg)
        << path << ", " << kTable[s].name << ": shown " << shown[0] << "," << shown[1] << ","
        << shown[2] << ", FFmpeg " << reference[0] << "," << reference[1] << "," << reference[2];
    EXPECT_LE(worst_source, to_source) << path << ", " << kTable[s].name << ": shown " << shown[0]
                                       << "," << shown[1] << "," << shown[2];
  }
}

// Three frames of the table, so the decoders settle on a predicted picture too.
std::vector<std::vector<std::uint8_t>> three_tables() {
  return {table_picture(), table_picture(), table_picture()};
}

std::optional<std::vector<std::uint8_t>> our_decoding(
    std::uint8_t codec, const std::vector<std::vector<std::uint8_t>>& units) {
  auto decoder = codec::VideoDecoder::create();
  if (!decoder) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> last;
  for (const auto& unit : units) {
    auto picture = decoder->decode(codec, kW, kH, unit);
    if (!picture) return std::nullopt;
    if (picture->has_value()) last = std::move((*picture)->rgba);
  }
  return last;
}

TEST(TrueColours, EveryEncoderAndDecoderAgreesWithFfmpeg) {
  // Our software H.264 encoder, decoded by our software decoder.
  {
    auto encoder = codec::VideoEncoder::create(kW, kH, 4000000, codec::kPresetBalanced, {}, {});
    ASSERT_TRUE(encoder);
    std::vector<std::vector<std::uint8_t>> units;
    for (const auto& picture : three_tables()) {
      auto unit = encoder->encode(picture, std::size_t{kW} * 4, units.empty());
      ASSERT_TRUE(unit) << unit.error().message;
      if (!unit->empty()) units.push_back(std::move(*unit));
    }
    ASSERT_FALSE(units.empty());
    const auto ours = our_decoding(codec::kCodecH264, units);
    ASSERT_TRUE(ours) << "H.264 decoding";
    const auto theirs = ffmpeg_rgb(AV_CODEC_ID_H264, units);
    ASSERT_TRUE(theirs) << "FFmpeg's H.264 decoding";
    compare(encoder->label() + " -> software H.264 decoder", *ours, *theirs, 2, 4);
  }
  // HEVC and AV1 streams of our I420 conversion, through the native library's decoders.
  for (const auto& [codec, id] : {std::pair{2, AV_CODEC_ID_HEVC}, std::pair{3, AV_CODEC_ID_AV1}}) {
    auto stream = testing::make_stream(codec, kW, kH, three_tables());
    if (!stream) continue;  // no software encoder for this codec in this FFmpeg
    const auto ours = our_decoding(static_cast<std::uint8_t>(codec), stream->units);
    ASSERT_TRUE(ours) << stream->encoder;
    const auto theirs = ffmpeg_rgb(id, stream->units);
    ASSERT_TRUE(theirs) << "FFmpeg's decoding of " << stream->encoder;
    compare(stream->encoder + " -> native decoder", *ours, *theirs, 2, 4);
  }
}

// The NV12 pair (what hardware encoders are fed, and what hardware decoders hand out)
// without a codec in between, against FFmpeg's scaler reading the same NV12.
TEST(TrueColours, Nv12ConversionsAgreeWithFfmpeg) {
  const auto bgra = table_picture();
  std::vector<std::uint8_t> nv12(std::size_t{kW} * kH * 3 / 2), rgba(std::size_t{kW} * kH * 4);
  codec::bgra_to_nv12(bgra, std::size_t{kW} * 4, kW, kH, nv12);
  codec::nv12_to_rgba(nv12, kW, kH, rgba);
  std::unique_ptr<SwsContext, decltype(&sws_freeContext)> scaler(
      sws_getContext(kW, kH, AV_PIX_FMT_NV12, kW, kH, AV_PIX_FMT_RGB24,
                     SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr),
      &sws_freeContext);
  ASSERT_TRUE(scaler);
  std::vector<std::uint8_t> rgb(std::size_t{kW} * kH * 3);
  const std::uint8_t* in[4] = {nv12.data(), nv12.data() + std::size_t{kW} * kH, nullptr, nullptr};
  const int in_strides[4] = {int(kW), int(kW), 0, 0};
  std::uint8_t* out[4] = {rgb.data(), nullptr, nullptr, nullptr};
  const int out_strides[4] = {int(kW) * 3, 0, 0, 0};
  ASSERT_EQ(sws_scale(scaler.get(), in, in_strides, 0, kH, out, out_strides), int(kH));
  compare("NV12", rgba, rgb, 2, 2);
}

}  // namespace
}  // namespace vx::native
