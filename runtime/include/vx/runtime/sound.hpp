#pragma once
// The sound steps of the session loops: on the host, what the speakers play becomes
// 10 ms Opus packets; on the viewer, each packet received is decoded and played.
//
// Ownership and threading: a HostSound is owned by the host loop thread and lives as
// long as the host loop (across viewer sessions); a ViewerSound is owned by one
// viewer session's thread and lives as long as that session. Each owns its device
// and its codec; the only value other threads see is the audio flag in SharedState
// (host_audio or viewer_audio), which must outlive the object. Sound failures never
// end a loop: they turn sound off and the loop goes on.
//
// The host loop drives HostSound, once per pass, after the heartbeat and before
// the screen:
//   sound.take_in();                       // sound in, then the buffer bound
//   if (key held && route ready)           // the loop checks both gates
//     sound.send_out(send);                // each packet as kind 2, one sequence number each
// The viewer loop, for every opened datagram of kind 2:
//   sound.on_packet(payload);
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vx/capture/audio.hpp"
#include "vx/capture/facilities.hpp"
#include "vx/codec/audio.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::runtime {

// The sample buffer's bound, in interleaved 48 kHz stereo samples: beyond 200 ms it
// is cut back to the newest 40 ms, so a session that starts late, or a route that
// stalls, does not begin with stale sound.
inline constexpr std::size_t kSoundBufferLimit = 19200;
inline constexpr std::size_t kSoundBufferKeep = 3840;

// Sends one Opus packet as the payload of a kind 2 datagram.
using SendSoundPacket = std::function<void(std::span<const std::uint8_t> packet)>;

class HostSound {
 public:
  // At host loop start: opens the loopback capture and the Opus encoder (48 kHz
  // stereo); the host audio flag says whether both worked.
  static HostSound open(const capture::DesktopFacilities& facilities, SharedState& state);
  HostSound(capture::DesktopResult<std::unique_ptr<capture::LoopbackCapture>> capture,
            std::atomic<bool>& host_audio);
  HostSound(HostSound&&) = default;
  HostSound& operator=(HostSound&&) = delete;
  // Stops the capture.
  ~HostSound();

  // Drains what the capture holds into the sample buffer as 48 kHz stereo, then
  // bounds the buffer. A read error stops and drops the capture and clears the host
  // audio flag: sound stays off for the rest of hosting.
  void take_in();
  // Encodes every whole 10 ms frame in the buffer, oldest first, and sends each
  // packet. A frame that fails to encode is dropped. Nothing without an encoder.
  void send_out(const SendSoundPacket& send);

  bool capturing() const { return capture_ != nullptr; }
  std::size_t buffered_samples() const { return buffer_.size(); }

 private:
  std::unique_ptr<capture::LoopbackCapture> capture_;
  std::optional<codec::AudioEncoder> encoder_;
  std::vector<std::int16_t> buffer_;  // interleaved 48 kHz stereo
  std::atomic<bool>* host_audio_;
};

class ViewerSound {
 public:
  // At session start: the Opus decoder (48 kHz stereo) and the audio output; the
  // viewer audio flag says whether both worked.
  static ViewerSound open(const capture::DesktopFacilities& facilities, SharedState& state);
  ViewerSound(capture::DesktopResult<std::unique_ptr<capture::AudioOutput>> output,
              std::atomic<bool>& viewer_audio);
  ViewerSound(ViewerSound&&) = default;
  ViewerSound& operator=(ViewerSound&&) = delete;

  // One kind 2 payload. Without a decoder or output the viewer audio flag is
  // cleared; an undecodable packet is dropped; an output that fails (its sound
  // server went away) is dropped and the flag cleared, so the statistics line stops
  // claiming sound.
  void on_packet(std::span<const std::uint8_t> payload);

  bool playing() const { return output_ != nullptr; }

 private:
  std::unique_ptr<capture::AudioOutput> output_;
  std::optional<codec::AudioDecoder> decoder_;
  std::atomic<bool>* viewer_audio_;
};

}  // namespace vx::runtime
