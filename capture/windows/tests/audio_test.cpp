// Sample conversions of the WASAPI back-end (convert_audio's own cases are shared
// with Linux), and the devices themselves against the default output (under Wine: PulseAudio's null
// sink, when $PULSE_SERVER names one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "audio_samples.hpp"
#include "vx/capture/audio.hpp"
#include "win32.hpp"
#include "wine.hpp"

namespace vx::capture {
namespace {

TEST(WasapiSamples, FloatToSixteenBits) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{1.0f, 32767},     {-1.0f, -32767}, {1.5f, 32767}, {-1.5f, -32768},
                        {0.99999f, 32766}, {0.0f, 0},       {-0.00001f, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(win::float_to_sample(c.in), c.out) << c.in;
  }
  EXPECT_FLOAT_EQ(win::sample_to_float(-32768), -1.0f);
}

// Writing floats into a 16-bit device buffer runs past its end, into the heap
// around it: only a float sub-format is float, whatever the extensible tag says.
TEST(WasapiSamples, LayoutFollowsTheSubFormatNotTheExtensibleTag) {
  using win::SampleLayout;
  constexpr std::uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;
  EXPECT_EQ(win::sample_layout(kPcm, 16, 0), SampleLayout::Int16);
  EXPECT_EQ(win::sample_layout(kFloat, 32, 0), SampleLayout::Float32);
  EXPECT_EQ(win::sample_layout(kExtensible, 32, kFloat), SampleLayout::Float32);
  EXPECT_EQ(win::sample_layout(kExtensible, 16, kPcm), SampleLayout::Int16);
  // Neither layout: refused rather than read or written in the wrong width.
  EXPECT_EQ(win::sample_layout(kExtensible, 24, kPcm), SampleLayout::Unsupported);
  EXPECT_EQ(win::sample_layout(kExtensible, 32, kPcm), SampleLayout::Unsupported);
  EXPECT_EQ(win::sample_layout(kExtensible, 32, 0), SampleLayout::Unsupported);
  EXPECT_EQ(win::sample_layout(kPcm, 32, 0), SampleLayout::Unsupported);
}

class WasapiDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) {
      GTEST_SKIP() << "PULSE_SERVER not set (the Windows test stage starts a null sink)";
    }
  }
};

TEST_F(WasapiDevices, OutputTakesSoundAndDropsWhatDoesNotFit) {
  auto output = open_audio_output();
  ASSERT_TRUE(output) << output.error().display();
  const std::vector<std::int16_t> tone(960, 1000);  // 10 ms of 48 kHz stereo
  // Far more than the 20 ms buffer holds: the surplus is dropped, not an error.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE((*output)->play(tone, 2, 48000));
  }
  EXPECT_TRUE((*output)->play({}, 2, 48000));
}

TEST_F(WasapiDevices, LoopbackReadsInTheDeviceFormat) {
  auto capture = open_loopback_capture();
  if (!capture && vx::testing::running_under_wine() &&
      capture.error().display().find("(0x88890003)") != std::string::npos) {
    GTEST_SKIP() << "needs a real Windows (Wine: a render endpoint gives no loopback capture "
                    "client, AUDCLNT_E_WRONG_ENDPOINT_TYPE)";
  }
  ASSERT_TRUE(capture) << capture.error().display();
  auto output = open_audio_output();
  ASSERT_TRUE(output) << output.error().display();
  const std::vector<std::int16_t> tone(960, 1000);
  std::size_t samples = 0;
  for (int turn = 0; turn < 50 && samples == 0; ++turn) {
    ASSERT_TRUE((*output)->play(tone, 2, 48000));
    Sleep(10);
    for (;;) {
      auto chunk = (*capture)->read();
      ASSERT_TRUE(chunk) << chunk.error().display();
      if (!*chunk) {
        break;
      }
      EXPECT_GT((*chunk)->rate, 0u);
      EXPECT_GT((*chunk)->channels, 0u);
      EXPECT_EQ((*chunk)->samples.size() % (*chunk)->channels, 0u);
      samples += (*chunk)->samples.size();
    }
  }
  (*capture)->stop();
  EXPECT_GT(samples, 0u);
}

}  // namespace
}  // namespace vx::capture
