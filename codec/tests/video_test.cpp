#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "picture_quality.hpp"
#include "synthetic_desktop.hpp"
#include "vx/codec/key_frame.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/codec/video_encoder.hpp"

namespace vx::codec {
namespace {

using testing::Content;
using testing::ideal_picture;
using testing::psnr;
using testing::SyntheticDesktop;

// NAL unit types of an Annex-B access unit; every start code must be 4 bytes long.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      EXPECT_TRUE(i > 0 && au[i - 1] == 0) << "3-byte start code at " << i;
      types.push_back(au[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

bool contains(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(TargetBitrate, Table) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t kbps[3];
  };
  const Case cases[] = {
      {1920, 1080, {18662, 12442, 10368}},
      {1280, 720, {8294, 5530, 4608}},
      {3840, 2160, {74650, 49766, 41472}},
      {16, 16, {1500, 1500, 1500}},
      {7680, 4320, {80000, 80000, 80000}},
      {0xFFFFFFFF, 2, {80000, 80000, 80000}},  // pixel count saturates instead of wrapping
  };
  for (const auto& c : cases) {
    for (std::uint8_t preset = 0; preset < 3; ++preset) {
      EXPECT_EQ(target_bitrate_kbps(preset, c.w, c.h), c.kbps[preset])
          << c.w << "x" << c.h << " preset " << int(preset);
    }
  }
  EXPECT_EQ(target_bitrate_kbps(9, 1920, 1080), 12442u);  // unknown presets act as Balanced
}

TEST(VideoEncoder, RefusesUnusableSizes) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {15, 16}, {16, 15}, {14, 14}, {17, 16}, {16, 17}, {0, 0}, {1921, 1080}};
  for (auto [w, h] : sizes) {
    auto encoder = VideoEncoder::create(w, h, 5000000, 1);
    ASSERT_FALSE(encoder) << w << "x" << h;
    EXPECT_EQ(encoder.error().display(), "unsupported size");
  }
}

TEST(VideoEncoder, SoftwareFallbackIdentity) {
  auto encoder = VideoEncoder::create(1920, 1080, target_bitrate_kbps(1, 1920, 1080) * 1000, 1);
  ASSERT_TRUE(encoder) << encoder.error().display();
  EXPECT_EQ(encoder->label(), "OpenH264");
  EXPECT_EQ(encoder->kind(), 0x0101);
  EXPECT_EQ(encoder->codec(), kCodecH264);
  EXPECT_EQ(encoder->width(), 1920u);
  EXPECT_EQ(encoder->height(), 1080u);
}

// Landscape beyond 3840 x 2160 fails on every call (the library is asked again each
// time); the same pixel budget in portrait is fine.
TEST(VideoEncoder, MaximumResolution) {
  {
    const std::uint32_t w = 5120, h = 1440;
    std::vector<std::uint8_t> frame(std::size_t{w} * h * 4);
    auto encoder = VideoEncoder::create(w, h, 20000000, 1);
    ASSERT_TRUE(encoder);
    for (int i = 0; i < 2; ++i) {
      auto out = encoder->encode(frame, w * 4, false);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message,
                "encode: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    }
  }
  const std::uint32_t w = 2160, h = 3840;
  std::vector<std::uint8_t> frame(std::size_t{w} * h * 4, 128);
  auto encoder = VideoEncoder::create(w, h, 20000000, 1);
  ASSERT_TRUE(encoder);
  auto out = encoder->encode(frame, w * 4, false);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->empty());
}

TEST(VideoEncoder, ConversionErrorsPassThroughAndEncoderRecovers) {
  SyntheticDesktop desk(64, 48, Content::Static);
  std::vector<std::uint8_t> frame(desk.frame_bytes());
  desk.render(0, frame);
  auto encoder = VideoEncoder::create(64, 48, 1000000, 1);
  ASSERT_TRUE(encoder);
  auto bad = encoder->encode(frame, 64 * 4 - 1, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "buffer too small");
  bad = encoder->encode(std::span(frame).first(frame.size() - 1), 64 * 4, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "buffer too small");
  auto good = encoder->encode(frame, 64 * 4, false);
  ASSERT_TRUE(good);
  EXPECT_FALSE(good->empty());
}

// A wider stride whose padding differs must not change the picture: only the first
// `width` pixels of each row are read (the host drops an odd capture's last column).
TEST(VideoEncoder, ReadsOnlyWidthPixelsPerRow) {
  const std::uint32_t w = 64, h = 48;
  SyntheticDesktop desk(w, h, Content::Static);
  std::vector<std::uint8_t> tight(desk.frame_bytes());
  desk.render(0, tight);
  const std::size_t stride = (w + 1) * 4;
  std::vector<std::uint8_t> padded(stride * h, 0xFF);
  for (std::uint32_t i = 0; i < h; ++i) {
    std::copy_n(tight.begin() + i * w * 4, w * 4, padded.begin() + i * stride);
  }
  auto a = VideoEncoder::create(w, h, 1000000, 1);
  auto b = VideoEncoder::create(w, h, 1000000, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->encode(tight, w * 4, false), *b->encode(padded, stride, false));
}

TEST(VideoEncoder, ForcedKeyFrameCarriesParameterSets) {
  const std::uint32_t w = 320, h = 240;
  SyntheticDesktop desk(w, h, Content::Typing);
  std::vector<std::uint8_t> frame(desk.frame_bytes());
  auto encoder = VideoEncoder::create(w, h, 2000000, 1);
  ASSERT_TRUE(encoder);
  for (std::uint64_t i = 0; i < 6; ++i) {
    desk.render(i, frame);
    const bool force = i == 4;
    auto out = encoder->encode(frame, desk.stride(), force);
    ASSERT_TRUE(out) << out.error().message;
    const std::vector<int> types = nal_types(*out);
    if (i == 0 || force) {
      EXPECT_TRUE(contains(types, 7) && contains(types, 8) && contains(types, 5)) << "frame " << i;
      ASSERT_GE(out->size(), 4u);
      EXPECT_EQ((*out)[0] | (*out)[1] | (*out)[2], 0) << "starts with a start code";
    } else {
      EXPECT_FALSE(contains(types, 5) || contains(types, 7)) << "frame " << i;
    }
  }
}

// Desktop-like sequences through encoder and decoder at every preset, judged on the
// worst frame, the mean and how many of 16 frames rate control let through. The floors
// sit about 1 dB (and one frame) under what this build measured at 1280 x 720 (worst /
// mean dB, frames: window 37.3/41.1/15, 37.3/39.7/12, 36.0/38.1/11; typing 37.4/41.3/15,
// 37.4/40.5/12, 36.2/39.3/11; scroll 25.1/27.8/8, 22.4/29.7/4, 26.0/29.6/3), so a real
// loss of quality or a rate control that starves fails while codec noise does not.
// Scrolling dense text is the hardest desktop case for this encoder at these bitrates.
TEST(VideoRoundTrip, DesktopSequencesAtEveryPreset) {
  const std::uint32_t w = 1280, h = 720;
  struct Case {
    Content content;
    std::uint8_t preset;
    double worst_floor, mean_floor;
    int min_frames;
  };
  const Case cases[] = {
      {Content::Window, kPresetText, 36.0, 40.0, 14},
      {Content::Window, kPresetBalanced, 36.0, 38.7, 11},
      {Content::Window, kPresetMotion, 35.0, 37.1, 10},
      {Content::Typing, kPresetText, 36.0, 40.3, 14},
      {Content::Typing, kPresetBalanced, 36.0, 39.5, 11},
      {Content::Typing, kPresetMotion, 35.0, 38.3, 10},
      {Content::Scroll, kPresetText, 24.0, 26.8, 7},
      {Content::Scroll, kPresetBalanced, 21.3, 28.6, 3},
      {Content::Scroll, kPresetMotion, 25.0, 28.6, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(testing::content_name(c.content)) + " preset " +
                 std::to_string(c.preset));
    SyntheticDesktop desk(w, h, c.content);
    auto encoder = VideoEncoder::create(w, h, target_bitrate_kbps(c.preset, w, h) * 1000, c.preset);
    auto decoder = VideoDecoder::create();
    ASSERT_TRUE(encoder && decoder);
    std::vector<std::uint8_t> frame(desk.frame_bytes());
    double worst = 99.0;
    double total = 0;
    int decoded = 0;
    // Frames are offered no faster than 60 per second, as the host does: rate control
    // works on real timestamps, and a slower machine only gives each frame more bits.
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < 16; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(16667));
      desk.render(i, frame);
      auto au = encoder->encode(frame, desk.stride(), false);
      ASSERT_TRUE(au) << au.error().message;
      if (au->empty()) {
        continue;  // skipped by rate control
      }
      auto picture = decoder->decode(kCodecH264, w, h, *au);
      ASSERT_TRUE(picture) << picture.error().message;
      ASSERT_TRUE(picture->has_value()) << "frame " << i;
      ASSERT_EQ((*picture)->rgba.size(), std::size_t{w} * h * 4);
      const auto ideal = ideal_picture(frame, w, h);
      ASSERT_TRUE(ideal) << ideal.error().message;
      const double db = psnr((*picture)->rgba, *ideal);
      worst = std::min(worst, db);
      total += db;
      ++decoded;
    }
    ASSERT_GE(decoded, c.min_frames);
    EXPECT_GE(worst, c.worst_floor);
    EXPECT_GE(total / decoded, c.mean_floor);
    RecordProperty(std::string(testing::content_name(c.content)) + "_" + std::to_string(c.preset),
                   std::to_string(worst) + " mean " + std::to_string(total / decoded) + " n " +
                       std::to_string(decoded));
  }
}

