/*
 * Opens the default render endpoint through WASAPI in shared mode, either as a loopback capture of
 * what the system plays or as an output for received audio. open_client does the common work: it
 * activates the client, reads the mix format into a DeviceFormat and initialises the stream. The
 * two public factories then fetch their service interface and start the stream. WasapiLoopback
 * turns each waiting packet into 16-bit samples, and WasapiOutput converts incoming samples to the
 * device's channels and rate. It then writes as many frames as the buffer has room for. Only
 * 32-bit float and 16-bit PCM mix formats are accepted.
 */
#include "win32.hpp"
// After windows.h, which they rely on.
#include <audioclient.h>
#include <fmt/format.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <wrl/client.h>

#include <cstring>
#include <memory>

#include "audio_samples.hpp"
#include "vx/capture/audio.hpp"

namespace vx::capture {
namespace {

using Microsoft::WRL::ComPtr;

// The requested buffer length; the output reads back the size actually granted with GetBufferSize.
constexpr REFERENCE_TIME kBufferDuration = 200000;  // 20 ms in 100-ns units

std::unexpected<DesktopError> audio_error(std::string text) {
  return desktop_error(DesktopError::Kind::Audio, std::move(text));
}

// Prefixes the failing step, giving text such as "initialize: " followed by the HRESULT's text.
std::unexpected<DesktopError> audio_failure(std::string_view what, HRESULT hr) {
  return audio_error(fmt::format("{}: {}", what, win::hresult_text(hr)));
}

// Frees memory that COM allocated for the caller, here the mix format from GetMixFormat.
struct TaskMemFree {
  void operator()(void* block) const { CoTaskMemFree(block); }
};

// The wave tag an extensible format's sub-format stands for: those GUIDs carry the
// tag in their first field and share the rest. 0 for any other sub-format.
std::uint16_t wave_tag_of(const GUID& sub_format) {
  // Copying Data1 in below makes the comparison check every field except the first.
  GUID base{0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  base.Data1 = sub_format.Data1;
  // A Data1 above 0xFFFF cannot be a 16-bit tag, even with a matching tail.
  if (sub_format.Data1 > 0xFFFF || !IsEqualGUID(sub_format, base)) {
    return 0;
  }
  return static_cast<std::uint16_t>(sub_format.Data1);
}

// is_float selects between 32-bit float and 16-bit integer samples in both directions.
struct DeviceFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  bool is_float = false;
};

struct OpenedClient {
  ComPtr<IAudioClient> client;
  DeviceFormat format;
};

// Steps shared by both directions: the default render endpoint, its mix format,
// the shared-mode client initialised on it.
DesktopResult<OpenedClient> open_client(DWORD stream_flags) {
  // The apartment may already be set on this thread; any outcome is fine.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                IID_PPV_ARGS(&enumerator));
  if (FAILED(hr)) {
    return audio_failure("enumerator", hr);
  }
  ComPtr<IMMDevice> device;
  // The same endpoint serves both uses: with the loopback flag its output is captured, and without
  // it audio is played to it.
  hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  if (FAILED(hr)) {
    return audio_failure("endpoint", hr);
  }
  OpenedClient opened;
  hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                        reinterpret_cast<void**>(opened.client.GetAddressOf()));
  if (FAILED(hr)) {
    return audio_failure("activate", hr);
  }
  WAVEFORMATEX* raw_format = nullptr;
  hr = opened.client->GetMixFormat(&raw_format);
  if (FAILED(hr)) {
    return audio_failure("mix format", hr);
  }
  // Owned from here, so every return below frees the format block.
  std::unique_ptr<WAVEFORMATEX, TaskMemFree> format(raw_format);
  opened.format.rate = format->nSamplesPerSec;
  opened.format.channels = format->nChannels;
  opened.format.bits = format->wBitsPerSample;
  std::uint16_t sub_tag = 0;
  // The extensible fields are read only when cbSize says they are present; otherwise sub_tag stays
  // 0.
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
      format->cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
    sub_tag = wave_tag_of(reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format.get())->SubFormat);
  }
  const auto layout = win::sample_layout(format->wFormatTag, format->wBitsPerSample, sub_tag);
  if (layout == win::SampleLayout::Unsupported) {
    return audio_error(fmt::format("mix format {:#06x} with {} bits per sample", format->wFormatTag,
                                   format->wBitsPerSample));
  }
  // Only two layouts get past the check above, so false means 16-bit integer.
  opened.format.is_float = layout == win::SampleLayout::Float32;
  // Periodicity 0, as shared mode requires; the device's own mix format is passed, so the sample
  // handling above matches the buffers.
  hr = opened.client->Initialize(AUDCLNT_SHAREMODE_SHARED, stream_flags, kBufferDuration, 0,
                                 format.get(), nullptr);
  if (FAILED(hr)) {
    return audio_failure("initialize", hr);
  }
  return opened;
}

class WasapiLoopback final : public LoopbackCapture {
 public:
  WasapiLoopback(OpenedClient opened, ComPtr<IAudioCaptureClient> capture)
      : client_(std::move(opened.client)), capture_(std::move(capture)), format_(opened.format) {}

