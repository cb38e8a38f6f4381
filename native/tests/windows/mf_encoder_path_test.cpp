// The Media Foundation encoder's own path, from activation to close, over a stand-in
// transform: what it negotiates, what pictures it hands over, how the transform's
// output reaches the caller, and what the transform is told.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_transform.hpp"
#include "mf_encoder.hpp"
#include "vx/codec/yuv.hpp"
#include "vx/native/native_codec.h"

namespace vx::native {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FakeTransformRegistration;
using testing::FakeTransformState;
using win::activate_encoder;
using win::EncoderDevice;

// The frame size every test here encodes.
constexpr int kW = 64, kH = 32;
// Each row is 272 bytes: 256 bytes of pixels and 16 bytes of 0xEE padding. The pictures the
// transform receives must not contain that padding.
constexpr std::size_t kStride = kW * 4 + 16;  // rows with padding

// The start code and parameter sets that the tests expect in front of a key frame's output once
// the encoder rewrites it.
const Bytes kSc = {0, 0, 0, 1};
const Bytes kSps = {0x67, 0x64, 0x00, 0x1f};
const Bytes kPps = {0x68, 0xee, 0x3c};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// avcC with one SPS and one PPS, announcing NAL lengths of `length_size` bytes.
Bytes avcc(int length_size = 4) {
  // The fifth byte is 0xFC | (length_size - 1): 4 gives 0xFF and 2 gives 0xFD. The 16-bit lengths
  // 4 and 3 match the sizes of kSps and kPps.
  return concat({{0x01, 0x64, 0x00, 0x1f, static_cast<std::uint8_t>(0xFC | (length_size - 1)), 0xE1,
                  0x00, 0x04},
                 kSps,
                 {0x01, 0x00, 0x03},
                 kPps});
}

// The form the tests expect the encoder's output to take: every unit preceded by a 4-byte start
// code.
Bytes annexb(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), kSc.begin(), kSc.end());
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The blue channel shifts with the frame number, so successive inputs differ. Alpha is fixed at
// 0x7F, and the padding stays 0xEE.
Bytes desktop(int frame) {
  Bytes bgra(kStride * kH, 0xEE);
  for (std::size_t y = 0; y < kH; ++y) {
    for (std::size_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &bgra[y * kStride + x * 4];
      p[0] = std::uint8_t(x * 4 + frame);
      p[1] = std::uint8_t(y * 8);
      p[2] = std::uint8_t(x ^ y);
      p[3] = 0x7F;
    }
  }
  return bgra;
}

class EncoderPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win::start_media_foundation());
    // By default the output type carries an avcC with both parameter sets.
    state_->sequence_header = avcc();
  }
  std::unique_ptr<MfEncoder> open(bool allow444 = false) {
    // The registration lives only inside open(), so the factory is unregistered as soon as open
    // returns. activate_encoder must therefore create the transform before that.
    FakeTransformRegistration registration(state_,
                                           L"Intel\u00AE Quick Sync Video H.264 Encoder MFT");
    if (registration.activate() == nullptr) {
      ADD_FAILURE() << "the stand-in transform was not enumerated";
      return nullptr;
    }
    return activate_encoder(registration.activate(), 1, EncoderDevice{},
                            {kW, kH, 1000000, allow444, 1});
  }
  // Encodes one frame into a buffer of `capacity` bytes; returns the code and the bytes.
  std::pair<int, Bytes> encode(MfEncoder* e, int frame, bool key, std::size_t capacity = 4096) {
    const Bytes bgra = desktop(frame);
    Bytes out(capacity);
    int length = -1;
    const int r = mfenc_encode(e, bgra.data(), int(kStride), key ? 1 : 0, out.data(),
                               int(out.size()), &length);
    // On any nonzero code the bytes are emptied, so comparisons only look at successful output.
    out.resize(r == 0 ? std::size_t(length) : 0);
    return {r, out};
  }

  std::shared_ptr<FakeTransformState> state_ = std::make_shared<FakeTransformState>();
};

