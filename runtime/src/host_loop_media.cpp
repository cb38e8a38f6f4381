// The media steps of the host loop: the screen (capture, encode, fragment, send)
// and the receive burst with its dispatch by kind.
#include <algorithm>
#include <cmath>
#include <limits>

#include "capture_pump.hpp"
#include "input_numbering.hpp"
#include "input_pacer.hpp"
#include "session_files.hpp"
#include "session_screen.hpp"
#include "vx/net/fragment.hpp"
#include "vx/net/input.hpp"
#include "vx/runtime/host_loop.hpp"

namespace vx::runtime {
namespace {

constexpr std::uint32_t kMinEncodeSide = 16;

// A receive burst reads at most this many datagrams; the rest wait in the socket for
// the next pass. A peer that sends faster than the host can open datagrams would
// otherwise keep one burst, and with it the video, going for as long as it likes.
constexpr int kDatagramsPerPass = 1024;

std::uint32_t even_side(std::uint32_t side) {
  return std::max(side & ~std::uint32_t{1}, kMinEncodeSide);
}

std::uint8_t preset_of(std::uint32_t raw) {
  return raw <= codec::kPresetMotion ? static_cast<std::uint8_t>(raw) : codec::kPresetBalanced;
}

// Whether the encoder can read the frame's rows where they are, without packing.
bool rows_in_place(const capture::CapturedFrame& frame) {
  const std::size_t row = std::size_t{frame.width} * 4;
  if (frame.height == 0 || frame.stride < row) {
    return false;
  }
  return frame.pixels.size() >= std::size_t{frame.stride} * (frame.height - 1) + row;
}

}  // namespace

EncodeSize encode_size(std::uint32_t width, std::uint32_t height) {
  return {even_side(width), even_side(height)};
}

bool keyframe_due(std::uint32_t frame_counter, PathClock::duration since_last_forced,
                  std::uint8_t preset) {
  return frame_counter == 0 || since_last_forced > codec::keyframe_interval(preset);
}

std::uint32_t frames_per_second(std::uint32_t frames, PathClock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) {
    return 0;
  }
  const double rate = std::round(frames / seconds);
  if (!(rate > 0)) {
    return 0;
  }
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return rate >= kMax ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(rate);
}

namespace {
constexpr std::chrono::milliseconds kTakeWhileSending{1};
}  // namespace

void HostLoop::ensure_encoder(std::uint32_t width, std::uint32_t height) {
  const auto size = encode_size(width, height);
  const std::uint32_t raw = shared_->quality_preset.load(std::memory_order_relaxed);
  if (encoder_ && encoder_->width() == size.width && encoder_->height() == size.height &&
      encoder_preset_raw_ == raw) {
    return;
  }
  const std::uint8_t preset = preset_of(raw);
  const std::uint32_t bitrate = codec::target_bitrate_kbps(preset, size.width, size.height) * 1000;
  auto made = options_.make_encoder(size.width, size.height, bitrate, preset);
  if (!made) {
    return;  // the previous encoder (or none) stays; the next frame tries again
  }
  encoder_.emplace(std::move(*made));
  converted_serial_ = 0;
  encoder_preset_raw_ = raw;
  ++encoders_made_;
  shared_->encoder_label.store(encoder_->label());
}

Result<void> HostLoop::screen(PathClock::time_point now) {
  const auto asked = PathClock::now();
  // While a file goes out over a still screen the pass does not wait for it: the
  // chunks leave once a pass, and the capture's wait would hold every pass. (A
  // changing screen keeps the passes busy with its pictures anyway.)
  auto fresh = files_->outgoing() && screen_still_ ? capture_->take(frame_, kTakeWhileSending)
                                                   : capture_->take(frame_);
  screen_still_ = fresh && !*fresh;
  report_.capture = PathClock::now() - asked;
  if (!fresh) {
    return fail(fresh.error().display());
  }
  if (!*fresh) {
    // A change held back by a lowered frame rate goes out once its turn comes.
    if (frame_held_ && encoder_ && path_->has_key() && path_->route_ready(now) &&
        video_.frame_due(encoder_->width(), encoder_->height(), now)) {
      frame_held_ = false;
      encode_and_send(now);
    }
    return {};
  }
  report_.new_frame = true;
  ensure_encoder(frame_.width, frame_.height);
  // After a failed re-creation the old encoder stays for the size it was made for;
  // it must not see frames of another size, so they are counted but not sent until a
  // new encoder is made.
  const bool encoder_fits = encoder_ && EncodeSize{encoder_->width(), encoder_->height()} ==
                                            encode_size(frame_.width, frame_.height);
  if (encoder_fits && path_->has_key() && path_->route_ready(now)) {
    frame_held_ = !video_.frame_due(encoder_->width(), encoder_->height(), now);
    if (!frame_held_) {
      encode_and_send(now);
    }
  }
  count_frame(now);
  return {};
}

std::optional<codec::RowBand> HostLoop::changed_rows() const {
  if (frame_.serial != 0 && frame_.serial == converted_serial_) {
    return codec::RowBand{};  // a held frame encoded once its turn came
  }
  const auto rows = frame_.rows_changed_since(converted_serial_);
  if (!rows) {
    return std::nullopt;
  }
  return codec::RowBand{rows->first, rows->end};
}