// Full-screen video-like motion offered at 60 frames per second must stay near the
// preset's target: rate control works on real timestamps and skips frames rather than
// overshoot. Without a frame-rate ceiling the library budgets per frame and this
// content comes out several times over the target.
// An encoder told which rows changed converts only those, and the picture still
// follows every change: stripes with odd edges, one row, none, and a told band wider
// than the change. A hint that went unused or landed on the wrong rows would leave an
// old stripe on screen.
TEST(VideoEncoder, ChangedRowsKeepThePictureTrue) {
  const std::uint32_t w = 320, h = 240;
  const std::size_t stride = w * 4;
  SyntheticDesktop desk(w, h, testing::Content::Window);
  auto encoder = VideoEncoder::create(w, h, 4'000'000, 1);
  auto decoder = VideoDecoder::create();
  ASSERT_TRUE(encoder && decoder);
  std::vector<std::uint8_t> frame(desk.frame_bytes());
  desk.render(0, frame);
  struct Step {
    RowBand changed;
    RowBand told;
  };
  const std::vector<Step> steps = {
      {{0, 240}, {0, 240}},     {{31, 77}, {31, 77}}, {{120, 121}, {120, 121}}, {{0, 0}, {0, 0}},
      {{200, 240}, {150, 400}}, {{1, 9}, {1, 9}},     {{77, 200}, {77, 200}}};
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_until(start + i * std::chrono::microseconds(16667));
    const auto value = static_cast<std::uint8_t>(40 + 30 * i);
    for (std::uint32_t y = steps[i].changed.first; y < steps[i].changed.end; ++y) {
      for (std::size_t x = 0; x < stride; x += 4) {
        frame[y * stride + x] = value;
        frame[y * stride + x + 1] = static_cast<std::uint8_t>(255 - value);
        frame[y * stride + x + 2] = static_cast<std::uint8_t>(value / 2);
      }
    }
    const auto told = i == 0 ? std::nullopt : std::optional<RowBand>(steps[i].told);
    auto au = encoder->encode(frame, stride, i == 0, told);
    ASSERT_TRUE(au) << au.error().message;
    ASSERT_FALSE(au->empty());
    auto picture = decoder->decode(kCodecH264, w, h, *au);
    ASSERT_TRUE(picture && picture->has_value());
    const auto ideal = ideal_picture(frame, w, h);
    ASSERT_TRUE(ideal);
    EXPECT_GE(psnr((*picture)->rgba, *ideal), 30.0);
    // The changed rows on their own: one stale row among 240 hides in the whole.
    const RowBand band = steps[i].changed;
    if (band.end > band.first) {
      const std::size_t from = std::size_t{band.first} * w * 4;
      const std::size_t length = std::size_t{band.end - band.first} * w * 4;
      EXPECT_GE(psnr(std::span((*picture)->rgba).subspan(from, length),
                     std::span(*ideal).subspan(from, length)),
                30.0);
    }
  }
}

