// Encoder selection over the native codec library's flat interface: the real library
// on a machine without a GPU, no library at all, and a stand-in library whose
// back-ends the test sets up.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vx/codec/hardware.hpp"
#include "vx/codec/video_encoder.hpp"

extern "C" struct FakeNativeScenario {
  int nvenc_codec;
  int nvenc_h264_too;
  const char* nvenc_label;
  int vaenc_codec;
  const char* vaenc_label;
  int decodable[4];
};

namespace vx::native {
namespace {

using codec::NativeCodecLibrary;
using codec::VideoEncoder;

constexpr std::uint32_t kBitrate1080 = 12442000;

// No GPU here: both hardware back-ends fail without a word, and the software encoder
// is chosen exactly as without the library.
TEST(NativeSelection, WithoutADeviceTheSoftwareEncoderIsChosenSilently) {
  auto library = NativeCodecLibrary::installed();
  ASSERT_TRUE(library) << "libvx_native.so was not found beside the test program";
  ASSERT_EQ(library->encoder_backends().size(), 2u);
  for (const auto& backend : library->encoder_backends()) {
    EXPECT_FALSE(backend.open({1920, 1080, kBitrate1080, 1, false, 3})) << backend.name;
  }
  // Every preset must fall back to the same software encoder.
  for (std::uint8_t preset : {0, 1, 2}) {
    ::testing::internal::CaptureStderr();
    auto encoder = VideoEncoder::create(1920, 1080, kBitrate1080, preset);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(encoder) << encoder.error().display();
    EXPECT_EQ(encoder->label(), "OpenH264");
    EXPECT_EQ(encoder->kind(), 0x0101);
    if (std::getenv("VX_CODEC_DEBUG") == nullptr) {  // else the failed opens are explained
      EXPECT_EQ(said, "");
    }
  }
}

TEST(NativeSelection, MissingOrForeignLibrariesAreRefused) {
  EXPECT_FALSE(NativeCodecLibrary::load("/nonexistent/libvx_native.so"));
  // A loadable object without the interface (the C library itself) is no codec library.
  EXPECT_FALSE(NativeCodecLibrary::load("libc.so.6"));
  // With no back-ends and no decoder opener, creation takes the same path as when no library is
  // installed.
  auto encoder = VideoEncoder::create(1920, 1080, kBitrate1080, 1, {}, nullptr);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->label(), "OpenH264");
  EXPECT_EQ(encoder->kind(), 0x0101);
}

class FakeLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = NativeCodecLibrary::load(VX_FAKE_NATIVE_LIBRARY);
    ASSERT_TRUE(library_);
    // The loader hands out the already-loaded object; its test hooks come from it.
    handle_ = dlopen(VX_FAKE_NATIVE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle_, nullptr);
    set_ = reinterpret_cast<void (*)(const FakeNativeScenario*)>(dlsym(handle_, "fake_native_set"));
    log_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "fake_native_log"));
    ASSERT_TRUE(set_ && log_);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }

  // Keeps the loaded library alive, with the back-ends and decoder opener taken from it, for the
  // whole test.
  std::shared_ptr<const NativeCodecLibrary> library_;
  void* handle_ = nullptr;
  void (*set_)(const FakeNativeScenario*) = nullptr;
  const char* (*log_)() = nullptr;
};

