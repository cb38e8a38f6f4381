// HEVC and AV1 (and H.264) decoding through a Media Foundation decoder transform: the
// platform's own decoder class first, then whatever the enumeration offers. Pictures
// leave as RGBA through the same NV12 conversion the rest of the system uses.
#include <wmcodecdsp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "debug.hpp"
#include "mf_decoder.hpp"
#include "nv12_layout.hpp"
#include "vx/codec/yuv.hpp"
#include "vx/native/native_codec.h"

using namespace vx::native::win;

namespace {

constexpr int kMaxSide = 16384;

// The platform's HEVC decoder and the AV1 one of its video extension; the compiler's
// headers name neither.
constexpr GUID kHevcDecoder = {
    0x420a51a3, 0xd605, 0x430c, {0xb4, 0xfc, 0x45, 0x27, 0x4f, 0xa6, 0xc5, 0x62}};
constexpr GUID kAv1Decoder = {
    0x03e73ad2, 0x31df, 0x4b76, {0x9c, 0xb0, 0x1a, 0x3f, 0xbf, 0xe7, 0x8d, 0x66}};

const GUID& input_subtype(int codec) {
  switch (codec) {
    case 2:
      return MFVideoFormat_HEVC;
    case 3:
      return MFVideoFormat_AV1;
    default:
      return MFVideoFormat_H264;
  }
}

const GUID& platform_decoder(int codec) {
  switch (codec) {
    case 2:
      return kHevcDecoder;
    case 3:
      return kAv1Decoder;
    default:
      return CLSID_CMSH264DecoderMFT;
  }
}

ComPtr<IMFMediaType> video_type(const GUID& subtype, int width, int height) {
  ComPtr<IMFMediaType> type;
  if (FAILED(MFCreateMediaType(&type)) ||
      FAILED(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) ||
      FAILED(type->SetGUID(MF_MT_SUBTYPE, subtype)) ||
      FAILED(MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, width, height)) ||
      FAILED(type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive))) {
    return nullptr;
  }
  return type;
}

// The decoder's own NV12 output type. A decoder announces the stream's real (often
// padded) size only once it has seen it, and stops until that type is taken.
bool take_offered_nv12(IMFTransform* t) {
  for (DWORD i = 0;; ++i) {
    ComPtr<IMFMediaType> type;
    if (FAILED(t->GetOutputAvailableType(0, i, &type))) {
      return false;
    }
    GUID subtype{};
    if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_NV12) {
      return SUCCEEDED(t->SetOutputType(0, type.Get(), 0));
    }
  }
}

}  // namespace

bool vx::native::win::configure_decoder(IMFTransform* t, int codec, int width, int height) {
  const auto in = video_type(input_subtype(codec), width, height);
  if (!in || FAILED(in->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1)) ||
      FAILED(t->SetInputType(0, in.Get(), 0))) {
    return false;
  }
  const auto out = video_type(MFVideoFormat_NV12, width, height);
  if (!out || (FAILED(t->SetOutputType(0, out.Get(), 0)) && !take_offered_nv12(t))) {
    return false;
  }
  t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  return true;
}

namespace {

ComPtr<IMFTransform> platform_transform(int codec, int width, int height) {
  ComPtr<IMFTransform> t;
  if (FAILED(CoCreateInstance(platform_decoder(codec), nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&t))) ||
      !configure_decoder(t.Get(), codec, width, height)) {
    return nullptr;
  }
  return t;
}

ComPtr<IMFTransform> enumerated_transform(int codec, int width, int height) {
  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, input_subtype(codec)};
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_NV12};
  for (UINT32 flags :
       {UINT32{MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER},
        UINT32{MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER}}) {
    ActivateList list;
    MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER, flags, &input, &output, list.out_items(),
              list.out_count());
    for (IMFActivate* a : list.items()) {
      ComPtr<IMFTransform> t;
      if (SUCCEEDED(a->ActivateObject(IID_PPV_ARGS(&t))) &&
          configure_decoder(t.Get(), codec, width, height)) {
        return t;
      }
      t.Reset();
      a->ShutdownObject();
    }
  }
  return nullptr;
}

// Where the decoder put the picture in its output buffer: at least the opened size,
// more when its current output type says so.
vx::native::Nv12Layout output_layout(IMFTransform* t, int width, int height) {
  vx::native::Nv12Layout layout{static_cast<std::size_t>(width), static_cast<std::size_t>(height)};
  ComPtr<IMFMediaType> type;
  if (FAILED(t->GetOutputCurrentType(0, &type))) {
    return layout;
  }
  UINT32 w = 0, h = 0;
  if (SUCCEEDED(MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &w, &h))) {
    layout.pitch = std::max<std::size_t>(layout.pitch, w);
    layout.rows = std::max<std::size_t>(layout.rows, h);
  }
  const auto stride = static_cast<INT32>(MFGetAttributeUINT32(type.Get(), MF_MT_DEFAULT_STRIDE, 0));
  if (stride > 0) {
    layout.pitch = std::max<std::size_t>(layout.pitch, static_cast<std::size_t>(stride));
  }
  return layout;
}