TEST(VideoEncoder, TargetBitrateIsACapOnVideoLikeContent) {
  const std::uint32_t w = 1280, h = 720;
  const std::uint32_t target = target_bitrate_kbps(kPresetBalanced, w, h) * 1000;
  SyntheticDesktop desk(w, h, Content::Noise);
  auto encoder = VideoEncoder::create(w, h, target, kPresetBalanced);
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> frame(desk.frame_bytes());
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < 90; ++i) {
    std::this_thread::sleep_until(start + i * std::chrono::microseconds(16667));
    desk.render(i, frame);
    auto au = encoder->encode(frame, desk.stride(), false);
    ASSERT_TRUE(au) << au.error().message;
    bytes += au->size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double achieved = bytes * 8.0 / seconds;
  RecordProperty("achieved_bps", std::to_string(achieved));
  // Generous: the first key frame alone is a large share of 1.5 s at this rate.
  EXPECT_LE(achieved, 2.0 * target) << "achieved " << achieved << " bit/s";
}

// The host follows the link by changing the encoder's rate as it runs: no key
// frame may come of it, and the stream's size must follow the new rate.
TEST(VideoEncoder, BitrateChangesInPlaceWithoutAKeyFrame) {
  const std::uint32_t w = 1280, h = 720;
  SyntheticDesktop desk(w, h, Content::Scroll);
  auto encoder = VideoEncoder::create(w, h, 6'000'000, kPresetBalanced);
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> frame(desk.frame_bytes());
  // Bytes of each second's half (frames 30..59 and 90..119, after rate control settled).
  std::size_t high = 0, low = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < 120; ++i) {
    if (i == 60) {
      ASSERT_TRUE(encoder->set_bitrate(1'000'000));
      EXPECT_EQ(encoder->bitrate(), 1'000'000u);
    }
    std::this_thread::sleep_until(start + i * std::chrono::microseconds(16667));
    desk.render(i, frame);
    auto au = encoder->encode(frame, desk.stride(), false);
    ASSERT_TRUE(au) << au.error().message;
    if (i > 0 && !au->empty()) {
      EXPECT_FALSE(is_key_frame(kCodecH264, *au)) << "frame " << i;
    }
    if (i >= 30 && i < 60) {
      high += au->size();
    } else if (i >= 90) {
      low += au->size();
    }
  }
  RecordProperty("high_bytes", std::to_string(high));
  RecordProperty("low_bytes", std::to_string(low));
  EXPECT_LT(low * 3, high) << "at a sixth of the rate: " << low << " vs " << high << " bytes";
}