TEST_F(FakeLibrary, SelectionOrderProbeAndLabels) {
  struct Case {
    const char* name;
    FakeNativeScenario scenario;
    std::string label;
    std::uint16_t kind;
    std::string calls;
  };
  const Case cases[] = {
      {"NVENC HEVC is probed and kept",
       {2, 1, "NVENC HEVC", 0, nullptr, {0, 0, 1, 0}},
       "NVENC HEVC",
       0x0102,
       "nvenc_open:3 avdec_open:2 avdec_close"},
      {"no HEVC decoder: the HEVC session is closed and H.264 chosen at the last ceiling",
       {2, 1, "", 0, nullptr, {0, 0, 0, 0}},
       "NVENC",
       0x0101,
       "nvenc_open:3 avdec_open:2 nvenc_close nvenc_open:2 avdec_open:2 nvenc_close "
       "nvenc_open:1"},
      {"NVENC absent: VAAPI at every ceiling after it",
       {0, 0, nullptr, 1, "VAAPI H.264", {0, 0, 0, 0}},
       "VAAPI H.264",
       0x0101,
       "nvenc_open:3 vaenc_open:3"},
      {"VAAPI without a label gets the back-end's name",
       {0, 0, nullptr, 2, "", {0, 0, 1, 0}},
       "VAAPI",
       0x0102,
       "nvenc_open:3 vaenc_open:3 avdec_open:2 avdec_close"},
      {"nothing opens: software after three rounds",
       {0, 0, nullptr, 0, nullptr, {0, 0, 1, 1}},
       "OpenH264",
       0x0101,
       "nvenc_open:3 vaenc_open:3 nvenc_open:2 vaenc_open:2 nvenc_open:1 vaenc_open:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_(&c.scenario);
    {
      auto encoder = VideoEncoder::create(1920, 1080, kBitrate1080, 1, library_->encoder_backends(),
                                          library_->decoder_opener());
      ASSERT_TRUE(encoder) << encoder.error().display();
      EXPECT_EQ(encoder->label(), c.label);
      EXPECT_EQ(encoder->kind(), c.kind);
    }
    std::string calls = log_();
    // Dropping the chosen encoder closes it last.
    if (c.label != "OpenH264") {
      const std::string close = c.label.starts_with("VAAPI") ? " vaenc_close" : " nvenc_close";
      ASSERT_TRUE(calls.ends_with(close)) << calls;
      calls.resize(calls.size() - close.size());
    }
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(FakeLibrary, EncodeResultsCrossTheInterface) {
  // NVENC opens H.264 directly, so no decoder probe takes part.
  const FakeNativeScenario nvenc{1, 0, "", 0, nullptr, {}};
  set_(&nvenc);
  auto encoder = VideoEncoder::create(64, 64, 1000000, 1, library_->encoder_backends(),
                                      library_->decoder_opener());
  ASSERT_TRUE(encoder);
  const std::vector<std::uint8_t> frame(64 * 64 * 4);
  auto out = encoder->encode(frame, 256, false);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, std::vector<std::uint8_t>{0x4E});
  // A picture shorter than its stride claims never reaches the library.
  auto short_frame = encoder->encode(std::span(frame).first(frame.size() - 1), 256, false);
  ASSERT_FALSE(short_frame);
  // The wrapper's refusal is reported with the same message form as a library error code.
  EXPECT_EQ(short_frame.error().message, "nvenc encode -1");

  const FakeNativeScenario vaapi{0, 0, nullptr, 1, "", {}};
  set_(&vaapi);
  auto failing = VideoEncoder::create(64, 64, 1000000, 1, library_->encoder_backends(),
                                      library_->decoder_opener());
  ASSERT_TRUE(failing);
  auto failed = failing->encode(frame, 256, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "vaenc encode -3");
}

// A frame the session was not opened for (narrower rows, too few of them) is refused
// before the library, which reads width × 4 bytes of `height` rows on trust.
TEST_F(FakeLibrary, FramesThatDoNotFitTheSessionNeverReachTheLibrary) {
  const FakeNativeScenario nvenc{1, 0, "", 0, nullptr, {}};
  struct Case {
    const char* name;
    std::size_t stride;
    std::size_t rows;
    bool reaches;
  };
  const Case cases[] = {
      {"the opened size", 64 * 4, 64, true},
      {"padded rows", 64 * 4 + 64, 64, true},
      {"a narrower frame", 48 * 4, 64, false},
      {"a narrower frame with rows to spare", 48 * 4, 90, false},
      {"a shorter frame", 64 * 4, 63, false},
      {"no stride", 0, 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the scenario empties the log, so the search below sees only this case's encode.
    set_(&nvenc);
    auto encoder = VideoEncoder::create(64, 64, 1000000, 1, library_->encoder_backends(),
                                        library_->decoder_opener());
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->label(), "NVENC");
    // The max keeps the "no stride" buffer non-empty: 1 × 64 bytes, with a stride of 0.
    const std::vector<std::uint8_t> frame(std::max<std::size_t>(c.stride, 1) * c.rows);
    auto out = encoder->encode(frame, c.stride, false);
    const std::string calls = log_();
    // The log is the only evidence of whether the library's encode was reached, since a refusal
    // and a library error read alike.
    EXPECT_EQ(calls.find("nvenc_encode") != std::string::npos, c.reaches) << calls;
    if (c.reaches) {
      EXPECT_TRUE(out);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, "nvenc encode -1");
    }
  }
}

}  // namespace
}  // namespace vx::native
