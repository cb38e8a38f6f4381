// Sound through the PulseAudio client library: the host records the monitor of a
// sink (what the speakers play), the viewer plays into a sink.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "pulse_client.hpp"
#include "vx/capture/audio.hpp"

namespace vx::capture {
namespace {

using pulse::DeviceFormat;
using pulse::LoopLock;
using pulse::PulseClient;
using pulse::PulseStream;

// The viewer's playout buffer, kept by the server. Packets arrive in uneven bursts
// (the host reads its capture in 10 ms fragments, the network adds its own jitter):
// with only 20 ms of room a burst overflowed and the next lull ran dry about ten
// times a second, which listeners hear at once. Playback starts (and restarts
// after running dry) at 20 ms queued, and the queue never holds more than 60 ms;
// what does not fit is still dropped, so the delay stays bounded.
constexpr pa_usec_t kPlaybackBuffer = 60'000;
constexpr pa_usec_t kPlaybackStart = 20'000;
// How much the server gathers before handing recorded sound over.
constexpr pa_usec_t kRecordFragment = 10'000;

std::unexpected<DesktopError> audio_error(const char* step, const std::string& text) {
  return desktop_error(DesktopError::Kind::Audio, fmt::format("{}: {}", step, text));
}

class PulseLoopbackCapture final : public LoopbackCapture {
 public:
  PulseLoopbackCapture(std::unique_ptr<PulseClient> client, PulseStream stream, DeviceFormat format)
      : client_(std::move(client)), stream_(std::move(stream)), format_(format) {}

  DesktopResult<std::optional<AudioChunk>> read() override {
    if (!stream_) {
      return audio_error("record", "stopped");
    }
    LoopLock lock(client_->loop());
    if (!stream_->good()) {
      return audio_error("record", client_->error_text());
    }
    std::vector<std::uint8_t> bytes;
    while (pa_stream_readable_size(stream_->get()) > 0) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream_->get(), &data, &size) < 0) {
        return audio_error("record", client_->error_text());
      }
      if (size == 0) {
        break;
      }
      // A hole (data lost in the server) is skipped rather than filled.
      if (data != nullptr) {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), begin, begin + size);
      }
      pa_stream_drop(stream_->get());
    }
    const std::size_t frames = bytes.size() / format_.frame_bytes();
    if (frames == 0) {
      return std::nullopt;
    }
    return AudioChunk{.samples = to_samples(bytes, frames * format_.channels),
                      .rate = format_.rate,
                      .channels = format_.channels};
  }

  void stop() override { stream_.reset(); }

 private:
  std::vector<std::int16_t> to_samples(const std::vector<std::uint8_t>& bytes,
                                       std::size_t count) const {
    if (format_.is_float) {
      std::vector<float> floats(count);
      std::memcpy(floats.data(), bytes.data(), count * sizeof(float));
      return samples_from_float(floats);
    }
    std::vector<std::int16_t> samples(count);
    std::memcpy(samples.data(), bytes.data(), count * sizeof(std::int16_t));
    return samples;
  }

  // The stream goes before the client it belongs to.
  std::unique_ptr<PulseClient> client_;
  std::optional<PulseStream> stream_;
  DeviceFormat format_;
};

class PulseAudioOutput final : public AudioOutput {
 public:
  PulseAudioOutput(std::unique_ptr<PulseClient> client, PulseStream stream, DeviceFormat format)
      : client_(std::move(client)), stream_(std::move(stream)), format_(format) {}

  DesktopResult<void> play(std::span<const std::int16_t> samples, std::uint16_t channels,
                           std::uint32_t rate) override {
    if (samples.empty()) {
      return {};
    }
    const auto converted = convert_audio(samples, channels, rate, format_.channels, format_.rate);
    const std::size_t frames = converted.size() / std::max<std::size_t>(format_.channels, 1);
    LoopLock lock(client_->loop());
    if (!stream_.good()) {
      return audio_error("playback", client_->error_text());
    }
    const std::size_t writable = pa_stream_writable_size(stream_.get());
    if (writable == static_cast<std::size_t>(-1)) {
      return audio_error("playback", client_->error_text());
    }
    // What does not fit now is dropped: a queue here would only add delay.
    const std::size_t fit = std::min(writable / format_.frame_bytes(), frames);
    if (fit == 0) {
      return {};
    }
    const std::size_t count = fit * format_.channels;
    int status = 0;
    if (format_.is_float) {
      const auto floats = samples_to_float(std::span(converted).first(count));
      status = pa_stream_write(stream_.get(), floats.data(), count * sizeof(float), nullptr, 0,
                               PA_SEEK_RELATIVE);
    } else {
      status = pa_stream_write(stream_.get(), converted.data(), count * sizeof(std::int16_t),
                               nullptr, 0, PA_SEEK_RELATIVE);
    }
    if (status < 0) {
      return audio_error("playback", client_->error_text());
    }
    return {};
  }

 private:
  std::unique_ptr<PulseClient> client_;
  PulseStream stream_;
  DeviceFormat format_;
};

}  // namespace

DesktopResult<std::unique_ptr<LoopbackCapture>> open_loopback_capture(const AudioPlace& place) {
  auto client = PulseClient::connect(place);
  if (!client) {
    return std::unexpected(client.error());
  }
  auto sink = (*client)->sink(place.sink);
  if (!sink) {
    return std::unexpected(sink.error());
  }
  if (sink->monitor.empty()) {
    return audio_error("record", "the sink has no monitor");
  }
  const DeviceFormat format = sink->format;
  const pa_sample_spec sample = format.sample_format();
  auto stream = (*client)->open_stream("record", format, [&](pa_stream* s) {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kRecordFragment, &sample));
    return pa_stream_connect_record(s, sink->monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
  });
  if (!stream) {
    return std::unexpected(stream.error());
  }
  return std::make_unique<PulseLoopbackCapture>(std::move(*client), std::move(*stream), format);
}

DesktopResult<std::unique_ptr<AudioOutput>> open_audio_output(const AudioPlace& place) {
  auto client = PulseClient::connect(place);
  if (!client) {
    return std::unexpected(client.error());
  }
  auto sink = (*client)->sink(place.sink);
  if (!sink) {
    return std::unexpected(sink.error());
  }
  const DeviceFormat format = sink->format;
  const pa_sample_spec sample = format.sample_format();
  auto stream = (*client)->open_stream("playback", format, [&](pa_stream* s) {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackBuffer, &sample));
    attr.prebuf = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackStart, &sample));
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return pa_stream_connect_playback(s, sink->name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY,
                                      nullptr, nullptr);
  });
  if (!stream) {
    return std::unexpected(stream.error());
  }
  return std::make_unique<PulseAudioOutput>(std::move(*client), std::move(*stream), format);
}

DesktopResult<std::unique_ptr<LoopbackCapture>> open_loopback_capture() {
  return open_loopback_capture(AudioPlace{});
}

DesktopResult<std::unique_ptr<AudioOutput>> open_audio_output() {
  return open_audio_output(AudioPlace{});
}

}  // namespace vx::capture