struct KeyFrames {
  std::vector<std::uint8_t> first, second;
};

KeyFrames two_key_frames(std::uint32_t w, std::uint32_t h) {
  SyntheticDesktop desk(w, h, Content::Window);
  std::vector<std::uint8_t> frame(desk.frame_bytes());
  auto encoder = VideoEncoder::create(w, h, 2000000, 1);
  KeyFrames k;
  desk.render(0, frame);
  k.first = encoder->encode(frame, desk.stride(), true).value();
  desk.render(5, frame);
  k.second = encoder->encode(frame, desk.stride(), true).value();
  return k;
}

TEST(VideoDecoder, SoftwareDispatch) {
  const KeyFrames k = two_key_frames(176, 144);
  // As on a machine without the native codec library: HEVC has no decoder.
  auto decoder = VideoDecoder::create(HardwareDecoderOpener{});
  ASSERT_TRUE(decoder);

  // Codec 0 is H.264; the header's size is ignored in favour of the stream's.
  auto a = decoder->decode(0, 1920, 1080, k.first);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->width, 176u);
  EXPECT_EQ((*a)->height, 144u);
  EXPECT_EQ((*a)->rgba.size(), 176u * 144 * 4);

  auto unknown = decoder->decode(4, 176, 144, k.second);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "невідомий кодек 4");
  // An unknown codec is named as such whatever size its header claims.
  unknown = decoder->decode(200, 65535, 65535, k.second);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "невідомий кодек 200");
  auto hevc = decoder->decode(2, 176, 144, k.second);
  ASSERT_FALSE(hevc);
  EXPECT_EQ(hevc.error().message, "немає декодера кодека 2 (HEVC/AV1 Media Foundation)");

  auto b = decoder->decode(1, 176, 144, k.second);
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ((*b)->width, 176u);
}