TEST_F(EncoderPath, InputFormatsAreOfferedBestFirstAndFilledToMatch) {
  const Bytes bgra = desktop(0);
  Bytes nv12(kW * kH * 3 / 2), ayuv(kW * kH * 4), rgb;
  codec::bgra_to_nv12(bgra, kStride, kW, kH, nv12);
  bgra_to_ayuv(bgra, kStride, kW, kH, ayuv);
  for (std::size_t y = 0; y < kH; ++y) {
    rgb.insert(rgb.end(), bgra.begin() + y * kStride, bgra.begin() + y * kStride + kW * 4);
  }
  const struct {
    const char* what;
    std::vector<GUID> accepted;
    bool allow444;
    int chroma;
    const char* label;
    std::vector<GUID> tried;
    std::uint32_t profile;  // of the accepted output type
    Bytes picture;
  } cases[] = {
      {"NV12 only",
       {MFVideoFormat_NV12},
       false,
       1,
       "QSV H.264",
       {MFVideoFormat_RGB32, MFVideoFormat_ARGB32, MFVideoFormat_NV12},
       100,
       nv12},
      {"RGB taken as it is",
       {MFVideoFormat_RGB32},
       true,
       1,
       "QSV H.264",
       {MFVideoFormat_AYUV, MFVideoFormat_RGB32},
       100,
       rgb},
      {"4:4:4 when allowed",
       {MFVideoFormat_AYUV, MFVideoFormat_NV12},
       true,
       3,
       "QSV H.264 4:4:4",
       {MFVideoFormat_AYUV},
       244,
       ayuv},
      {"4:4:4 not allowed",
       {MFVideoFormat_AYUV, MFVideoFormat_NV12},
       false,
       1,
       "QSV H.264",
       {MFVideoFormat_RGB32, MFVideoFormat_ARGB32, MFVideoFormat_NV12},
       100,
       nv12},
  };
  for (const auto& c : cases) {
    // Fresh state for each case, so input_tries and output_profiles hold only that case's
    // negotiation.
    state_ = std::make_shared<FakeTransformState>();
    state_->sequence_header = avcc();
    state_->accepted_inputs = c.accepted;
    auto e = open(c.allow444);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->chroma, c.chroma) << c.what;
    EXPECT_STREQ(mfenc_label(e.get()), c.label) << c.what;
    // Each refused format is offered twice (output type first, then input type first).
    std::vector<GUID> distinct;
    // Collapses runs of the same subtype, so a format offered twice in a row appears once in
    // distinct.
    for (const GUID& g : state_->input_tries) {
      if (distinct.empty() || distinct.back() != g) {
        distinct.push_back(g);
      }
    }
    EXPECT_EQ(distinct, c.tried) << c.what;
    // The last offered output profile belongs to the accepted type: 100 in the 4:2:0 cases and 244
    // in the 4:4:4 case.
    EXPECT_EQ(state_->output_profiles.back(), c.profile) << c.what;
    ASSERT_EQ(encode(e.get(), 0, true).first, 0) << c.what;
    ASSERT_EQ(state_->inputs.size(), 1u);
    // The single input must match the reference conversion of the padded picture into the accepted
    // format.
    EXPECT_EQ(state_->inputs[0], c.picture) << c.what;
  }
}

TEST_F(EncoderPath, LengthPrefixedOutputLeavesAsAnnexBWithTheSetsInFrontOnce) {
  state_->accepted_inputs = {MFVideoFormat_NV12};
  auto e = open();
  ASSERT_TRUE(e);
  // The encoder must have asked the transform for low latency, and it must have sent the two
  // messages below in this order.
  EXPECT_EQ(MFGetAttributeUINT32(state_->attributes.Get(), MF_LOW_LATENCY, 0), 1u);
  EXPECT_EQ(state_->messages,
            (std::vector{MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM}));

  const auto [r0, first] = encode(e.get(), 0, true);
  ASSERT_EQ(r0, 0);
  // The avcC parameter sets reach the caller as start-code units in front of the first frame only.
  EXPECT_EQ(first, concat({kSc, kSps, kSc, kPps, annexb(FakeTransformState::units(0))}));
  const auto [r1, second] = encode(e.get(), 1, false);
  ASSERT_EQ(r1, 0);
  EXPECT_EQ(second, annexb(FakeTransformState::units(1)));

  // The key flag of each encode call must become the sample's clean-point attribute.
  EXPECT_EQ(state_->times, (std::vector<LONGLONG>{0, 83333}));
  EXPECT_EQ(state_->clean_points, (std::vector<bool>{true, false}));

  e.reset();  // closing
  // The last three messages sent at close, in order.
  const std::vector<MFT_MESSAGE_TYPE> tail(state_->messages.end() - 3, state_->messages.end());
  EXPECT_EQ(tail, (std::vector{MFT_MESSAGE_NOTIFY_END_OF_STREAM, MFT_MESSAGE_COMMAND_DRAIN,
                               MFT_MESSAGE_COMMAND_FLUSH}));
  // At most the activation object's own reference may remain.
  EXPECT_LE(state_->refs, 1);
}

