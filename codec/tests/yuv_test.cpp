#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "vx/codec/yuv.hpp"
#include "yuv_kernels.hpp"

namespace vx::codec {
namespace {

struct Bgr {
  std::uint8_t b, g, r;
};

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, Bgr c) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.b;
    px[i + 1] = c.g;
    px[i + 2] = c.r;
    px[i + 3] = 0;  // capture delivers X = 0; alpha must not matter
  }
  return px;
}

TEST(BgraToI420, SolidColours) {
  struct Case {
    const char* name;
    Bgr colour;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {"black", {0, 0, 0}, 16, 128, 128},
      {"white", {255, 255, 255}, 235, 128, 128},
      {"red", {0, 0, 255}, 82, 90, 240},
  };
  for (const auto& c : cases) {
    auto out = bgra_to_i420(solid(16, 16, c.colour), 16, 16, 64);
    ASSERT_TRUE(out) << c.name;
    ASSERT_EQ(out->size(), 16u * 16 + 2 * 64);
    for (std::size_t i = 0; i < out->size(); ++i) {
      const std::uint8_t want = i < 256 ? c.y : (i < 320 ? c.u : c.v);
      ASSERT_EQ((*out)[i], want) << c.name << " byte " << i;
    }
  }
}

// Top-left red, the other three black: I420 samples the corner, NV12 averages.
TEST(BgraToYuv, TwoByTwoBlockChroma) {
  std::vector<std::uint8_t> px = solid(2, 2, {0, 0, 0});
  px[2] = 255;
  auto i420 = bgra_to_i420(px, 2, 2, 8);
  ASSERT_TRUE(i420);
  EXPECT_EQ((*i420)[4], 90);
  EXPECT_EQ((*i420)[5], 240);

  std::vector<std::uint8_t> nv12(6, 0xAA);
  bgra_to_nv12(px, 8, 2, 2, nv12);
  EXPECT_EQ(nv12[0], 82);
  EXPECT_EQ(nv12[1], 16);
  EXPECT_EQ(nv12[4], 119);
  EXPECT_EQ(nv12[5], 156);
}

TEST(BgraToI420, Refusals) {
  const std::vector<std::uint8_t> px(64 * 64 * 4);
  struct Case {
    std::uint32_t w, h;
    std::size_t stride, bytes;
    const char* error;
  };
  const Case cases[] = {
      // The size check comes before the buffer is looked at.
      {15, 16, 60, 0, "I420 needs even width and height"},
      {16, 15, 64, 0, "I420 needs even width and height"},
      {0, 16, 64, 0, "I420 needs even width and height"},
      {16, 0, 64, 0, "I420 needs even width and height"},
      {16, 16, 63, 16 * 64, "buffer too small"},
      {16, 16, 64, 16 * 64 - 1, "buffer too small"},
      {16, 16, 0, 16 * 64, "buffer too small"},
      // h * stride overflows 64 bits.
      {16, 2, std::size_t{1} << 63, 64 * 64 * 4, "buffer too small"},
  };
  for (const auto& c : cases) {
    auto out = bgra_to_i420(std::span(px).first(c.bytes), c.w, c.h, c.stride);
    ASSERT_FALSE(out) << c.w << "x" << c.h << " stride " << c.stride;
    EXPECT_EQ(out.error().message, c.error) << c.w << "x" << c.h << " stride " << c.stride;
  }
  std::vector<std::uint8_t> wrong(i420_size(16, 16) - 1);
  EXPECT_EQ(bgra_to_i420_into(px, 16, 16, 64, wrong).error().message, "buffer too small");
}

// Only the first 4w bytes of each row count; padding must not leak into the picture.
TEST(BgraToI420, StrideSkipsPadding) {
  const std::uint32_t w = 4, h = 2;
  const std::size_t stride = 4 * w + 12;
  std::vector<std::uint8_t> px(stride * h, 255);  // white, padding white too
  for (std::size_t i = 0; i < h; ++i) {
    for (std::size_t j = 0; j < 4 * w; ++j) {
      px[i * stride + j] = 0;  // picture black
    }
  }
  auto out = bgra_to_i420(px, w, h, stride);
  ASSERT_TRUE(out);
  for (std::size_t i = 0; i < w * h; ++i) {
    EXPECT_EQ((*out)[i], 16) << i;
  }
}