// A viewer decodes into a few reused pictures, each converted only where its planes
// changed since it was last filled; every picture must still equal a fresh decode.
TEST(VideoDecoder, PicturesDecodedIntoReusedBuffersEqualFreshOnes) {
  for (const Content content : {Content::Typing, Content::Window, Content::Scroll}) {
    const std::uint32_t w = 320, h = 240;
    SyntheticDesktop desk(w, h, content);
    std::vector<std::uint8_t> frame(desk.frame_bytes());
    auto encoder = VideoEncoder::create(w, h, 2000000, 1);
    auto reusing = VideoDecoder::create();
    auto fresh = VideoDecoder::create();
    ASSERT_TRUE(encoder && reusing && fresh);
    DecodedFrame pool[3];
    for (std::uint64_t i = 0; i < 24; ++i) {
      desk.render(i, frame);
      auto packet = encoder->encode(frame, desk.stride(), i == 12);
      ASSERT_TRUE(packet) << packet.error().message;
      if (packet->empty()) continue;  // rate control skipped it
      DecodedFrame& into = pool[i % 3];
      auto a = reusing->decode_into(1, w, h, *packet, into);
      auto b = fresh->decode(1, w, h, *packet);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(*a, b->has_value());
      if (*a) {
        ASSERT_EQ(into.rgba, (*b)->rgba) << "frame " << i;
      }
    }
  }
}

TEST(VideoDecoder, GarbageIsAnErrorNotACrash) {
  auto decoder = VideoDecoder::create();
  ASSERT_TRUE(decoder);
  const std::vector<std::uint8_t> junk = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
  auto out = decoder->decode(1, 16, 16, junk);
  if (!out) {
    EXPECT_EQ(out.error().message.rfind("decode: ", 0), 0u) << out.error().message;
  } else {
    EXPECT_FALSE(out->has_value());
  }
  const KeyFrames k = two_key_frames(64, 64);
  auto good = decoder->decode(1, 64, 64, k.first);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_TRUE(good->has_value());
}

// --- Hardware selection and dispatch, over fake back-ends -------------------------

struct FakeWorld {
  int encoders_alive = 0;
  std::vector<std::string> opened;  // "name:ceiling"
  std::vector<HardwareEncoderRequest> requests;
  std::map<std::uint8_t, bool> decodable;
  int decoder_opens = 0;
};

class FakeEncoder : public HardwareEncoder {
 public:
  FakeEncoder(FakeWorld& world, std::string label, int codec, int chroma)
      : world_(world), label_(std::move(label)), codec_(codec), chroma_(chroma) {
    ++world_.encoders_alive;
  }
  ~FakeEncoder() override { --world_.encoders_alive; }
  std::string label() const override { return label_; }
  int codec() const override { return codec_; }
  int chroma() const override { return chroma_; }
  int encode(std::span<const std::uint8_t>, std::size_t, bool force, std::span<std::uint8_t> out,
             int& length) override {
    capacity = out.size();
    if (force) {
      return -5;
    }
    out[0] = 0xAB;
    length = next_length;
    return 0;
  }
  int next_length = 1;
  std::size_t capacity = 0;

