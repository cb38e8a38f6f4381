// The real HEVC and AV1 decoders of the native codec library, driven through
// VideoDecoder as the viewer drives them, on streams made in the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture_quality.hpp"
#include "stream_maker.hpp"
#include "synthetic_desktop.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/codec/video_encoder.hpp"

namespace vx::native {
namespace {

using codec::VideoDecoder;
using codec::testing::Content;
using codec::testing::ideal_picture;
using codec::testing::psnr;
using testing::make_stream;

const char* codec_name(int codec) { return codec == 2 ? "HEVC" : "AV1"; }

class RealDecoders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!codec::NativeCodecLibrary::installed()) {
      GTEST_FAIL() << "libvx_native.so was not found beside the test program";
    }
  }
};

TEST_F(RealDecoders, OpenRefusesWhatItCannotServe) {
  const auto open = codec::NativeCodecLibrary::installed()->decoder_opener();
  struct Case {
    std::uint8_t codec;
    std::uint32_t w, h;
    bool opens;
  };
  const Case cases[] = {
      {2, 1920, 1080, true},  {3, 1920, 1080, true},      {3, 1, 1, true},
      {1, 1920, 1080, false},  // H.264 stays with the software decoder
      {4, 64, 64, false},     {0, 64, 64, false},         {2, 0, 1080, false},
      {3, 16385, 64, false},  {2, 64, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open(c.codec, c.w, c.h) != nullptr, c.opens)
        << int(c.codec) << " " << c.w << "x" << c.h;
  }
}

// Every access unit of a low-delay stream gives its picture at once, close to the
// source. x265 ultrafast measures 37-44 dB here, SVT-AV1 preset 12 from 42 dB up.
TEST_F(RealDecoders, HevcAndAv1PicturesAreCloseToTheSource) {
  const std::uint32_t w = 640, h = 360;
  for (int codec : {2, 3}) {
    for (Content content : {Content::Window, Content::Typing}) {
      SCOPED_TRACE(std::string(codec_name(codec)) + " " +
                   std::string(codec::testing::content_name(content)));
      auto stream = make_stream(codec, w, h, content, 6);
      ASSERT_TRUE(stream) << "no software encoder for the test stream";
      auto decoder = VideoDecoder::create();
      ASSERT_TRUE(decoder);
      for (std::size_t i = 0; i < stream->units.size(); ++i) {
        auto picture = decoder->decode(static_cast<std::uint8_t>(codec), w, h, stream->units[i]);
        ASSERT_TRUE(picture) << picture.error().message;
        ASSERT_TRUE(picture->has_value()) << "unit " << i << " from " << stream->encoder;
        ASSERT_EQ((*picture)->width, w);
        ASSERT_EQ((*picture)->height, h);
        const auto ideal = ideal_picture(stream->frames[i], w, h);
        ASSERT_TRUE(ideal) << ideal.error().message;
        EXPECT_GE(psnr((*picture)->rgba, *ideal), 32.0)
            << "unit " << i << " from " << stream->encoder;
      }
    }
  }
}

// One viewer decoder follows the host through codec changes and back.
TEST_F(RealDecoders, SwitchesH264HevcAv1AndBack) {
  const std::uint32_t w = 320, h = 240;
  codec::testing::SyntheticDesktop desk(w, h, Content::Window);
  std::vector<std::uint8_t> bgra(desk.frame_bytes());
  desk.render(0, bgra);
  auto h264 = codec::VideoEncoder::create(w, h, 2000000, 1);
  ASSERT_TRUE(h264);
  const auto h264_key = h264->encode(bgra, desk.stride(), true).value();
  auto hevc = make_stream(2, w, h, Content::Window, 1);
  auto av1 = make_stream(3, w, h, Content::Window, 1);
  ASSERT_TRUE(hevc && av1);

  auto decoder = VideoDecoder::create();
  ASSERT_TRUE(decoder);
  const std::vector<std::pair<std::uint8_t, const std::vector<std::uint8_t>*>> sequence = {
      {1, &h264_key}, {2, &hevc->units[0]}, {3, &av1->units[0]},
      {1, &h264_key}, {3, &av1->units[0]},
  };
  for (auto [codec, unit] : sequence) {
    SCOPED_TRACE(int(codec));
    auto picture = decoder->decode(codec, w, h, *unit);
    ASSERT_TRUE(picture) << picture.error().message;
    ASSERT_TRUE(picture->has_value());
    EXPECT_EQ((*picture)->width, w);
    const auto ideal = ideal_picture(bgra, w, h);
    ASSERT_TRUE(ideal) << ideal.error().message;
    EXPECT_GE(psnr((*picture)->rgba, *ideal), 30.0);
  }
}

