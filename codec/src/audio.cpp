/*
 * Wraps libopus encoder and decoder state for whole frames and packets. Each create checks the
 * rate and channel count, then allocates library state held by a unique_ptr whose deleter destroys
 * it. encode and decode each return a freshly sized vector. Negative library codes become error
 * texts through opus_strerror.
 */
#include "vx/codec/audio.hpp"

#include <fmt/format.h>
#include <opus.h>

#include <algorithm>
#include <climits>

namespace vx::codec {
namespace {

// The output buffer given to opus_encode, which writes no more than this.
constexpr std::size_t kMaxPacket = 4000;
// 120 ms at 48 kHz: the longest frame an Opus packet can carry.
constexpr int kMaxFrame = 5760;

Result<void> check_format(std::uint32_t rate, std::uint16_t channels) {
  switch (rate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000:
      break;
    default:
      return fail(fmt::format("opus sample rate {} unsupported", rate));
  }
  if (channels != 1 && channels != 2) {
    return fail(fmt::format("opus channels {}", channels));
  }
  return {};
}

}  // namespace

void AudioEncoder::Release::operator()(OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}

void AudioDecoder::Release::operator()(OpusDecoder* decoder) const {
  opus_decoder_destroy(decoder);
}

Result<AudioEncoder> AudioEncoder::create(std::uint32_t rate, std::uint16_t channels) {
  if (auto ok = check_format(rate, channels); !ok) {
    return std::unexpected(ok.error());
  }
  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, Release> state(opus_encoder_create(
      static_cast<opus_int32>(rate), channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
  // Both the error code and a null state count as failure.
  if (error != OPUS_OK || !state) {
    return fail(fmt::format("opus init: {}", opus_strerror(error)));
  }
  return AudioEncoder(std::move(state), channels);
}

Result<std::vector<std::uint8_t>> AudioEncoder::encode(std::span<const std::int16_t> pcm) {
  // The span must hold whole interleaved frames. For example, 960 samples over 2 channels is a
  // frame of 480 per channel, while 961 fails. The zero check keeps the division below defined.
  if (channels_ == 0 || pcm.size() % channels_ != 0) {
    return fail("pcm length");
  }
  const std::size_t frame = pcm.size() / channels_;
  // opus_encode takes the per-channel frame size as an int.
  if (frame > static_cast<std::size_t>(INT_MAX)) {
    return fail(fmt::format("opus encode: {}", opus_strerror(OPUS_BAD_ARG)));
  }
  std::vector<std::uint8_t> packet(kMaxPacket);
  const opus_int32 n = opus_encode(state_.get(), pcm.data(), static_cast<int>(frame), packet.data(),
                                   static_cast<opus_int32>(packet.size()));
  if (n < 0) {
    return fail(fmt::format("opus encode: {}", opus_strerror(n)));
  }
  // n is the packet length in bytes; the min only bounds it by the buffer.
  packet.resize(std::min(static_cast<std::size_t>(n), kMaxPacket));
  return packet;
}

Result<AudioDecoder> AudioDecoder::create(std::uint32_t rate, std::uint16_t channels) {
  if (auto ok = check_format(rate, channels); !ok) {
    return std::unexpected(ok.error());
  }
  int error = OPUS_OK;
  std::unique_ptr<OpusDecoder, Release> state(
      opus_decoder_create(static_cast<opus_int32>(rate), channels, &error));
  if (error != OPUS_OK || !state) {
    return fail(fmt::format("opus dec: {}", opus_strerror(error)));
  }
  return AudioDecoder(std::move(state), channels);
}

Result<std::vector<std::int16_t>> AudioDecoder::decode(std::span<const std::uint8_t> packet) {
  if (packet.empty()) {
    return fail("empty opus packet");
  }
  if (packet.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(fmt::format("opus decode: {}", opus_strerror(OPUS_INVALID_PACKET)));
  }
  // Room for the longest frame any packet may carry, whatever the sender uses: 2 × 5760 = 11520
  // samples for stereo.
  const std::size_t capacity = std::size_t{channels_} * kMaxFrame;
  std::vector<std::int16_t> pcm(capacity);
  // The final 0 turns off in-band FEC decoding; the result counts samples per channel.
  const int n = opus_decode(state_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                            pcm.data(), kMaxFrame, 0);
  if (n < 0) {
    return fail(fmt::format("opus decode: {}", opus_strerror(n)));
  }
  // Scaled back to interleaved samples: 480 per channel in stereo gives 960.
  pcm.resize(std::min(static_cast<std::size_t>(n) * channels_, capacity));
  return pcm;
}

}  // namespace vx::codec
