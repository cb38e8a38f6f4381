// The Media Foundation decoder through the library's exported functions: sizes a peer
// may announce, codecs the machine lacks, and the calls a viewer makes on the handle.
#include <gtest/gtest.h>

#include <vector>

#include "vx/native/native_codec.h"
#include "wine.hpp"

namespace vx::native {
namespace {

TEST(MfDecoder, RefusesSizesNoPictureCanHave) {
  const struct {
    int width, height;
  } cases[] = {{0, 0}, {-2, 64}, {63, 64}, {64, 63}, {16386, 64}, {64, 1 << 30}};
  for (const auto& c : cases) {
    for (int codec : {1, 2, 3}) {
      MfDecoder* d = mfdec_open(codec, c.width, c.height);
      EXPECT_EQ(d, nullptr) << codec << ": " << c.width << "x" << c.height;
      mfdec_close(d);
    }
  }
}

TEST(MfDecoder, WineHasNoHevcOrAv1Decoder) {
  if (!testing::running_under_wine()) {
    GTEST_SKIP() << "on Windows these decoders come with optional video extensions";
  }
  for (int codec : {2, 3}) {
    MfDecoder* d = mfdec_open(codec, 1920, 1080);
    EXPECT_EQ(d, nullptr) << codec;
    mfdec_close(d);
  }
}

TEST(MfDecoder, BadCallsAreRefused) {
  EXPECT_EQ(mfdec_decode(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
            VX_NATIVE_BAD_ARGUMENT);
  mfdec_close(nullptr);
  MfDecoder* d = mfdec_open(1, 64, 64);
  if (d == nullptr) {
    GTEST_SKIP() << "no H.264 decoder transform here";
  }
  std::vector<std::uint8_t> in(16, 0), out(64 * 64 * 4);
  int w = -1, h = -1;
  EXPECT_EQ(mfdec_decode(d, in.data(), 0, out.data(), int(out.size()), &w, &h),
            VX_NATIVE_BAD_ARGUMENT);
  EXPECT_EQ(mfdec_decode(d, in.data(), int(in.size()), out.data(), int(out.size()), nullptr, &h),
            VX_NATIVE_BAD_ARGUMENT);
  // Bytes that are no stream: no picture, and the handle stays usable.
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(mfdec_decode(d, in.data(), int(in.size()), out.data(), int(out.size()), &w, &h), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
  }
  mfdec_close(d);
}

}  // namespace
}  // namespace vx::native