// One ProcessOutput; a null sample when no picture came out.
ComPtr<IMFSample> take_output(MfDecoder& d, HRESULT& hr) {
  MFT_OUTPUT_STREAM_INFO info{};
  if (FAILED(hr = d.transform->GetOutputStreamInfo(0, &info))) {
    return nullptr;
  }
  ComPtr<IMFSample> ours;
  if ((info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) == 0) {
    const DWORD size = info.cbSize != 0 ? info.cbSize : DWORD(d.width) * DWORD(d.height) * 2;
    if (!(ours = memory_sample(size))) {
      hr = E_OUTOFMEMORY;
      return nullptr;
    }
  }
  MFT_OUTPUT_DATA_BUFFER buffer{};
  buffer.pSample = ours.Get();
  DWORD status = 0;
  hr = d.transform->ProcessOutput(0, 1, &buffer, &status);
  const auto events = adopt(buffer.pEvents);
  ComPtr<IMFSample> sample;
  if (ours) {
    sample = ours;
  } else {
    sample = adopt(buffer.pSample);
  }
  return SUCCEEDED(hr) ? sample : nullptr;
}

int decode(MfDecoder* d, const std::uint8_t* data, int length, std::uint8_t* out, int capacity,
           int* width, int* height) {
  if (d == nullptr || data == nullptr || length <= 0 || out == nullptr || width == nullptr ||
      height == nullptr || capacity < 0) {
    return VX_NATIVE_BAD_ARGUMENT;
  }
  *width = 0;
  *height = 0;
  auto input = memory_sample(static_cast<DWORD>(length));
  ComPtr<IMFMediaBuffer> buffer;
  if (!input || FAILED(input->GetBufferByIndex(0, &buffer))) {
    return VX_NATIVE_INPUT_FAILED;
  }
  {
    const BufferLock lock(buffer.Get());
    if (!lock.locked() || lock.whole().size() < static_cast<std::size_t>(length)) {
      return VX_NATIVE_INPUT_FAILED;
    }
    std::copy_n(data, length, lock.whole().data());
  }
  buffer->SetCurrentLength(static_cast<DWORD>(length));
  if (const HRESULT hr = d->transform->ProcessInput(0, input.Get(), 0);
      FAILED(hr) && hr != MF_E_NOTACCEPTING) {
    return 0;
  }
  HRESULT hr = S_OK;
  auto picture = take_output(*d, hr);
  // The first picture of a stream usually comes with its real format; once that is
  // taken, the same picture is ready.
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE && take_offered_nv12(d->transform.Get())) {
    picture = take_output(*d, hr);
  }
  if (!picture) {
    return 0;
  }
  const auto contiguous = contiguous_buffer(picture.Get());
  const BufferLock lock(contiguous.Get());
  if (!lock.locked()) {
    return 0;
  }
  const auto w = static_cast<std::uint32_t>(d->width);
  const auto h = static_cast<std::uint32_t>(d->height);
  if (static_cast<std::size_t>(capacity) < std::size_t{w} * h * 4) {
    return VX_NATIVE_BUFFER_TOO_SMALL;
  }
  const auto nv12 = vx::native::pack_nv12(
      lock.data(), output_layout(d->transform.Get(), d->width, d->height), w, h, d->compact);
  if (nv12.empty()) {
    return 0;
  }
  vx::codec::nv12_to_rgba(nv12, w, h, {out, std::size_t{w} * h * 4});
  *width = d->width;
  *height = d->height;
  return 1;
}

}  // namespace

extern "C" {

MfDecoder* mfdec_open(int codec, int width, int height) try {
  // The size comes from the peer: no NV12 picture has an odd or empty side, and none
  // this system sends is larger than a 16K screen.
  if (width < 2 || height < 2 || width > kMaxSide || height > kMaxSide || width % 2 != 0 ||
      height % 2 != 0) {
    return nullptr;
  }
  if (!start_media_foundation()) {
    vx::native::debug_line("mfdec", "MFStartup failed");
    return nullptr;
  }
  auto d = std::make_unique<MfDecoder>();
  d->codec = codec;
  d->width = width;
  d->height = height;
  d->transform = platform_transform(codec, width, height);
  if (!d->transform) {
    d->transform = enumerated_transform(codec, width, height);
  }
  if (!d->transform) {
    vx::native::debug_line("mfdec", "no decoder MFT for codec " + std::to_string(codec));
    return nullptr;
  }
  d->ready = true;
  return d.release();
} catch (const std::bad_alloc&) {
  return nullptr;
}

int mfdec_decode(MfDecoder* decoder, const uint8_t* data, int length, uint8_t* out, int capacity,
                 int* width, int* height) try {
  return decode(decoder, data, length, out, capacity, width, height);
} catch (const std::bad_alloc&) {
  return VX_NATIVE_OUT_OF_MEMORY;
}

void mfdec_close(MfDecoder* decoder) { delete decoder; }

}  // extern "C"