// A picture converted once, then changed in some rows and converted again in only
// those rows, equals a whole conversion of the changed picture: the band is widened
// to whole chroma rows, and nothing outside it is touched.
TEST(BgraToI420, ConvertingOnlyChangedRowsEqualsAWholeConversion) {
  const std::uint32_t w = 96, h = 70;
  const std::size_t stride = w * 4 + 16;
  struct Case {
    const char* name;
    RowBand changed;  // rows that differ
    RowBand told;     // rows the conversion is told of
  };
  const std::vector<Case> cases = {
      {"even band", {10, 20}, {10, 20}},
      {"odd first and end rows", {11, 25}, {11, 25}},
      {"one odd row", {33, 34}, {33, 34}},
      {"last row", {69, 70}, {69, 70}},
      {"band past the bottom", {60, 70}, {60, 500}},
      {"whole picture", {0, 70}, {0, 70}},
      {"nothing changed", {0, 0}, {0, 0}},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> before(stride * h);
    for (auto& byte : before) byte = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> out(i420_size(w, h));
    ASSERT_TRUE(bgra_to_i420_into(before, w, h, stride, out));
    std::vector<std::uint8_t> after = before;
    for (std::uint32_t y = c.changed.first; y < c.changed.end; ++y) {
      for (std::size_t x = 0; x < w * 4; ++x)
        after[y * stride + x] = static_cast<std::uint8_t>(random());
    }
    ASSERT_TRUE(bgra_to_i420_rows_into(after, w, h, stride, c.told, out));
    EXPECT_EQ(out, *bgra_to_i420(after, w, h, stride));
  }
  std::vector<std::uint8_t> picture(stride * h);
  std::vector<std::uint8_t> small(i420_size(w, h) - 1);
  EXPECT_FALSE(bgra_to_i420_rows_into(picture, w, h, stride, {0, 2}, small));
  std::vector<std::uint8_t> out(i420_size(w, h));
  EXPECT_FALSE(bgra_to_i420_rows_into(picture, w, h - 1, stride, {0, 2}, out));
}

TEST(Nv12ToRgba, BlackAndWhite) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0, 255}},
      {235, 128, 128, {255, 255, 255, 255}},
      {82, 90, 240, {255, 1, 0, 255}},  // red, with the rounding of the integer path
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> nv12 = {c.y, c.y, c.y, c.y, c.u, c.v};
    std::vector<std::uint8_t> out(16);
    nv12_to_rgba(nv12, 2, 2, out);
    for (std::size_t p = 0; p < 4; ++p) {
      EXPECT_EQ((std::array{out[4 * p], out[4 * p + 1], out[4 * p + 2], out[4 * p + 3]}), c.rgba)
          << int(c.y) << "," << int(c.u) << "," << int(c.v);
    }
  }
}

// Limited range: 16 is black and 235 white; what lies outside is clamped, not wrapped.
TEST(I420ToRgba, LimitedRangeEquations) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 3> rgb;
  };
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0}},
      {235, 128, 128, {255, 255, 255}},
      {126, 128, 128, {128, 128, 128}},
      {82, 90, 240, {255, 1, 0}},  // red, as the NV12 path shows it
      {0, 128, 128, {0, 0, 0}},
      {255, 255, 0, {74, 255, 255}},  // clamped high and low
      {0, 0, 255, {184, 0, 0}},
  };
  for (const auto& c : cases) {
    const std::uint8_t y[4] = {c.y, c.y, c.y, c.y};
    const std::uint8_t u = c.u, v = c.v;
    std::vector<std::uint8_t> out(16);
    ASSERT_TRUE(i420_to_rgba({y, {&u, 1}, {&v, 1}, 2, 1, 2, 2}, out));
    EXPECT_EQ((std::array{out[12], out[13], out[14]}), c.rgb)
        << int(c.y) << "," << int(c.u) << "," << int(c.v);
    EXPECT_EQ(out[15], 255);
  }
}

// Both decode layouts show every (Y, U, V) the same: one stream, one picture, whichever
// decoder produced it.
TEST(YuvToRgba, I420AndNv12AgreeOnEveryValue) {
  const std::uint32_t w = 512, h = 256;  // 256 x 128 chroma: every (U, V) once
  std::vector<std::uint8_t> y(std::size_t{w} * h), u(w / 2 * h / 2), v(w / 2 * h / 2);
  std::vector<std::uint8_t> nv12(std::size_t{w} * h * 3 / 2);
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = nv12[i] = static_cast<std::uint8_t>(i * 37 + i / w);
  }
  for (std::size_t k = 0; k < u.size(); ++k) {
    u[k] = nv12[y.size() + 2 * k] = static_cast<std::uint8_t>(k % 256);
    v[k] = nv12[y.size() + 2 * k + 1] = static_cast<std::uint8_t>(k / 256);
  }
  std::vector<std::uint8_t> a(std::size_t{w} * h * 4), b(a.size());
  ASSERT_TRUE(i420_to_rgba({y, u, v, w, w / 2, w, h}, a));
  nv12_to_rgba(nv12, w, h, b);
  EXPECT_EQ(a, b);
}

