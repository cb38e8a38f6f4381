/*
 * Implements TestViewer, a viewer driven one pass at a time, and psnr_against, which scores a
 * decoded picture. The constructor opens the session and prepares the path; pass then polls the
 * control plane when due, ignoring the result, and drains the path. Each opened datagram is
 * counted by kind, and video ones go through the assembler and decoder, keeping the last frame and
 * picture.
 */
#include "test_viewer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "vx/codec/yuv.hpp"
#include "vx/control/signalling.hpp"

namespace vx::runtime::testing {

using namespace std::chrono_literals;

TestViewer::TestViewer(const ControlPlaneClient& account, const std::string& code,
                       const std::string& password)
    : client_(account) {
  auto opening = open_viewer_session(client_, code, password, state_);
  EXPECT_TRUE(opening) << (opening ? "" : opening.error().message);
  // A failed opening returns early, leaving path_ and decoder_ empty.
  if (!opening) {
    return;
  }
  session_id_ = opening->session_id;
  auto prepared = prepare_path(PathRole::viewer, client_, state_.viewer.path_kind);
  EXPECT_TRUE(prepared);
  path_ = std::move(*prepared);
  // A 2 ms receive timeout keeps each drain in pass short.
  EXPECT_TRUE(path_->endpoint().set_recv_timeout(2ms));
  path_->begin_session(session_id_);
  if (opening->key) {
    path_->set_key(*opening->key);
  }
  EXPECT_TRUE(
      publish_candidates(client_, session_id_, SessionSide::viewer, path_->local_candidates()));
  auto decoder = codec::VideoDecoder::create();
  EXPECT_TRUE(decoder);
  decoder_.emplace(std::move(*decoder));
}

std::uint16_t TestViewer::port() const { return *path_->endpoint().local_port(); }

void TestViewer::pass() {
  const auto now = PathClock::now();
  // The first pass always polls, because last_poll_ starts empty.
  if (!last_poll_ || now - *last_poll_ >= kViewerPollInterval) {
    last_poll_ = now;
    (void)poll_viewer_session(client_, session_id_, state_, *path_, now);
  }
  while (true) {
    auto delivery = path_->receive(now);
    if (!delivery.arrived) {
      return;
    }
    // A datagram that arrived but did not open is skipped, and the drain goes on.
    if (delivery.message) {
      take(*delivery.message);
    }
  }
}

void TestViewer::take(const net::OpenedDatagram& message) {
  // Indexed by the raw kind byte; the 256 counters cover every uint8_t value.
  ++received_[message.kind];
  if (message.kind != static_cast<std::uint8_t>(net::MessageKind::Video)) {
    return;
  }
  auto assembled = assembler_.push(message.payload);
  // Skips both a failed push and a push that has not yet completed a frame.
  if (!assembled || !*assembled) {
    return;
  }
  ++frames_;
  last_frame_ = **assembled;
  const auto& frame = **assembled;
  auto decoded = decoder_->decode(frame.codec, frame.width, frame.height, frame.data);
  // The picture is replaced only by a successful decode that yields a frame.
  if (decoded && *decoded) {
    ++decoded_;
    picture_ = std::move(**decoded);
  }
}

bool TestViewer::send_input(const net::InputEvent& event) {
  const auto bytes = net::encode_input(event);
  return path_->send(net::MessageKind::Input, bytes).has_value();
}

// Converts the BGRX source to I420 and back to RGBA, then takes the mean squared error over R, G
// and B against the picture. Returns 0 if either conversion fails, 99 for identical pictures, and
// for example 10·log10(65025/1) ≈ 48.1 dB when the MSE is 1.
double psnr_against(const codec::DecodedFrame& picture, const std::uint8_t* bgrx,
                    std::size_t stride) {
  // Compared with the colour conversion's own round trip, so that only what the
  // codec and the transport lost counts, not the deliberate colour-range shift.
  const std::uint32_t w = picture.width;
  const std::uint32_t h = picture.height;
  const std::span<const std::uint8_t> source(bgrx, stride * h);
  auto i420 = codec::bgra_to_i420(source, w, h, stride);
  if (!i420) {
    return 0;
  }
  const std::size_t luma = std::size_t{w} * h;
  const std::span<const std::uint8_t> planes(*i420);
  std::vector<std::uint8_t> ideal(luma * 4);
  // The plane views are Y (w·h bytes), U (a quarter of that) and V (the rest), with strides w, w/2
  // and w.
  if (!codec::i420_to_rgba({planes.first(luma), planes.subspan(luma, luma / 4),
                            planes.subspan(luma + luma / 4), w, w / 2, w, h},
                           ideal)) {
    return 0;
  }
  double sum = 0;
  std::size_t count = 0;
  // Stops at the shorter buffer; every fourth byte, alpha, is left out.
  for (std::size_t i = 0; i < std::min(ideal.size(), picture.rgba.size()); ++i) {
    if (i % 4 == 3) {
      continue;
    }
    const double d = double(picture.rgba[i]) - double(ideal[i]);
    sum += d * d;
    ++count;
  }
  const double mse = sum / double(count == 0 ? 1 : count);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace vx::runtime::testing