// The host's capture size changed: the new key frame arrives with the new size in its
// header and decodes at that size.
TEST_F(RealDecoders, FollowsASizeChange) {
  for (int codec : {2, 3}) {
    SCOPED_TRACE(codec_name(codec));
    auto small = make_stream(codec, 320, 240, Content::Window, 2);
    auto large = make_stream(codec, 640, 360, Content::Window, 2);
    ASSERT_TRUE(small && large);
    auto decoder = VideoDecoder::create();
    ASSERT_TRUE(decoder);
    const auto id = static_cast<std::uint8_t>(codec);
    for (const auto* s : {&*small, &*large, &*small}) {
      const std::uint32_t w = s == &*small ? 320 : 640, h = s == &*small ? 240 : 360;
      for (const auto& unit : s->units) {
        auto picture = decoder->decode(id, w, h, unit);
        ASSERT_TRUE(picture && picture->has_value());
        EXPECT_EQ((*picture)->width, w);
        EXPECT_EQ((*picture)->height, h);
      }
    }
  }
}

// What a broken or hostile peer sends: errors or no picture, never a crash, and the
// next good key frame still decodes. A header that claims a smaller picture than the
// stream carries gives no picture rather than an overrun.
TEST_F(RealDecoders, GarbageAndTruncatedUnitsGiveNoPicture) {
  const std::uint32_t w = 320, h = 240;
  for (int codec : {2, 3}) {
    SCOPED_TRACE(codec_name(codec));
    auto stream = make_stream(codec, w, h, Content::Typing, 3);
    ASSERT_TRUE(stream);
    const auto& key = stream->units[0];
    std::vector<std::vector<std::uint8_t>> bad = {
        {0x00},
        {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0xff, 0xff},
        std::vector<std::uint8_t>(key.begin(), key.begin() + key.size() / 2),
        std::vector<std::uint8_t>(key.begin(), key.begin() + 12),
        std::vector<std::uint8_t>(4096, 0xA5),
    };
    std::uint32_t state = 7;
    std::vector<std::uint8_t> flipped = key;
    for (std::size_t i = 0; i < flipped.size(); i += 37) {
      state = state * 1103515245u + 12345u;
      flipped[i] ^= static_cast<std::uint8_t>(state >> 16);
    }
    bad.push_back(flipped);
    const auto id = static_cast<std::uint8_t>(codec);
    auto decoder = VideoDecoder::create();
    ASSERT_TRUE(decoder);
    for (const auto& unit : bad) {
      auto out = decoder->decode(id, w, h, unit);
      if (out && out->has_value()) {
        EXPECT_EQ((*out)->rgba.size(), std::size_t{(*out)->width} * (*out)->height * 4);
      }
    }
    auto undersized = VideoDecoder::create();
    ASSERT_TRUE(undersized);
    auto small = undersized->decode(id, 64, 64, key);
    ASSERT_TRUE(small);
    EXPECT_FALSE(small->has_value());

    auto fresh = VideoDecoder::create();
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->decode(id, w, h, bad[2]));
    auto good = fresh->decode(id, w, h, key);
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_TRUE(good->has_value());
  }
}

}  // namespace
}  // namespace vx::native