TEST(I420ToRgba, Refusals) {
  const std::vector<std::uint8_t> y(16 * 16, 16), uv(8 * 8, 128);
  std::vector<std::uint8_t> out(16 * 16 * 4);
  const I420View ok{y, uv, uv, 16, 8, 16, 16};
  EXPECT_TRUE(i420_to_rgba(ok, out));
  EXPECT_EQ(i420_to_rgba(ok, std::span(out).first(out.size() - 1)).error().message,
            "rgba buffer size mismatch");
  I420View short_luma = ok;
  short_luma.y = std::span(y).first(y.size() - 1);
  EXPECT_EQ(i420_to_rgba(short_luma, out).error().message, "I420 planes too small");
  I420View wide_stride = ok;
  wide_stride.uv_stride = 9;
  EXPECT_EQ(i420_to_rgba(wide_stride, out).error().message, "I420 planes too small");
}

// A padded I420 picture of random planes, as a decoder hands one out.
struct PaddedI420 {
  std::uint32_t w, h;
  std::size_t y_stride, uv_stride;
  std::vector<std::uint8_t> y, u, v;

  PaddedI420(std::uint32_t width, std::uint32_t height, std::mt19937& rng)
      : w(width), h(height), y_stride(width + 5), uv_stride((width + 1) / 2 + 3) {
    std::uniform_int_distribution<int> byte(0, 255);
    const std::size_t chroma_rows = (height + 1) / 2;
    y.resize(y_stride * height);
    u.resize(uv_stride * chroma_rows);
    v.resize(uv_stride * chroma_rows);
    for (auto* plane : {&y, &u, &v}) {
      for (auto& b : *plane) b = static_cast<std::uint8_t>(byte(rng));
    }
  }
  I420View view() const { return {y, u, v, y_stride, uv_stride, w, h}; }
  std::vector<std::uint8_t> whole() const {
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    EXPECT_TRUE(i420_to_rgba(view(), out));
    return out;
  }
};

// Converting only the changed tiles gives the bytes a whole conversion gives, and
// converts no more tiles than hold a change, at the cut edges of odd sizes too.
TEST(I420ToRgba, OnlyChangedTilesAreConvertedAndTheResultIsWhole) {
  enum class Plane { y, u, v };
  struct Change {
    Plane plane;
    std::size_t x, y;  // in that plane's samples
  };
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::vector<Change> changes;
    std::size_t tiles;
  };
  const Case cases[] = {
      {"nothing", 200, 130, {}, 0},
      {"one luma pixel", 200, 130, {{Plane::y, 100, 70}}, 1},
      {"one chroma sample", 200, 130, {{Plane::u, 40, 20}}, 1},
      {"neighbouring tiles", 200, 130, {{Plane::y, 63, 0}, {Plane::y, 64, 0}}, 2},
      {"far apart", 200, 130, {{Plane::y, 0, 0}, {Plane::v, 99, 64}}, 2},
      {"the cut corner of an odd size", 131, 67, {{Plane::y, 130, 66}}, 1},
      {"the last odd chroma column", 131, 67, {{Plane::v, 65, 33}}, 1},
      {"a picture smaller than a tile", 7, 3, {{Plane::u, 3, 1}}, 1},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaddedI420 picture(c.w, c.h, rng);
    I420Snapshot snapshot;
    std::vector<std::uint8_t> out(std::size_t{c.w} * c.h * 4, 0);
    const std::size_t all = ((c.w + 63) / 64) * ((c.h + 63) / 64);
    ASSERT_EQ(i420_to_rgba_changed(picture.view(), snapshot, out).value_or(0), all);
    ASSERT_EQ(out, picture.whole());
    for (const Change& change : c.changes) {
      auto& plane = change.plane == Plane::y   ? picture.y
                    : change.plane == Plane::u ? picture.u
                                               : picture.v;
      const std::size_t stride = change.plane == Plane::y ? picture.y_stride : picture.uv_stride;
      plane[change.y * stride + change.x] ^= 0x55;
    }
    EXPECT_EQ(i420_to_rgba_changed(picture.view(), snapshot, out).value_or(99), c.tiles);
    EXPECT_EQ(out, picture.whole());
  }
}

