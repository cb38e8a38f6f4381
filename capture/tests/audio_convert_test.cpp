/*
 * Pins how convert_audio maps channels and rates through a table of small inputs with exact
 * outputs, checks that a 44.1 to 48 kHz ramp stays linear, and fixes the scaling of
 * samples_from_float and samples_to_float. Each table case is compared as a whole vector, so one
 * wrong sample anywhere fails it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vx/capture/audio.hpp"

namespace vx::capture {
namespace {

using Samples = std::vector<std::int16_t>;

TEST(ConvertAudio, ShapesAndValues) {
  // cin and rin describe the input, cout and rout the requested output, and out is the exact
  // interleaved result.
  struct Case {
    const char* name;
    Samples in;
    std::uint16_t cin;
    std::uint32_t rin;
    std::uint16_t cout;
    std::uint32_t rout;
    Samples out;
  };
  // Worked numbers for the interpolation cases: {0, 3, -3} doubled gives 0, then 1.5 rounded to 2,
  // then 3, then 0 halfway to -3, then -3 twice; in the extremes case the midpoint of 32767 and
  // -32768 is -0.5, which rounds to -1.
  const Case cases[] = {
      {"same format is returned as it is", {1, -2, 3, -4}, 2, 48000, 2, 48000, {1, -2, 3, -4}},
      {"mono to stereo duplicates each sample",
       {5, -7, 9},
       1,
       48000,
       2,
       48000,
       {5, 5, -7, -7, 9, 9}},
      {"more channels keep the first ones",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       6,
       48000,
       2,
       48000,
       {1, 2, 7, 8}},
      {"stereo to 5.1 repeats the right channel",
       {10, 20},
       2,
       48000,
       6,
       48000,
       {10, 20, 20, 20, 20, 20}},
      {"one frame down to 8 kHz is still one frame", {100, 200}, 2, 48000, 2, 8000, {100, 200}},
      {"fewer samples than one frame give nothing", {1}, 2, 48000, 2, 44100, {}},
      {"a trailing partial frame is ignored", {1, 2, 3}, 2, 48000, 2, 48000, {1, 2, 3}},
      {"a trailing partial frame is ignored when converting", {4, 8, 3}, 2, 48000, 1, 48000, {4}},
      // Upsampling by two: every second output sample lies halfway, rounded half
      // away from zero; the last one holds the final input sample.
      {"linear interpolation rounds half away from zero",
       {0, 3, -3},
       1,
       24000,
       1,
       48000,
       {0, 2, 3, 0, -3, -3}},
      {"downsampling picks every other frame", {0, 10, 20, 30}, 1, 48000, 1, 24000, {0, 20}},
      {"zero channels and rates count as one", {7, 9}, 0, 0, 2, 0, {7, 7, 9, 9}},
      {"extremes stay in range", {32767, -32768}, 1, 24000, 1, 48000, {32767, -1, -32768, -32768}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_audio(c.in, c.cin, c.rin, c.cout, c.rout), c.out) << c.name;
  }
}

TEST(ConvertAudio, From44100To48000KeepsTheSignal) {
  // 10 ms of a 44.1 kHz stereo ramp: 441 frames become 480, and the ramp still
  // rises evenly from the first input sample towards the last one.
  Samples in;
  // Left rises by 10 per frame and right is its negative, so one check covers both channels.
  for (int i = 0; i < 441; ++i) {
    in.push_back(static_cast<std::int16_t>(i * 10));
    in.push_back(static_cast<std::int16_t>(-i * 10));
  }
  const auto out = convert_audio(in, 2, 44100, 2, 48000);
  ASSERT_EQ(out.size(), 960u);
  EXPECT_EQ(out[0], 0);
  for (std::size_t k = 1; k < 480; ++k) {
    // The last frames hold the final input sample rather than run past it.
    const double expected = std::min(static_cast<double>(k) * 44100.0 / 48000.0, 440.0) * 10.0;
    EXPECT_NEAR(out[2 * k], expected, 0.5) << k;
    // The right channel must mirror the left exactly, which shows both channels were interpolated
    // at the same positions.
    EXPECT_EQ(out[2 * k + 1], -out[2 * k]) << k;
  }
}

TEST(FloatSamples, ScaleClampAndTruncate) {
  // The expected values show scaling by 32767, truncation towards zero and clamping: 0.5 gives
  // 16383.5 and becomes 16383, 1e-5 becomes 0, and -1.5 clamps to -32768 while -1.0 stays at
  // -32767.
  const std::vector<float> in = {1.0F, -1.0F, 1.5F,  -1.5F, 0.99999F, -0.99999F,
                                 0.0F, 0.5F,  -0.5F, 1e-5F, 100.0F,   -100.0F};
  const Samples expected = {32767, -32767, 32767,  -32768, 32766, -32766,
                            0,     16383,  -16383, 0,      32767, -32768};
  EXPECT_EQ(samples_from_float(in), expected);
}

TEST(FloatSamples, OutputScaleKeepsTheFullRangeBelowOne) {
  // The reverse direction divides by 32768, so -32768 maps to exactly -1 and 32767 lands just
  // below 1.
  const Samples in = {-32768, 0, 16384, 32767};
  const std::vector<float> expected = {-1.0F, 0.0F, 0.5F, 32767.0F / 32768.0F};
  EXPECT_EQ(samples_to_float(in), expected);
}

}  // namespace
}  // namespace vx::capture
