// The Media Foundation encoder and the NVENC stand-in through the library's exported
// functions. Wine registers no hardware encoder transform, so there the search must
// come up empty and say so; a real Windows machine with a vendor encoder also encodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vx/native/native_codec.h"
#include "wine.hpp"

namespace vx::native {
namespace {

// Sets VX_CODEC_DEBUG for one test and captures what the library writes meanwhile.
class DebugLines {
 public:
  DebugLines() {
    _putenv_s("VX_CODEC_DEBUG", "1");
    ::testing::internal::CaptureStderr();
  }
  ~DebugLines() {
    if (!taken_) {
      take();
    }
  }
  std::string take() {
    taken_ = true;
    _putenv_s("VX_CODEC_DEBUG", "");
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

TEST(MfEncoder, RefusesSmallOrOddSizesBeforeSearching) {
  const struct {
    int width, height;
  } cases[] = {{30, 32}, {32, 30}, {33, 32}, {32, 33}, {0, 0}, {-64, 64}};
  for (const auto& c : cases) {
    DebugLines debug;
    int codec = -1, chroma = -1;
    MfEncoder* e = mfenc_open(c.width, c.height, 4000000, 1, 0, 3, &codec, &chroma);
    EXPECT_EQ(e, nullptr) << c.width << "x" << c.height;
    mfenc_close(e);
    // Refused before any search, so no search failure is reported.
    EXPECT_EQ(debug.take(), "") << c.width << "x" << c.height;
    EXPECT_EQ(codec, -1);
  }
}

TEST(MfEncoder, NullHandlesAreHarmless) {
  EXPECT_STREQ(mfenc_label(nullptr), "");
  mfenc_close(nullptr);
  std::vector<std::uint8_t> picture(64 * 64 * 4), out(1024);
  int length = 7;
  EXPECT_EQ(mfenc_encode(nullptr, picture.data(), 256, 0, out.data(), 1024, &length),
            VX_NATIVE_BAD_ARGUMENT);
}

TEST(MfEncoder, WithoutAVendorTransformNothingOpensAndTheReasonIsGiven) {
  if (!testing::running_under_wine()) {
    GTEST_SKIP() << "needs a machine without a hardware encoder transform (Wine)";
  }
  for (int ceiling : {3, 2, 1, 0}) {
    DebugLines debug;
    int codec = -1, chroma = -1;
    MfEncoder* e = mfenc_open(1920, 1080, 12442000, 1, 0, ceiling, &codec, &chroma);
    EXPECT_EQ(e, nullptr);
    mfenc_close(e);
    // Without a display Wine has no DXGI factory, so the adapters are never walked.
    const std::string said = debug.take();
    EXPECT_TRUE(said == "mfenc: no vendor hardware encoder MFT\n" ||
                said == "mfenc: no hardware MFT on default adapter\n")
        << ceiling << ": " << said;
  }
  // Quiet without the variable.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mfenc_open(64, 64, 500000, 0, 1, 3, nullptr, nullptr), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(NvencOnWindows, ReportsTheBackEndUnavailable) {
  DebugLines debug;
  int codec = -1, chroma = -1;
  EXPECT_EQ(nvenc_open(1920, 1080, 12442000, 1, 0, 3, &codec, &chroma), nullptr);
  EXPECT_EQ(debug.take(), "nvenc: not available in this build\n");
  EXPECT_STREQ(nvenc_label(nullptr), "");
  nvenc_close(nullptr);
}

bool has_start_code(const std::uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// A moving gradient, so that every frame differs from the one before.
std::vector<std::uint8_t> picture(int w, int h, int frame) {
  std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x + frame * 4);
      p[1] = std::uint8_t(y * 2);
      p[2] = std::uint8_t((x ^ y) + frame);
      p[3] = 0;
    }
  }
  return bgra;
}

TEST(MfEncoder, AHardwareEncoderGivesAnnexBWithItsParameterSetsFirst) {
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine has no hardware encoder transform; this case needs a real Windows "
                    "machine with a GPU encoder";
  }
  constexpr int w = 1280, h = 720;
  int codec = 0, chroma = 0;
  MfEncoder* e = mfenc_open(w, h, 5530000, 1, 0, 2, &codec, &chroma);
  if (e == nullptr) {
    GTEST_SKIP() << "this machine has no vendor hardware encoder transform";
  }
  EXPECT_TRUE(codec == 1 || codec == 2) << codec;  // the ceiling keeps AV1 out
  EXPECT_EQ(chroma, 1);
  EXPECT_NE(std::string(mfenc_label(e)), "");
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  bool seen = false;
  for (int frame = 0; frame < 30 && !seen; ++frame) {
    const auto bgra = picture(w, h, frame);
    int length = -1;
    ASSERT_EQ(mfenc_encode(e, bgra.data(), w * 4, frame == 0, out.data(), int(out.size()), &length),
              0);
    if (length > 0) {
      seen = true;
      ASSERT_GE(length, 5);
      EXPECT_TRUE(has_start_code(out.data()));
      // The first unit written is a parameter set: SPS (7) or VPS (32).
      const int type = codec == 1 ? out[4] & 0x1F : (out[4] >> 1) & 0x3F;
      EXPECT_EQ(type, codec == 1 ? 7 : 32);
    }
  }
  EXPECT_TRUE(seen) << "no output in 30 frames";
  mfenc_close(e);
}

}  // namespace
}  // namespace vx::native
