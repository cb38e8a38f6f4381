// Encoding one desktop picture with the Media Foundation encoder: the picture goes in
// from system memory (converted to NV12 or AYUV here unless the transform takes RGB),
// and what comes out leaves as an Annex-B access unit with the parameter sets in front
// of the first one.
#include <algorithm>
#include <new>
#include <vector>

#include "debug.hpp"
#include "mf_encoder.hpp"
#include "vx/codec/yuv.hpp"
#include "vx/native/native_codec.h"

using vx::native::InputFormat;
using namespace vx::native::win;

namespace {

constexpr LONGLONG kFrameDuration = 83333;  // 1/120 s in 100-ns units
constexpr DWORD kDefaultOutputSize = 262144;

// One ProcessOutput: the sample that came out, or null with `hr` saying why.
ComPtr<IMFSample> process_output(MfEncoder& e, HRESULT& hr) {
  MFT_OUTPUT_STREAM_INFO info{};
  if (FAILED(hr = e.transform->GetOutputStreamInfo(0, &info))) {
    return nullptr;
  }
  ComPtr<IMFSample> ours;
  if ((info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) == 0) {
    ours = memory_sample(info.cbSize != 0 ? info.cbSize : kDefaultOutputSize);
    if (!ours) {
      hr = E_OUTOFMEMORY;
      return nullptr;
    }
  }
  MFT_OUTPUT_DATA_BUFFER buffer{};
  buffer.dwStreamID = 0;
  buffer.pSample = ours.Get();
  DWORD status = 0;
  hr = e.transform->ProcessOutput(0, 1, &buffer, &status);
  const auto events = adopt(buffer.pEvents);
  // A transform that provides its samples hands over a reference to its own.
  auto sample = ours ? ours : adopt(buffer.pSample);
  return SUCCEEDED(hr) ? sample : nullptr;
}

// A transform may change its output format (some do on their first output); until the
// format it now offers is taken, it gives nothing more. New parameter sets go in front
// of the next output.
bool take_new_output_type(MfEncoder& e) {
  ComPtr<IMFMediaType> type;
  if (FAILED(e.transform->GetOutputAvailableType(0, 0, &type)) ||
      FAILED(e.transform->SetOutputType(0, type.Get(), 0))) {
    return false;
  }
  auto header = read_sequence_header(e.transform.Get(), e.codec);
  if (!header.annexb.empty() && header.annexb != e.header.annexb) {
    e.header = std::move(header);
    e.header_sent = false;
  }
  return true;
}

// Any Annex-B, AV1 or length-prefixed output becomes the caller's access unit.
int collect_output(MfEncoder& e, std::uint8_t* out, int capacity, int& length) {
  HRESULT hr = S_OK;
  auto sample = process_output(e, hr);
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE && take_new_output_type(e)) {
    sample = process_output(e, hr);
  }
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
    return 0;
  }
  if (!sample) {
    return VX_NATIVE_OUTPUT_FAILED;
  }
  const auto contiguous = contiguous_buffer(sample.Get());
  const BufferLock lock(contiguous.Get());
  if (!lock.locked()) {
    return VX_NATIVE_OUTPUT_FAILED;
  }
  const auto data = lock.data();
  if (data.empty()) {
    return 0;
  }
  const std::vector<std::uint8_t> unit =
      e.codec == 3 ? std::vector<std::uint8_t>(data.begin(), data.end())
                   : vx::native::to_annexb(data, e.header.nal_length_size);
  return vx::native::place_output(e.codec, unit, e.header, e.header_sent,
                                  {out, static_cast<std::size_t>(capacity)}, length);
}

// The picture in the transform's input format, in a new sample.
ComPtr<IMFSample> input_sample(const MfEncoder& e, const std::uint8_t* bgra, int stride) {
  const auto w = static_cast<std::uint32_t>(e.width);
  const auto h = static_cast<std::uint32_t>(e.height);
  const std::size_t size = vx::native::input_size(e.input, w, h);
  auto sample = memory_sample(static_cast<DWORD>(size));
  if (!sample) {
    return nullptr;
  }
  ComPtr<IMFMediaBuffer> buffer;
  if (FAILED(sample->GetBufferByIndex(0, &buffer))) {
    return nullptr;
  }
  {
    const BufferLock lock(buffer.Get());
    if (!lock.locked() || lock.whole().size() < size) {
      return nullptr;
    }
    const std::span<const std::uint8_t> picture(bgra, std::size_t(stride) * h);
    const auto dst = lock.whole().first(size);
    if (is_rgb(e.input)) {
      for (std::size_t y = 0; y < h; ++y) {
        std::copy_n(bgra + y * stride, std::size_t{w} * 4, dst.data() + y * w * 4);
      }
    } else if (e.input == InputFormat::Ayuv) {
      vx::native::bgra_to_ayuv(picture, static_cast<std::size_t>(stride), w, h, dst);
    } else {
      vx::codec::bgra_to_nv12(picture, static_cast<std::size_t>(stride), w, h, dst);
    }
  }
  if (FAILED(buffer->SetCurrentLength(static_cast<DWORD>(size)))) {
    return nullptr;
  }
  return sample;
}

