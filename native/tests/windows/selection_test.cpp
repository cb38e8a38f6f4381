// Encoder selection on Windows through the installed native codec library: NVENC is
// unavailable in this build, and under Wine Media Foundation has no vendor encoder and no
// HEVC decoder, so every request ends with OpenH264 as the selection rules say.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vx/codec/hardware.hpp"
#include "vx/codec/video_encoder.hpp"
#include "vx/native/native_codec.h"
#include "wine.hpp"

namespace vx::native {
namespace {

using codec::HardwareEncoder;
using codec::HardwareEncoderBackend;
using codec::HardwareEncoderRequest;
using codec::NativeCodecLibrary;
using codec::VideoEncoder;

TEST(WindowsSelection, TheLibraryOffersNvencThenMediaFoundation) {
  const auto library = NativeCodecLibrary::installed();
  ASSERT_TRUE(library) << VX_NATIVE_LIBRARY_NAME " was not found beside the test program";
  const auto backends = library->encoder_backends();
  ASSERT_EQ(backends.size(), 2u);
  EXPECT_EQ(backends[0].name, "nvenc");
  EXPECT_EQ(backends[1].name, "mfenc");
  EXPECT_EQ(backends[1].default_label, "GPU");
}

TEST(WindowsSelection, WithoutHardwareEncodersOpenH264IsChosen) {
  if (!testing::running_under_wine()) {
    GTEST_SKIP() << "a real Windows machine may have a hardware encoder; this case needs Wine";
  }
  std::vector<std::uint8_t> desktop(1920 * 1080 * 4, 0x40);
  for (std::uint8_t preset : {0, 1, 2}) {
    const std::uint32_t bitrate = codec::target_bitrate_kbps(preset, 1920, 1080) * 1000;
    ::testing::internal::CaptureStderr();
    auto encoder = VideoEncoder::create(1920, 1080, bitrate, preset);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "failed opens are quiet";
    ASSERT_TRUE(encoder) << encoder.error().display();
    EXPECT_EQ(encoder->label(), "OpenH264");
    EXPECT_EQ(encoder->kind(), 0x0101);
    auto unit = encoder->encode(desktop, 1920 * 4, true);
    ASSERT_TRUE(unit) << unit.error().message;
    EXPECT_FALSE(unit->empty());
  }
}

// A hardware encoder that opens the best codec its ceiling allows, up to HEVC.
class HevcCapableEncoder final : public HardwareEncoder {
 public:
  explicit HevcCapableEncoder(int codec) : codec_(codec) {}
  std::string label() const override { return codec_ == 2 ? "TEST HEVC" : "TEST H.264"; }
  int codec() const override { return codec_; }
  int chroma() const override { return 1; }
  int encode(std::span<const std::uint8_t>, std::size_t, bool, std::span<std::uint8_t>,
             int& length) override {
    length = 0;
    return 0;
  }

 private:
  int codec_;
};

TEST(WindowsSelection, AnHevcEncoderIsPassedOverWithoutAnHevcDecoder) {
  if (!testing::running_under_wine()) {
    GTEST_SKIP() << "Windows may have the HEVC decoder extension; this case needs Wine";
  }
  const auto library = NativeCodecLibrary::installed();
  ASSERT_TRUE(library);
  std::vector<int> ceilings;
  const HardwareEncoderBackend backends[] = {
      {"mfenc", "GPU", [&](const HardwareEncoderRequest& r) -> std::unique_ptr<HardwareEncoder> {
         ceilings.push_back(r.codec_ceiling);
         return std::make_unique<HevcCapableEncoder>(r.codec_ceiling >= 2 ? 2 : 1);
       }}};
  auto encoder = VideoEncoder::create(1920, 1080, 12442000, 1, backends, library->decoder_opener());
  ASSERT_TRUE(encoder) << encoder.error().display();
  // The real Media Foundation probe finds no HEVC decoder at ceilings 3 and 2.
  EXPECT_EQ(ceilings, (std::vector{3, 2, 1}));
  EXPECT_EQ(encoder->label(), "TEST H.264");
  EXPECT_EQ(encoder->kind(), 0x0101);
}

}  // namespace
}  // namespace vx::native
