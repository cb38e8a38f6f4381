#pragma once
// A viewer for the host loop's tests, made of the pieces the viewer side uses:
// the connect request, its own SessionPath with polling, a VideoAssembler and a
// VideoDecoder. Driven pass by pass on the test's thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vx/codec/video_decoder.hpp"
#include "vx/net/fragment.hpp"
#include "vx/net/input.hpp"
#include "vx/runtime/session_path.hpp"
#include "vx/runtime/session_signals.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::runtime::testing {

class TestViewer {
 public:
  // Connects to the host with its code and password, binds and publishes.
  TestViewer(const ControlPlaneClient& account, const std::string& code,
             const std::string& password);

  // Poll when due, then every waiting datagram: frames are assembled and decoded.
  void pass();
  bool send_input(const net::InputEvent& event);

  SessionPath& path() { return *path_; }
  SharedState& state() { return state_; }
  const std::string& session_id() const { return session_id_; }
  std::uint16_t port() const;

  // The newest decoded picture, and what arrived so far.
  const std::optional<codec::DecodedFrame>& picture() const { return picture_; }
  std::uint64_t frames() const { return frames_; }
  std::uint64_t decoded() const { return decoded_; }
  // Datagrams of a kind that opened, whatever became of them.
  std::uint64_t received(net::MessageKind kind) const {
    return received_[static_cast<std::uint8_t>(kind)];
  }
  const std::optional<net::VideoFrame>& last_frame() const { return last_frame_; }

 private:
  void take(const net::OpenedDatagram& message);

  SharedState state_;
  ControlPlaneClient client_;
  std::string session_id_;
  std::unique_ptr<SessionPath> path_;
  std::optional<PathClock::time_point> last_poll_;
  net::VideoAssembler assembler_;
  std::optional<codec::VideoDecoder> decoder_;
  std::optional<codec::DecodedFrame> picture_;
  std::optional<net::VideoFrame> last_frame_;
  std::uint64_t frames_ = 0;
  std::uint64_t decoded_ = 0;
  std::array<std::uint64_t, 256> received_{};
};

// Peak signal-to-noise ratio of a decoded RGBA picture against a B, G, R, X source
// of the same size (colour channels only).
double psnr_against(const codec::DecodedFrame& picture, const std::uint8_t* bgrx,
                    std::size_t stride);

}  // namespace vx::runtime::testing