 private:
  FakeWorld& world_;
  std::string label_;
  int codec_, chroma_;
};

// A back-end that opens `codec` whenever the ceiling allows it, else H.264 if
// `h264_too`, else nothing.
HardwareEncoderBackend fake_backend(FakeWorld& world, std::string_view name,
                                    std::string_view fallback, std::string label, int codec,
                                    bool h264_too, int chroma = 1) {
  return {name, fallback,
          [&world, name, label, codec, h264_too,
           chroma](const HardwareEncoderRequest& r) -> std::unique_ptr<HardwareEncoder> {
            world.requests.push_back(r);
            int opened = 0;
            if (codec <= r.codec_ceiling || codec > 3 || codec < 1) {
              opened = codec;
            } else if (h264_too) {
              opened = 1;
            } else {
              return nullptr;
            }
            world.opened.push_back(std::string(name) + ":" + std::to_string(r.codec_ceiling));
            return std::make_unique<FakeEncoder>(world, label, opened, chroma);
          }};
}

HardwareDecoderOpener fake_decoders(FakeWorld& world) {
  return [&world](std::uint8_t codec, std::uint32_t,
                  std::uint32_t) -> std::unique_ptr<HardwareDecoder> {
    ++world.decoder_opens;
    if (!world.decodable[codec]) {
      return nullptr;
    }
    struct Probe : HardwareDecoder {
      int decode(std::span<const std::uint8_t>, std::span<std::uint8_t>, std::uint32_t&,
                 std::uint32_t&) override {
        return 0;
      }
    };
    return std::make_unique<Probe>();
  };
}

TEST(EncoderSelection, WalksCeilingsAndBackEnds) {
  struct Case {
    const char* name;
    int nv_codec;  // 0: NVENC absent
    bool nv_h264;
    int mf_codec;  // 0: Media Foundation absent
    std::string mf_label;
    bool hevc_decoder, av1_decoder;
    std::string label;
    std::uint16_t kind;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"NVENC HEVC without an HEVC decoder falls to NVENC H.264",
       2,
       true,
       0,
       "",
       false,
       false,
       "NVENC",
       0x0101,
       {"nvenc:3", "nvenc:2", "nvenc:1"}},
      {"NVENC HEVC with a decoder", 2, true, 0, "", true, false, "NVENC", 0x0102, {"nvenc:3"}},
      {"Media Foundation AV1 with its own label",
       0,
       false,
       3,
       "QSV AV1",
       false,
       true,
       "QSV AV1",
       0x0103,
       {"mfenc:3"}},
      {"Media Foundation without a label",
       0,
       false,
       1,
       "",
       false,
       false,
       "GPU",
       0x0101,
       {"mfenc:3"}},
      {"out-of-range codec reports are clamped",
       9,
       false,
       0,
       "",
       false,
       true,
       "NVENC",
       0x0103,
       {"nvenc:3"}},
      {"codec 0 reads as H.264", -1 + 1, false, 0, "", false, false, "OpenH264", 0x0101, {}},
      {"HEVC only, no decoder: software",
       0,
       false,
       2,
       "",
       false,
       false,
       "OpenH264",
       0x0101,
       {"mfenc:3", "mfenc:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.decodable[2] = c.hevc_decoder;
    world.decodable[3] = c.av1_decoder;
    std::vector<HardwareEncoderBackend> backends;
    if (c.nv_codec != 0) {
      backends.push_back(fake_backend(world, "nvenc", "NVENC", "", c.nv_codec, c.nv_h264));
    }
    if (c.mf_codec != 0) {
      backends.push_back(fake_backend(world, "mfenc", "GPU", c.mf_label, c.mf_codec, false));
    }
    auto encoder = VideoEncoder::create(1920, 1080, 8000000, 1, backends, fake_decoders(world));
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->label(), c.label);
    EXPECT_EQ(encoder->kind(), c.kind);
    EXPECT_EQ(world.opened, c.opened);
    // Rejected sessions are closed; only the chosen one lives.
    EXPECT_EQ(world.encoders_alive, c.label == "OpenH264" ? 0 : 1);
  }
}