// Clean points on the input ask for a key frame in Media Foundation's own terms; vendor
// transforms listen to their codec interface instead.
void request_key_frame(MfEncoder& e, IMFSample* sample) {
  sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
  if (e.codec_api) {
    VARIANT one;
    VariantInit(&one);
    one.vt = VT_UI4;
    one.ulVal = 1;
    e.codec_api->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &one);
  }
}

int encode(MfEncoder* e, const std::uint8_t* bgra, int stride, int force_keyframe,
           std::uint8_t* out, int capacity, int* out_length) {
  if (e == nullptr || bgra == nullptr || out == nullptr || out_length == nullptr || capacity < 0 ||
      stride < e->width * 4) {
    return VX_NATIVE_BAD_ARGUMENT;
  }
  *out_length = 0;
  if (e->asynchronous) {
    wait_for_event(e->events.Get(), METransformNeedInput, std::chrono::milliseconds(80));
  }
  auto sample = input_sample(*e, bgra, stride);
  if (!sample) {
    return VX_NATIVE_INPUT_FAILED;
  }
  sample->SetSampleTime(e->sample_time);
  sample->SetSampleDuration(kFrameDuration);
  if (force_keyframe != 0) {
    request_key_frame(*e, sample.Get());
  }
  e->sample_time += kFrameDuration;
  if (const HRESULT hr = e->transform->ProcessInput(0, sample.Get(), 0);
      FAILED(hr) && hr != MF_E_NOTACCEPTING) {
    return VX_NATIVE_CODEC_FAILED;
  }
  if (!e->asynchronous) {
    return collect_output(*e, out, capacity, *out_length);
  }
  const bool ready =
      wait_for_event(e->events.Get(), METransformHaveOutput, std::chrono::milliseconds(200));
  const int result = collect_output(*e, out, capacity, *out_length);
  return ready ? result : 0;
}

}  // namespace

MfEncoder::~MfEncoder() {
  if (transform) {
    transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
    if (manager) {
      transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0);
    }
  }
}

extern "C" {

MfEncoder* mfenc_open(int width, int height, int bitrate, int preset, int allow444, int ceiling,
                      int* codec, int* chroma) try {
  (void)preset;  // the preset reaches this encoder only through allow444 and the bitrate
  if (width < 32 || height < 32 || width % 2 != 0 || height % 2 != 0) {
    return nullptr;
  }
  if (!start_media_foundation()) {
    vx::native::debug_line("mfenc", "MFStartup failed");
    return nullptr;
  }
  const int best = ceiling <= 0 || ceiling > 3 ? 3 : ceiling;
  auto encoder = open_hardware_encoder({width, height, bitrate, allow444 != 0, best});
  if (!encoder) {
    return nullptr;
  }
  if (codec != nullptr) {
    *codec = encoder->codec;
  }
  if (chroma != nullptr) {
    *chroma = encoder->chroma;
  }
  return encoder.release();
} catch (const std::bad_alloc&) {
  return nullptr;
}

int mfenc_encode(MfEncoder* encoder, const uint8_t* bgra, int stride, int force_keyframe,
                 uint8_t* out, int capacity, int* out_length) try {
  return encode(encoder, bgra, stride, force_keyframe, out, capacity, out_length);
} catch (const std::bad_alloc&) {
  return VX_NATIVE_OUT_OF_MEMORY;
}

const char* mfenc_label(const MfEncoder* encoder) {
  return encoder == nullptr ? "" : encoder->label.c_str();
}

void mfenc_close(MfEncoder* encoder) { delete encoder; }

int mfenc_set_bitrate(MfEncoder* encoder, int bitrate) {
  if (encoder == nullptr || bitrate <= 0) {
    return VX_NATIVE_BAD_ARGUMENT;
  }
  if (!encoder->codec_api) {
    return VX_NATIVE_CODEC_FAILED;
  }
  // The mean rate is one of the properties an encoder takes while it runs.
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UI4;
  value.ulVal = static_cast<ULONG>(bitrate);
  return SUCCEEDED(encoder->codec_api->SetValue(&CODECAPI_AVEncCommonMeanBitRate, &value))
             ? 0
             : VX_NATIVE_CODEC_FAILED;
}

}  // extern "C"
