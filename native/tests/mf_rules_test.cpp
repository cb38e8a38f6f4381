// The Media Foundation encoder's platform-free choices: labels from the transform's
// friendly name, the input formats offered, the profiles asked for, the 4:4:4 picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mf_rules.hpp"
#include "vx/codec/yuv.hpp"

namespace vx::native {
namespace {

TEST(MfRules, LabelsNameTheVendorTheCodecAndFullChroma) {
  const struct {
    const char* friendly_name;
    int codec;
    int chroma;
    const char* label;
  } cases[] = {
      {"Intel\xC2\xAE Quick Sync Video H.264 Encoder MFT", 1, 1, "QSV H.264"},
      {"Quick Sync Video encoder", 1, 1, "QSV H.264"},
      {"AMDh265Encoder (Radeon)", 2, 1, "AMF HEVC"},
      {"NVIDIA HEVC Encoder MFT", 2, 3, "NVENC-MFT HEVC 4:4:4"},
      {"Nvidia something", 3, 1, "NVENC-MFT AV1"},
      {"Intel Arc AV1 encoder", 3, 1, "QSV AV1"},
      {"VCN encoder", 1, 1, "AMF H.264"},
      {"Qualcomm Adreno Video Encoder", 2, 1, "QCOM HEVC"},
      {"Some AV1 Encoder", 3, 1, "GPU AV1"},
      {"Some AV1 Encoder", 3, 3, "GPU AV1 4:4:4"},
      {"", 1, 1, "GPU H.264"},
      // The checks go in order: a name holding both NVIDIA and Intel words is NVENC.
      {"NVIDIA via Intel bridge", 1, 1, "NVENC-MFT H.264"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_label(vendor_tag(c.friendly_name), c.codec, c.chroma), c.label)
        << c.friendly_name;
  }
}

TEST(MfRules, InputFormatsAndProfiles) {
  using enum InputFormat;
  EXPECT_EQ(input_formats(true), (std::vector{Ayuv, Rgb32, Argb32, Nv12}));
  EXPECT_EQ(input_formats(false), (std::vector{Rgb32, Argb32, Nv12}));

  const struct {
    int codec;
    InputFormat input;
    std::optional<std::uint32_t> profile;
  } cases[] = {
      {1, Nv12, 100}, {1, Rgb32, 100}, {1, Ayuv, 244}, {2, Argb32, 1},
      {2, Ayuv, 6},   {3, Nv12, {}},   {3, Ayuv, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_profile(c.codec, c.input), c.profile) << c.codec;
  }
  EXPECT_EQ(input_size(Nv12, 64, 32), 64u * 32 * 3 / 2);
  EXPECT_EQ(input_size(Ayuv, 64, 32), 64u * 32 * 4);
  EXPECT_EQ(input_size(Rgb32, 64, 32), 64u * 32 * 4);
}

// AYUV must show the same colours as the NV12 path: equal luma everywhere, and equal
// chroma wherever a 2 x 2 block is one colour (NV12 averages the block).
TEST(MfRules, AyuvMatchesTheNv12Conversion) {
  constexpr std::uint32_t w = 8, h = 4;
  constexpr std::size_t stride = w * 4 + 12;  // rows with padding
  const std::uint8_t colours[][3] = {
      {0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {17, 200, 90},
  };
  std::vector<std::uint8_t> bgra(stride * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Blocks of 2 x 2 share a colour, except the last block column, which mixes.
      const std::size_t pick = x >= 6 ? (x + y) % 6 : (x / 2 + 3 * (y / 2)) % 6;
      std::copy_n(colours[pick], 3, bgra.data() + y * stride + x * 4);
    }
  }
  std::vector<std::uint8_t> ayuv(w * h * 4), nv12(w * h * 3 / 2);
  bgra_to_ayuv(bgra, stride, w, h, ayuv);
  codec::bgra_to_nv12(bgra, stride, w, h, nv12);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* px = ayuv.data() + (y * w + x) * 4;
      EXPECT_EQ(px[2], nv12[y * w + x]) << x << "," << y;
      EXPECT_EQ(px[3], 255);
      if (x < 6) {
        const std::size_t c = w * h + (y / 2) * w + (x / 2) * 2;
        EXPECT_EQ(px[1], nv12[c]) << "U at " << x << "," << y;
        EXPECT_EQ(px[0], nv12[c + 1]) << "V at " << x << "," << y;
      }
    }
  }
  // Pure red: Y 82, U 90, V 240, as bytes V, U, Y, A.
  const std::uint8_t red[] = {0, 0, 255, 0};
  std::uint8_t one[4] = {};
  bgra_to_ayuv(red, 4, 1, 1, one);
  EXPECT_EQ(std::vector<std::uint8_t>(one, one + 4), (std::vector<std::uint8_t>{240, 90, 82, 255}));
}

}  // namespace
}  // namespace vx::native