TEST(EncoderSelection, RequestCarriesBitrateFloorAndChroma) {
  FakeWorld world;
  const std::vector<HardwareEncoderBackend> backends = {
      fake_backend(world, "nvenc", "NVENC", "", 1, false, 3)};
  auto text = VideoEncoder::create(64, 64, 100000, kPresetText, backends, fake_decoders(world));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind(), 0x0301);
  auto motion = VideoEncoder::create(64, 64, 900000, kPresetMotion, backends, fake_decoders(world));
  ASSERT_TRUE(motion);
  ASSERT_EQ(world.requests.size(), 2u);
  EXPECT_EQ(world.requests[0].bitrate, 500000u);
  EXPECT_TRUE(world.requests[0].allow444);
  EXPECT_EQ(world.requests[0].codec_ceiling, kCodecAv1);
  EXPECT_EQ(world.requests[1].bitrate, 900000u);
  EXPECT_FALSE(world.requests[1].allow444);
  EXPECT_EQ(world.requests[1].preset, kPresetMotion);
}

TEST(EncoderSelection, HardwareEncodeResults) {
  FakeWorld world;
  const std::vector<HardwareEncoderBackend> backends = {
      fake_backend(world, "nvenc", "NVENC", "", 1, false)};
  auto encoder = VideoEncoder::create(64, 64, 1000000, 1, backends, fake_decoders(world));
  ASSERT_TRUE(encoder);
  const std::vector<std::uint8_t> frame(64 * 64 * 4);
  auto failed = encoder->encode(frame, 256, true);  // the fake fails forced frames with -5
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "nvenc encode -5");
  auto one = encoder->encode(frame, 256, false);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::uint8_t>{0xAB});
}

TEST(HardwareDecoding, RebuildsOnSizeChangeAndToleratesNoOutput) {
  struct Counting : HardwareDecoder {
    explicit Counting(int& result) : result_(result) {}
    int decode(std::span<const std::uint8_t>, std::span<std::uint8_t> out, std::uint32_t& w,
               std::uint32_t& h) override {
      if (result_ > 0) {
        out[0] = 7;
        w = 32;
        h = 16;
      }
      return result_;
    }
    int& result_;
  };
  int opens = 0;
  int result = 1;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  auto decoder = VideoDecoder::create([&](std::uint8_t codec, std::uint32_t w,
                                          std::uint32_t h) -> std::unique_ptr<HardwareDecoder> {
    EXPECT_EQ(codec, 2);
    ++opens;
    sizes.emplace_back(w, h);
    return std::make_unique<Counting>(result);
  });
  ASSERT_TRUE(decoder);
  const std::vector<std::uint8_t> au = {1, 2, 3};
  auto a = decoder->decode(2, 32, 16, au);
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ((*a)->rgba.size(), 32u * 16 * 4);
  EXPECT_EQ((*a)->rgba[0], 7);
  ASSERT_TRUE(decoder->decode(2, 32, 16, au));
  EXPECT_EQ(opens, 1);
  ASSERT_TRUE(decoder->decode(2, 64, 32, au));
  ASSERT_TRUE(decoder->decode(2, 32, 16, au));
  EXPECT_EQ(opens, 3);
  auto huge = decoder->decode(2, 65535, 65535, au);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "decode: picture 65535x65535 too large");
  ASSERT_TRUE(decoder->decode(2, 32, 16, au));
  EXPECT_EQ(opens, 3);  // refused before any rebuild
  result = 0;           // accepted without output: no frame, same decoder
  auto none = decoder->decode(2, 32, 16, au);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(opens, 3);
}

}  // namespace
}  // namespace vx::codec