// A run of edits, each converted over the last: the snapshot follows every plane, and
// a snapshot of another size converts everything.
TEST(I420ToRgba, ChangedTilesFollowARunOfEditsAndASizeChange) {
  std::mt19937 rng(11);
  PaddedI420 picture(301, 157, rng);
  I420Snapshot snapshot;
  std::vector<std::uint8_t> out(std::size_t{picture.w} * picture.h * 4);
  ASSERT_TRUE(i420_to_rgba_changed(picture.view(), snapshot, out));
  std::uniform_int_distribution<std::size_t> at(0, picture.u.size() - 1);
  for (int edit = 0; edit < 30; ++edit) {
    picture.y[at(rng) * 3 % picture.y.size()] += 1;
    (edit % 2 ? picture.u : picture.v)[at(rng)] += 7;
    ASSERT_TRUE(i420_to_rgba_changed(picture.view(), snapshot, out));
    ASSERT_EQ(out, picture.whole()) << "edit " << edit;
  }
  PaddedI420 other(157, 301, rng);  // as many pixels, another shape
  out.assign(out.size(), 0);
  EXPECT_EQ(i420_to_rgba_changed(other.view(), snapshot, out).value_or(0), 3u * 5u);
  EXPECT_EQ(out, other.whole());
  EXPECT_EQ(i420_to_rgba_changed(other.view(), snapshot, std::span(out).first(8)).error().message,
            "rgba buffer size mismatch");
}

// The AVX2/FMA build must give the same bytes as the baseline build, on odd row
// lengths too (vector bodies plus scalar tails) and at extreme values.
TEST(YuvKernels, VariantsAgreeBitForBit) {
  const kernels::Table* v3 = kernels::x86_64_v3();
  if (v3 == nullptr) {
    GTEST_SKIP() << "this CPU has no x86-64-v3";
  }
  const kernels::Table& base = kernels::baseline();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::uint32_t w : {2u, 38u, 130u}) {
    const std::uint32_t h = 6;
    const std::size_t stride = 4 * w + 8;
    std::vector<std::uint8_t> bgra(stride * h);
    for (auto& b : bgra) {
      // Mostly extremes, so clamps and truncations are exercised.
      const int r = byte(rng);
      b = static_cast<std::uint8_t>(r < 64 ? 0 : (r < 128 ? 255 : byte(rng)));
    }
    const std::size_t luma = std::size_t{w} * h;
    std::vector<std::uint8_t> a(luma * 3 / 2), b(luma * 3 / 2);
    base.bgra_to_i420(bgra.data(), stride, w, h, a.data(), a.data() + luma,
                      a.data() + luma + luma / 4);
    v3->bgra_to_i420(bgra.data(), stride, w, h, b.data(), b.data() + luma,
                     b.data() + luma + luma / 4);
    EXPECT_EQ(a, b) << "bgra_to_i420 " << w;
    base.bgra_to_nv12(bgra.data(), stride, w, h, a.data());
    v3->bgra_to_nv12(bgra.data(), stride, w, h, b.data());
    EXPECT_EQ(a, b) << "bgra_to_nv12 " << w;

    // Arbitrary YUV bytes (not only what an encoder would produce).
    const std::vector<std::uint8_t> yuv(bgra.begin(), bgra.begin() + luma * 3 / 2);
    std::vector<std::uint8_t> ra(luma * 4), rb(luma * 4);
    base.nv12_to_rgba(yuv.data(), yuv.data() + luma, w, h, ra.data());
    v3->nv12_to_rgba(yuv.data(), yuv.data() + luma, w, h, rb.data());
    EXPECT_EQ(ra, rb) << "nv12_to_rgba " << w;
    const std::uint8_t* u = yuv.data() + luma;
    const std::uint8_t* v = u + luma / 4;
    base.i420_to_rgba(yuv.data(), w, u, v, w / 2, w, h, ra.data());
    v3->i420_to_rgba(yuv.data(), w, u, v, w / 2, w, h, rb.data());
    EXPECT_EQ(ra, rb) << "i420_to_rgba " << w;
  }
}

// Every (U, V) pair through both I420 -> RGBA builds: a contracted or reassociated
// expression in one build would show here.
TEST(YuvKernels, FloatPathAgreesOnEveryChromaPair) {
  const kernels::Table* v3 = kernels::x86_64_v3();
  if (v3 == nullptr) {
    GTEST_SKIP() << "this CPU has no x86-64-v3";
  }
  const std::uint32_t w = 512, h = 256;  // 256 x 128 chroma: every (U, V) once
  std::vector<std::uint8_t> y(std::size_t{w} * h), u(w / 2 * h / 2), v(w / 2 * h / 2);
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = static_cast<std::uint8_t>(i * 37 + i / w);
  }
  for (std::size_t k = 0; k < u.size(); ++k) {
    u[k] = static_cast<std::uint8_t>(k % 256);
    v[k] = static_cast<std::uint8_t>(k / 256);
  }
  std::vector<std::uint8_t> a(std::size_t{w} * h * 4), b(a.size());
  kernels::baseline().i420_to_rgba(y.data(), w, u.data(), v.data(), w / 2, w, h, a.data());
  v3->i420_to_rgba(y.data(), w, u.data(), v.data(), w / 2, w, h, b.data());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace vx::codec