TEST_F(EncoderPath, TooSmallABufferPutsTheSetsInFrontOfTheNextFrame) {
  state_->accepted_inputs = {MFVideoFormat_NV12};
  // Two-byte length prefixes with a matching avcC, in samples the transform allocates itself.
  state_->nal_length_size = 2;
  state_->sequence_header = avcc(2);
  state_->provides_samples = true;
  auto e = open();
  ASSERT_TRUE(e);
  const Bytes first = annexb(FakeTransformState::units(0));
  // The capacity fits the frame's own units but not the parameter sets as well, so the call fails.
  // The parameter sets then travel with the next frame.
  EXPECT_EQ(encode(e.get(), 0, true, first.size()).first, VX_NATIVE_BUFFER_TOO_SMALL);
  const auto [r, second] = encode(e.get(), 1, false);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(second, concat({kSc, kSps, kSc, kPps, annexb(FakeTransformState::units(1))}));
}

TEST_F(EncoderPath, AFormatChangeOnTheFirstOutputIsTakenWithItsParameterSets) {
  state_->accepted_inputs = {MFVideoFormat_NV12};
  state_->sequence_header = {};
  // The output type has no header at first, so the parameter sets can only come from the type set
  // after the format change.
  state_->changes_format = true;
  state_->header_after_change = avcc();
  auto e = open();
  ASSERT_TRUE(e);
  const auto [r0, first] = encode(e.get(), 0, true);
  ASSERT_EQ(r0, 0);
  EXPECT_EQ(first, concat({kSc, kSps, kSc, kPps, annexb(FakeTransformState::units(0))}));
  const auto [r1, second] = encode(e.get(), 1, false);
  ASSERT_EQ(r1, 0);
  EXPECT_EQ(second, annexb(FakeTransformState::units(1)));
}

// Vendor transforms are asynchronous: they ask for input and announce output by events.
TEST_F(EncoderPath, AnAsynchronousTransformIsDrivenByItsEvents) {
  state_->accepted_inputs = {MFVideoFormat_NV12};
  state_->asynchronous = true;
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->asynchronous);
  EXPECT_EQ(MFGetAttributeUINT32(state_->attributes.Get(), MF_TRANSFORM_ASYNC_UNLOCK, 0), 1u);
  const auto [r0, first] = encode(e.get(), 0, true);
  ASSERT_EQ(r0, 0);
  EXPECT_EQ(first, concat({kSc, kSps, kSc, kPps, annexb(FakeTransformState::units(0))}));
  const auto [r1, second] = encode(e.get(), 1, false);
  ASSERT_EQ(r1, 0);
  EXPECT_EQ(second, annexb(FakeTransformState::units(1)));
  // Three need-input events: one at start of stream and one after each of the two outputs.
  EXPECT_EQ(state_->need_input_events, 3);
}

// An output event that never comes costs one wait; what the transform has is still taken.
TEST_F(EncoderPath, OutputWithoutItsEventIsStillCollected) {
  state_->accepted_inputs = {MFVideoFormat_NV12};
  state_->asynchronous = true;
  // With no have-output event, the encoder must still call ProcessOutput after its wait.
  state_->announces_output = false;
  auto e = open();
  ASSERT_TRUE(e);
  const auto [r, first] = encode(e.get(), 0, true);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(first, concat({kSc, kSps, kSc, kPps, annexb(FakeTransformState::units(0))}));
}

TEST_F(EncoderPath, ATransformThatTakesNoTypeIsLetGo) {
  state_->accepted_inputs = {};
  // allow444 is set so the 4:4:4 formats are offered too. That is why the expected count below
  // includes both format lists, each offered twice.
  EXPECT_FALSE(open(true));
  EXPECT_LE(state_->refs, 1);
  // Every format, both orders, with and without 4:4:4.
  EXPECT_EQ(state_->input_tries.size(), 2u * (4 + 3));
}

}  // namespace
}  // namespace vx::native
