/*
 * Tests of the Opus wrapper: AudioEncoder and AudioDecoder creation against accepted and refused
 * rate/channel pairs, encode and decode round trips whose output length follows the packet's frame
 * length, and the exact error text for refused input. That text is either the wrapper's own
 * message or one prefixed by the library's stage name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "vx/codec/audio.hpp"

namespace vx::codec {
namespace {

// Builds interleaved 16-bit PCM: a 440 Hz sine at amplitude 8000, sampled at 48 kHz, with channel
// c shifted by c radians so the channels differ. Sample i of channel c sits at index i * channels
// + c.
std::vector<std::int16_t> tone(std::size_t frames_per_channel, int channels) {
  std::vector<std::int16_t> pcm(frames_per_channel * channels);
  for (std::size_t i = 0; i < frames_per_channel; ++i) {
    for (int c = 0; c < channels; ++c) {
      pcm[i * channels + c] = static_cast<std::int16_t>(
          8000 * std::sin(2 * std::numbers::pi * 440.0 * (i + 0.0) / 48000 + c));
    }
  }
  return pcm;
}

TEST(Opus, RejectsUnsupportedFormats) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {48000, 2, nullptr},
      {8000, 1, nullptr},
      {12000, 2, nullptr},
      {16000, 1, nullptr},
      {24000, 2, nullptr},
      {44100, 2, "opus sample rate 44100 unsupported"},
      {0, 2, "opus sample rate 0 unsupported"},
      {48000, 6, "opus channels 6"},
      {48000, 0, "opus channels 0"},
      {44100, 6, "opus sample rate 44100 unsupported"},  // the rate is checked first
  };
  // Each refused case must fail in both the encoder and the decoder with the same message.
  for (const auto& c : cases) {
    auto enc = AudioEncoder::create(c.rate, c.channels);
    auto dec = AudioDecoder::create(c.rate, c.channels);
    if (c.error == nullptr) {
      EXPECT_TRUE(enc && dec) << c.rate << "/" << c.channels;
    } else {
      ASSERT_FALSE(enc);
      ASSERT_FALSE(dec);
      EXPECT_EQ(enc.error().message, c.error);
      EXPECT_EQ(dec.error().message, c.error);
    }
  }
}

TEST(Opus, TenMillisecondFramesRoundTrip) {
  auto enc = AudioEncoder::create(48000, 2);
  auto dec = AudioDecoder::create(48000, 2);
  ASSERT_TRUE(enc && dec);
  const auto pcm = tone(480, 2);
  // 480 frames of two channels make 960 samples, which is 10 ms at 48 kHz and the size
  // kAudioFrameSamples names.
  ASSERT_EQ(pcm.size(), kAudioFrameSamples);
  for (int i = 0; i < 5; ++i) {
    auto packet = enc->encode(pcm);
    ASSERT_TRUE(packet) << packet.error().message;
    EXPECT_FALSE(packet->empty());
    EXPECT_LE(packet->size(), 4000u);
    auto out = dec->decode(*packet);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->size(), 960u);
  }
  // 959 samples is not a whole number of stereo frames, and it is refused with the wrapper's own
  // message rather than the library's.
  auto odd = enc->encode(std::span(pcm).first(959));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "pcm length");
}

TEST(Opus, FrameLengthFollowsThePacket) {
  auto enc = AudioEncoder::create(48000, 2);
  auto dec = AudioDecoder::create(48000, 2);
  ASSERT_TRUE(enc && dec);
  // 960 frames per channel is 20 ms at 48 kHz, so the decoder must return 2 × 960 = 1920 samples.
  auto twenty = enc->encode(tone(960, 2));
  ASSERT_TRUE(twenty) << twenty.error().message;
  auto out = dec->decode(*twenty);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1920u);

  // A frame length Opus cannot carry is the library's refusal, reported as such.
  auto bad = enc->encode(tone(500, 2));
  ASSERT_FALSE(bad);
  // rfind with position 0 can only match at the start, so this checks a prefix.
  EXPECT_EQ(bad.error().message.rfind("opus encode: ", 0), 0u) << bad.error().message;
}

TEST(Opus, DecoderRefusals) {
  auto dec = AudioDecoder::create(48000, 2);
  ASSERT_TRUE(dec);
  auto empty = dec->decode({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty opus packet");
  // TOC code 3 with a frame count of 0 is malformed.
  const std::vector<std::uint8_t> broken = {0xFF, 0x00};
  auto out = dec->decode(broken);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message.rfind("opus decode: ", 0), 0u) << out.error().message;
}

}  // namespace
}  // namespace vx::codec