void HostLoop::encode_and_send(PathClock::time_point now) {
  follow_rate(now);
  const auto started = PathClock::now();
  const std::uint8_t preset = preset_of(encoder_preset_raw_);
  const bool force = video_.key_frame_due(frame_counter_, now - keyframe_forced_, preset);
  std::span<const std::uint8_t> pixels = frame_.pixels;
  std::size_t stride = frame_.stride;
  if (!rows_in_place(frame_)) {
    frame_.packed_into(packed_);
    pixels = packed_;
    stride = std::size_t{frame_.width} * 4;
  }
  auto encoded = encoder_->encode(pixels, stride, force, changed_rows());
  converted_serial_ = frame_.serial;
  report_.encode = PathClock::now() - started;
  // An encoding error skips the frame; so does an encoder that produced nothing.
  if (!encoded || encoded->empty()) {
    // A frame the encoder's rate control skipped is tried again: on a still desktop
    // no later capture would bring the last change.
    frame_held_ = encoded.has_value();
    return;
  }
  if (force) {
    keyframe_forced_ = now;
  }
  report_.encoded = true;
  report_.keyframe = force;
  report_.bytes = encoded->size();
  shared_->last_frame_size.store(static_cast<std::uint32_t>(encoded->size()),
                                 std::memory_order_relaxed);
  const auto sending = PathClock::now();
  send_fragments(*encoded, force, now);
  report_.send = PathClock::now() - sending;
}

void HostLoop::send_fragments(std::span<const std::uint8_t> encoded, bool key,
                              PathClock::time_point now) {
  report_.fragments = video_.send_frame(*path_, encoder_->width(), encoder_->height(),
                                        encoder_->codec(), frame_counter_ + 1, encoded, key, now);
}

// The preset's rate is the ceiling; a viewer that reports gets what its path
// carries, changed in the running encoder so that no key frame comes of it.
void HostLoop::follow_rate(PathClock::time_point now) {
  const std::uint8_t preset = preset_of(encoder_preset_raw_);
  video_.set_ceiling(
      std::uint64_t{codec::target_bitrate_kbps(preset, encoder_->width(), encoder_->height())} *
          1000,
      now);
  const auto target = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(video_.target_bps(), std::numeric_limits<std::uint32_t>::max()));
  // Small steps are left alone: the encoder's own rate control evens them out.
  const std::uint32_t current = encoder_->bitrate();
  if (target * 20 < current * 19 || target * 20 > current * 21) {
    (void)encoder_->set_bitrate(target);
  }
}

void HostLoop::count_frame(PathClock::time_point now) {
  // Frame ids restart at 1 in every statistics window, sent or not.
  ++frame_counter_;
  const auto elapsed = now - statistics_started_;
  if (elapsed < kStatisticsWindow) {
    return;
  }
  shared_->host_fps.store(frames_per_second(frame_counter_, elapsed), std::memory_order_relaxed);
  statistics_started_ = now;
  frame_counter_ = 0;
}

void HostLoop::receive(PathClock::time_point now) {
  const auto started = PathClock::now();
  for (int read = 0; read < kDatagramsPerPass; ++read) {
    auto delivery = path_->receive(now);
    if (!delivery.arrived) {
      break;
    }
    if (delivery.message && !key_message(delivery)) {
      dispatch(*delivery.message);
    }
  }
  if (injector_) {
    report_.injected = injector_->end_pass();
  }
  report_.receive = PathClock::now() - started;
}

void HostLoop::dispatch(const net::OpenedDatagram& datagram) {
  const auto kind = net::message_kind(datagram.kind);
  if (!kind) {
    return;
  }
  const RoleState& granted = shared_->host;
  const bool view_only = granted.view_only.load(std::memory_order_relaxed);
  switch (*kind) {
    case net::MessageKind::Input:
      if (!view_only) {
        inject(datagram.payload);
      }
      return;
    case net::MessageKind::Clipboard:
      clipboard_in(datagram.payload);
      return;
    case net::MessageKind::File:
      files_->on_file_payload(datagram.payload, permissions_of(granted), options_.clock());
      return;
    case net::MessageKind::FileAck:
      files_->on_file_ack(datagram.payload, options_.clock());
      return;
    case net::MessageKind::Hello:
      hello_.on_hello(datagram.payload, *path_, options_.clock());
      return;
    case net::MessageKind::Feedback:
      video_.on_feedback(datagram.payload, *path_, options_.clock());
      return;
    case net::MessageKind::ViewerControl:
      screen_steps_->on_control(datagram.payload, options_.clock());
      return;
    default:
      return;  // probes were answered by the path; video and sound are not the host's
  }
}

void HostLoop::inject(std::span<const std::uint8_t> payload) {
  if (!injector_) {
    return;
  }
  for (const net::InputEvent& event : input_order_->take(payload, hello_.numbered_input())) {
    (void)injector_->inject_input(event.kind, event.x, event.y, event.code, capture_->region());
  }
}

void HostLoop::clipboard_in(std::span<const std::uint8_t> payload) {
  if (clipboard_sync_) {
    // The sync itself holds back text while the session is view-only or lacks the
    // clipboard permission.
    (void)clipboard_sync_->on_fragment(payload, clipboard_gates_at(options_.clock()));
  }
}

}  // namespace vx::runtime
