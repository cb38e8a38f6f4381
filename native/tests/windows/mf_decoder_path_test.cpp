// The Media Foundation decoder's own path over a stand-in decoder transform: the type
// it sets, a stream whose real format only shows with the first picture (padded rows
// and a padded luma plane), and the results a viewer gets back.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mf_decoder.hpp"
#include "stub_transform.hpp"
#include "vx/codec/yuv.hpp"
#include "vx/native/native_codec.h"

namespace vx::native {
namespace {

using Bytes = std::vector<std::uint8_t>;
using win::ComPtr;

constexpr int kW = 64, kH = 36;  // the size the peer announced
constexpr int kPitch = 80;       // the decoder's row pitch
constexpr int kRows = 48;        // its luma plane, aligned to 16 rows

struct DecoderState {
  bool announce_format = true;  // the first output asks for the real format
  bool emit = true;             // a picture comes out for each input
  int refs = 0;
  std::vector<GUID> input_subtypes;
  int output_types_set = 0;
};

// Luma and chroma values of the stand-in's picture; padding bytes are 0xEE.
std::uint8_t luma(int x, int y) { return std::uint8_t(16 + (x * 3 + y * 5) % 220); }
std::uint8_t chroma(int x, int y) { return std::uint8_t(64 + (x * 7 + y * 11) % 128); }

class FakeDecoder final : public testing::StubTransform {
 public:
  explicit FakeDecoder(std::shared_ptr<DecoderState> s)
      : StubTransform(s->refs), s_(std::move(s)) {}

  HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType* type, DWORD) override {
    GUID subtype{};
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    s_->input_subtypes.push_back(subtype);
    return S_OK;
  }
  // Only its own padded layout, as decoders for aligned streams do.
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
    UINT32 w = 0, h = 0;
    MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h);
    if (h != kRows) {
      return MF_E_INVALIDMEDIATYPE;
    }
    ++s_->output_types_set;
    format_known_ = !s_->announce_format || s_->output_types_set > 1;
    current_ = type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD i, IMFMediaType** out) override {
    if (i > 0) {
      return MF_E_NO_MORE_TYPES;
    }
    ComPtr<IMFMediaType> type;
    MFCreateMediaType(&type);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, kW, kRows);
    type->SetUINT32(MF_MT_DEFAULT_STRIDE, kPitch);
    *out = type.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType** out) override {
    return current_ ? current_.CopyTo(out) : MF_E_TRANSFORM_TYPE_NOT_SET;
  }
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    *info = {};
    info->cbSize = kPitch * kRows * 3 / 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample*, DWORD) override {
    pending_ = s_->emit;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER* out,
                                          DWORD*) override {
    if (!pending_) {
      return MF_E_TRANSFORM_NEED_MORE_INPUT;
    }
    if (!format_known_) {
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    pending_ = false;
    ComPtr<IMFMediaBuffer> buffer;
    out->pSample->GetBufferByIndex(0, &buffer);
    BYTE* data = nullptr;
    DWORD capacity = 0;
    buffer->Lock(&data, &capacity, nullptr);
    std::fill(data, data + capacity, 0xEE);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        data[y * kPitch + x] = luma(x, y);
      }
    }
    for (int y = 0; y < kH / 2; ++y) {
      for (int x = 0; x < kW; ++x) {
        data[kPitch * kRows + y * kPitch + x] = chroma(x, y);
      }
    }
    buffer->Unlock();
    buffer->SetCurrentLength(kPitch * kRows * 3 / 2);
    return S_OK;
  }

 private:
  std::shared_ptr<DecoderState> s_;
  ComPtr<IMFMediaType> current_;
  bool format_known_ = false;
  bool pending_ = false;
};

// The picture the stand-in decodes, as the viewer should see it.
Bytes expected_rgba() {
  Bytes nv12(kW * kH * 3 / 2);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      nv12[y * kW + x] = luma(x, y);
    }
  }
  for (int y = 0; y < kH / 2; ++y) {
    for (int x = 0; x < kW; ++x) {
      nv12[kW * kH + y * kW + x] = chroma(x, y);
    }
  }
  Bytes rgba(kW * kH * 4);
  codec::nv12_to_rgba(nv12, kW, kH, rgba);
  return rgba;
}

class DecoderPath : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(win::start_media_foundation()); }

  // A decoder record over a new stand-in, configured as mfdec_open configures one.
  std::unique_ptr<MfDecoder> open(int codec) {
    auto d = std::make_unique<MfDecoder>();
    d->transform = win::adopt<IMFTransform>(new FakeDecoder(state_));
    if (!win::configure_decoder(d->transform.Get(), codec, kW, kH)) {
      return nullptr;
    }
    d->codec = codec;
    d->width = kW;
    d->height = kH;
    return d;
  }
  int decode(MfDecoder* d, Bytes& out, int& w, int& h) {
    const Bytes unit = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
    return mfdec_decode(d, unit.data(), int(unit.size()), out.data(), int(out.size()), &w, &h);
  }

  std::shared_ptr<DecoderState> state_ = std::make_shared<DecoderState>();
};

TEST_F(DecoderPath, TheStreamsRealFormatIsTakenAndItsPaddingDropped) {
  auto d = open(2);
  ASSERT_TRUE(d) << "the decoder's own output type was not taken";
  EXPECT_EQ(state_->input_subtypes, std::vector{MFVideoFormat_HEVC});
  Bytes out(kW * kH * 4);
  int w = -1, h = -1;
  ASSERT_EQ(decode(d.get(), out, w, h), 1);
  EXPECT_EQ(state_->output_types_set, 2) << "the announced format is taken once more";
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  EXPECT_EQ(out, expected_rgba());
  // The next picture comes straight out.
  ASSERT_EQ(decode(d.get(), out, w, h), 1);
  EXPECT_EQ(out, expected_rgba());
  d.reset();
  EXPECT_EQ(state_->refs, 0);
}

TEST_F(DecoderPath, NoPictureOrNoRoomForIt) {
  state_->announce_format = false;
  state_->emit = false;
  auto d = open(3);
  ASSERT_TRUE(d);
  EXPECT_EQ(state_->input_subtypes, std::vector{MFVideoFormat_AV1});
  Bytes out(kW * kH * 4);
  int w = -1, h = -1;
  EXPECT_EQ(decode(d.get(), out, w, h), 0) << "input taken, nothing out yet";
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);

  state_->emit = true;
  Bytes small(kW * kH * 4 - 1);
  EXPECT_EQ(decode(d.get(), small, w, h), VX_NATIVE_BUFFER_TOO_SMALL);
  ASSERT_EQ(decode(d.get(), out, w, h), 1) << "the same decoder serves the next frame";
  EXPECT_EQ(out, expected_rgba());
}

}  // namespace
}  // namespace vx::native
