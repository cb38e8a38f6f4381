/*
 * Carries desktop sound between host and viewer. On the host, loopback capture is read into a
 * buffer converted to the codec's rate and channels, then cut into whole frames that are encoded
 * and handed to a send callback. On the viewer, packets are decoded and played. Each side
 * publishes in a shared flag whether it can carry sound, and clears the flag when its device
 * fails. take_in fills the buffer that send_out drains; samples short of a whole frame stay
 * buffered for the next pass.
 */
#include "vx/runtime/sound.hpp"

#include <utility>

namespace vx::runtime {
namespace {

// A device that always has more would otherwise keep the loop in this step; what
// is left waits for the next pass.
constexpr int kReadsPerPass = 64;

// Turns a missing factory into an Audio error, so both sides treat it like a device that failed to
// open.
template <typename T>
capture::DesktopResult<std::unique_ptr<T>> open_with(
    const std::function<capture::DesktopResult<std::unique_ptr<T>>()>& open) {
  if (!open) {
    return capture::desktop_error(capture::DesktopError::Kind::Audio, "not available");
  }
  return open();
}

}  // namespace

HostSound HostSound::open(const capture::DesktopFacilities& facilities, SharedState& state) {
  return HostSound(open_with(facilities.open_loopback), state.host_audio);
}

HostSound::HostSound(capture::DesktopResult<std::unique_ptr<capture::LoopbackCapture>> capture,
                     std::atomic<bool>& host_audio)
    : host_audio_(&host_audio) {
  // Capture and encoder are each optional. Without either one the object still works, but the flag
  // reports no host audio.
  if (capture) {
    capture_ = std::move(*capture);
  }
  if (auto encoder = codec::AudioEncoder::create(codec::kAudioRate, codec::kAudioChannels)) {
    encoder_.emplace(std::move(*encoder));
  }
  host_audio_->store(capture_ != nullptr && encoder_.has_value(), std::memory_order_relaxed);
}

HostSound::~HostSound() {
  if (capture_) {
    capture_->stop();
  }
}

void HostSound::take_in() {
  // The loop stops early in two cases. A failed read drops the capture for good. An empty chunk
  // means nothing more is ready this pass.
  for (int reads = 0; capture_ && reads < kReadsPerPass; ++reads) {
    auto chunk = capture_->read();
    if (!chunk) {
      capture_->stop();
      capture_.reset();
      host_audio_->store(false, std::memory_order_relaxed);
      break;
    }
    if (!*chunk) {
      break;
    }
    const auto stream =
        capture::convert_audio((*chunk)->samples, (*chunk)->channels, (*chunk)->rate,
                               codec::kAudioChannels, codec::kAudioRate);
    buffer_.insert(buffer_.end(), stream.begin(), stream.end());
  }
  // Past the limit, only the newest kSoundBufferKeep samples are kept, losing the oldest sound
  // rather than falling further behind.
  if (buffer_.size() > kSoundBufferLimit) {
    buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(kSoundBufferKeep));
  }
}

// Encodes whole frames only. For example, with 960-sample frames and 2500 samples buffered, two
// frames go out and 580 samples stay.
void HostSound::send_out(const SendSoundPacket& send) {
  if (!encoder_) {
    return;
  }
  const std::span<const std::int16_t> samples(buffer_);
  std::size_t taken = 0;
  while (samples.size() - taken >= codec::kAudioFrameSamples) {
    auto packet = encoder_->encode(samples.subspan(taken, codec::kAudioFrameSamples));
    taken += codec::kAudioFrameSamples;
    // A frame that fails to encode is still consumed, so its samples are skipped rather than
    // retried.
    if (packet) {
      send(*packet);
    }
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(taken));
}

ViewerSound ViewerSound::open(const capture::DesktopFacilities& facilities, SharedState& state) {
  return ViewerSound(open_with(facilities.open_audio_output), state.viewer_audio);
}

ViewerSound::ViewerSound(capture::DesktopResult<std::unique_ptr<capture::AudioOutput>> output,
                         std::atomic<bool>& viewer_audio)
    : viewer_audio_(&viewer_audio) {
  if (auto decoder = codec::AudioDecoder::create(codec::kAudioRate, codec::kAudioChannels)) {
    decoder_.emplace(std::move(*decoder));
  }
  if (output) {
    output_ = std::move(*output);
  }
  viewer_audio_->store(output_ != nullptr && decoder_.has_value(), std::memory_order_relaxed);
}

void ViewerSound::on_packet(std::span<const std::uint8_t> payload) {
  // While output or decoder is missing, each packet sets the flag back to false.
  if (!output_ || !decoder_) {
    viewer_audio_->store(false, std::memory_order_relaxed);
    return;
  }
  auto samples = decoder_->decode(payload);
  if (!samples) {
    return;
  }
  // A failed play drops the output for good, so later packets only keep the flag false.
  if (!output_->play(*samples, codec::kAudioChannels, codec::kAudioRate)) {
    output_.reset();
    viewer_audio_->store(false, std::memory_order_relaxed);
  }
}

}  // namespace vx::runtime
