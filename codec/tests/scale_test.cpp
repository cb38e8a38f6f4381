/*
 * Tests PictureShrinker's area filter on four-byte pixels. Synthetic images are painted into rows
 * with padding and then shrunk, and each output channel's mean must stay within 0.75 of the
 * source's, with exact checks on a flat colour and on the position of an edge. A second test
 * covers refused inputs, which leave the output vector untouched, and a shrinker reused for two
 * different target sizes.
 */
#include "vx/codec/scale.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace vx::codec {
namespace {

using Painter = std::function<std::uint8_t(std::uint32_t x, std::uint32_t y, int channel)>;

// Fills a width × height picture, four channels per pixel, through the painter; bytes past width *
// 4 in each row keep the 0xEE fill.
std::vector<std::uint8_t> paint(std::uint32_t width, std::uint32_t height, std::size_t stride,
                                const Painter& value) {
  std::vector<std::uint8_t> image(stride * height, 0xEE);  // padding that must not be read in
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) image[stride * y + x * 4 + c] = value(x, y, c);
    }
  }
  return image;
}

double mean(const std::vector<std::uint8_t>& image, std::size_t stride, std::uint32_t width,
            std::uint32_t height, int channel) {
  double sum = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) sum += image[stride * y + x * 4 + channel];
  }
  // Multiplying by a double first keeps width * height from being computed in 32-bit integers.
  return sum / (double{1} * width * height);
}

// The area filter keeps what a picture is made of: a flat colour exactly, the
// average of any pattern, and the place of an edge in proportion.
TEST(PictureShrinker, KeepsColoursAveragesAndPlaces) {
  struct Case {
    const char* what;
    std::uint32_t width, height, out_width, out_height;
    Painter paint;
  };
  const Painter flat = [](std::uint32_t, std::uint32_t, int c) {
    return static_cast<std::uint8_t>(40 + 50 * c);
  };
  const Painter stripes = [](std::uint32_t x, std::uint32_t, int c) {
    return static_cast<std::uint8_t>(x % 2 == 0 || c == 3 ? 255 : 0);
  };
  const Painter checker = [](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<std::uint8_t>((x / 3 + y / 5) % 2 == 0 || c == 3 ? 230 : 10);
  };
  // White left of column 320 and above row 180, black elsewhere.
  const Painter corner = [](std::uint32_t x, std::uint32_t y, int) {
    return static_cast<std::uint8_t>(x < 320 && y < 180 ? 255 : 0);
  };
  const Case cases[] = {
      {"flat colour, three quarters", 640, 360, 480, 270, flat},
      {"flat colour, half, odd sides", 641, 363, 320, 180, flat},
      {"one-pixel stripes, three quarters", 640, 360, 480, 270, stripes},
      {"small checks, an uneven ratio", 643, 361, 402, 226, checker},
      {"the same size copies", 96, 64, 96, 64, checker},
      {"an edge, three quarters", 640, 360, 480, 270, corner},
      {"an edge, half", 640, 360, 320, 180, corner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Twelve padding bytes per row: if the shrinker read them, their 0xEE values would shift the
    // channel means.
    const std::size_t stride = std::size_t{c.width} * 4 + 12;
    const auto image = paint(c.width, c.height, stride, c.paint);
    PictureShrinker shrinker;
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(shrinker.shrink(image, stride, c.width, c.height, c.out_width, c.out_height, out));
    ASSERT_EQ(out.size(), std::size_t{c.out_width} * c.out_height * 4);
    const std::size_t out_stride = std::size_t{c.out_width} * 4;
    for (int channel = 0; channel < 4; ++channel) {
      // An area filter preserves the average, so the output mean may differ from the source's only
      // by rounding, here within 0.75 of a level.
      EXPECT_NEAR(mean(out, out_stride, c.out_width, c.out_height, channel),
                  mean(image, stride, c.width, c.height, channel), 0.75)
          << "channel " << channel;
    }
    if (&c.paint == &flat) {
      // For a flat source, every output byte must be its channel's exact value: 40, 90, 140 or
      // 190.
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 40 + 50 * (i % 4)) << i;
    }
    if (&c.paint == &corner) {
      // The edge lands where it should, in proportion: full inside, none outside.
      const std::uint32_t edge_x = 320 * c.out_width / c.width;
      const std::uint32_t edge_y = 180 * c.out_height / c.height;
      EXPECT_EQ(out[((edge_y - 1) * c.out_width + edge_x - 1) * 4], 255);
      EXPECT_EQ(out[(edge_y * c.out_width + edge_x + 1) * 4], 0);
      EXPECT_EQ(out[((edge_y + 1) * c.out_width + edge_x - 1) * 4], 0);
    }
  }
}

TEST(PictureShrinker, RefusesWhatItCannotDo) {
  const auto image = paint(64, 32, 256, [](std::uint32_t, std::uint32_t, int) { return 9; });
  PictureShrinker shrinker;
  std::vector<std::uint8_t> out{1, 2, 3};
  // Each call below breaks a different precondition: no enlargement, no empty target, a stride of
  // at least width * 4 bytes, and a buffer holding all stride * height bytes (256 * 32 here).
  EXPECT_FALSE(shrinker.shrink(image, 256, 64, 32, 65, 32, out)) << "wider than the source";
  EXPECT_FALSE(shrinker.shrink(image, 256, 64, 32, 32, 0, out)) << "empty";
  EXPECT_FALSE(shrinker.shrink(image, 200, 64, 32, 32, 16, out)) << "stride under a row";
  EXPECT_FALSE(shrinker.shrink(std::span(image).first(image.size() - 1), 256, 64, 32, 32, 16, out))
      << "short buffer";
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
  // Sizes change between calls: the weights follow.
  ASSERT_TRUE(shrinker.shrink(image, 256, 64, 32, 48, 24, out));
  // A flat source of 9 must come out as 9 in every byte at 32 × 16, after the same shrinker has
  // produced 48 × 24.
  ASSERT_TRUE(shrinker.shrink(image, 256, 64, 32, 32, 16, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(32 * 16 * 4, 9));
}

}  // namespace
}  // namespace vx::codec