  // Returns at most one packet per call; an empty optional means nothing is waiting yet.
  DesktopResult<std::optional<AudioChunk>> read() override {
    UINT32 packet = 0;
    HRESULT hr = capture_->GetNextPacketSize(&packet);
    if (FAILED(hr)) {
      return audio_error(win::hresult_text(hr));
    }
    if (packet == 0) {
      return std::optional<AudioChunk>{};
    }
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) {
      return audio_failure("GetBuffer", hr);
    }
    // The buffer is still released with the reported frame count, since every successful GetBuffer
    // needs its ReleaseBuffer.
    if (data == nullptr || frames == 0) {
      capture_->ReleaseBuffer(frames);
      return std::optional<AudioChunk>{};
    }
    AudioChunk chunk;
    chunk.rate = format_.rate;
    chunk.channels = format_.channels;
    // Samples are interleaved, so 480 stereo frames give 960 samples.
    const std::size_t n = static_cast<std::size_t>(frames) * format_.channels;
    chunk.samples.resize(n);
    if (format_.is_float) {
      const auto* in = reinterpret_cast<const float*>(data);
      for (std::size_t i = 0; i < n; ++i) {
        chunk.samples[i] = win::float_to_sample(in[i]);
      }
    } else {
      // 16-bit PCM already has the chunk's sample type and is copied unchanged.
      std::memcpy(chunk.samples.data(), data, n * sizeof(std::int16_t));
    }
    // Released only after the copy, because data is not used past this call.
    capture_->ReleaseBuffer(frames);
    return chunk;
  }

  // Stops the stream; the interfaces are released when the object is destroyed.
  void stop() override { client_->Stop(); }

 private:
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  DeviceFormat format_;
};

class WasapiOutput final : public AudioOutput {
 public:
  WasapiOutput(OpenedClient opened, ComPtr<IAudioRenderClient> render, UINT32 buffer_frames)
      : client_(std::move(opened.client)),
        render_(std::move(render)),
        format_(opened.format),
        buffer_frames_(buffer_frames) {}

  // Writes what fits now and drops the rest; nothing is kept between calls.
  DesktopResult<void> play(std::span<const std::int16_t> samples, std::uint16_t channels,
                           std::uint32_t rate) override {
    if (samples.empty()) {
      return {};
    }
    const auto converted = convert_audio(samples, channels, rate, format_.channels, format_.rate);
    // The max keeps a zero-channel format from dividing by zero.
    const std::size_t device_channels = std::max<std::uint16_t>(format_.channels, 1);
    // The division drops any trailing partial frame.
    const std::size_t frames = converted.size() / device_channels;
    UINT32 padding = 0;
    HRESULT hr = client_->GetCurrentPadding(&padding);
    if (FAILED(hr)) {
      return audio_error(win::hresult_text(hr));
    }
    if (padding >= buffer_frames_) {
      return {};  // full: these samples are dropped
    }
    // With a 960-frame buffer holding 700 padded frames, 260 are free; a call with 480 frames then
    // writes 260 and drops 220.
    const auto n = static_cast<UINT32>(std::min<std::size_t>(buffer_frames_ - padding, frames));
    BYTE* data = nullptr;
    hr = render_->GetBuffer(n, &data);
    if (FAILED(hr)) {
      return audio_failure("GetBuffer", hr);
    }
    if (data == nullptr) {
      render_->ReleaseBuffer(0, 0);
      return {};
    }
    // Since n never exceeds the converted frames, count always equals n times the channels.
    const std::size_t count = std::min(converted.size(), n * device_channels);
    if (format_.is_float) {
      auto* out = reinterpret_cast<float*>(data);
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = win::sample_to_float(converted[i]);
      }
    } else {
      std::memcpy(data, converted.data(), count * sizeof(std::int16_t));
    }
    // Releases exactly the n frames that were filled above.
    hr = render_->ReleaseBuffer(n, 0);
    if (FAILED(hr)) {
      return audio_failure("ReleaseBuffer", hr);
    }
    return {};
  }

 private:
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> render_;
  DeviceFormat format_;
  UINT32 buffer_frames_;
};

}  // namespace

DesktopResult<std::unique_ptr<LoopbackCapture>> open_loopback_capture() {
  // The loopback flag makes the client capture the render endpoint's output instead of playing to
  // it.
  auto opened = open_client(AUDCLNT_STREAMFLAGS_LOOPBACK);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  ComPtr<IAudioCaptureClient> capture;
  HRESULT hr = opened->client->GetService(IID_PPV_ARGS(&capture));
  if (FAILED(hr)) {
    return audio_failure("capture client", hr);
  }
  hr = opened->client->Start();
  if (FAILED(hr)) {
    return audio_failure("start", hr);
  }
  // The stream is already started, so read can be called at once.
  return std::make_unique<WasapiLoopback>(std::move(*opened), std::move(capture));
}

DesktopResult<std::unique_ptr<AudioOutput>> open_audio_output() {
  auto opened = open_client(0);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  UINT32 buffer_frames = 0;
  // The granted buffer size, in frames, bounds how much each play call can write.
  HRESULT hr = opened->client->GetBufferSize(&buffer_frames);
  if (FAILED(hr)) {
    return audio_failure("buffer", hr);
  }
  ComPtr<IAudioRenderClient> render;
  hr = opened->client->GetService(IID_PPV_ARGS(&render));
  if (FAILED(hr)) {
    return audio_failure("render client", hr);
  }
  hr = opened->client->Start();
  if (FAILED(hr)) {
    return audio_failure("start", hr);
  }
  return std::make_unique<WasapiOutput>(std::move(*opened), std::move(render), buffer_frames);
}

}  // namespace vx::capture
