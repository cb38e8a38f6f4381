/*
 * Checks is_key_frame on hand-built H.264, HEVC and AV1 bitstreams, including unknown codec
 * numbers, empty input and a truncated AV1 size. It then checks two consecutive frames from the
 * software VideoEncoder.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vx/codec/key_frame.hpp"
#include "vx/codec/video_encoder.hpp"

namespace vx::codec {
namespace {

TEST(KeyFrame, ReadsTheBitstreamOfEachCodec) {
  struct Case {
    const char* what;
    std::uint8_t codec;
    std::vector<std::uint8_t> data;
    bool key;
  };
  // The NAL header after a start code carries the type: 0x65 & 0x1F is 5 for H.264, and (0x26 >>
  // 1) & 0x3F is 19 for HEVC, the values the case names give.
  const Case cases[] = {
      {"H.264 SPS, PPS, IDR",
       1,
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88},
       true},
      {"H.264 non-IDR slice", 1, {0, 0, 0, 1, 0x41, 0x9A, 0x00}, false},
      {"codec 0 is read as H.264", 0, {0, 0, 1, 0x65, 0x88}, true},
      {"HEVC IDR_W_RADL (19)", 2, {0, 0, 0, 1, 0x26, 0x01, 0xAF}, true},
      {"HEVC CRA (21)", 2, {0, 0, 1, 0x2A, 0x01}, true},
      {"HEVC TRAIL_R (1)", 2, {0, 0, 0, 1, 0x02, 0x01, 0xD0}, false},
      {"AV1 temporal delimiter then sequence header",
       3,
       {0x12, 0x00, 0x0A, 0x02, 0xAB, 0xCD},
       true},
      {"AV1 temporal delimiter then frame", 3, {0x12, 0x00, 0x32, 0x02, 0x10, 0x20}, false},
      {"AV1 size running past the end", 3, {0x12, 0x7F, 0x0A}, false},
      {"unknown codec", 4, {0, 0, 1, 0x65}, false},
      {"empty", 1, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_key_frame(c.codec, c.data), c.key) << c.what;
  }
}

TEST(KeyFrame, TellsTheSoftwareEncodersForcedFrameFromTheNext) {
  auto encoder = VideoEncoder::create(64, 48, 1'000'000, kPresetBalanced);
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> bgra(64 * 48 * 4, 90);
  auto first = encoder->encode(bgra, 64 * 4, true);
  // One changed byte keeps the second frame from matching the first.
  bgra[100] = 200;
  auto second = encoder->encode(bgra, 64 * 4, false);
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(first->empty());
  EXPECT_TRUE(is_key_frame(encoder->codec(), *first));
  // Rate control may skip the second frame and return nothing, so only a non-empty result is
  // checked.
  if (!second->empty()) {
    EXPECT_FALSE(is_key_frame(encoder->codec(), *second));
  }
}

}  // namespace
}  // namespace vx::codec
