/*
 * Runs one viewing session on its own thread. start opens the session with the control plane and
 * prepares the network path, then builds the hello, screen steps, key upgrade, file transfer and
 * picture decoder. run then calls pass repeatedly until the stop token fires, the claim stops
 * being current, viewer_running is cleared or a step fails. Each pass applies a finished poll,
 * maintains the path, ticks hello, screen and key, drains arrived datagrams into dispatch and
 * updates the window statistics in the shared state. run_viewer_session wraps all this and tells
 * the control plane the session ended.
 */
#include "vx/runtime/viewer_loop.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include "input_numbering.hpp"
#include "session_files.hpp"
#include "session_screen.hpp"
#include "viewer_loop_poll.hpp"
#include "vx/codec/key_frame.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/control/signalling.hpp"
#include "vx/net/fragment.hpp"
#include "vx/net/turn_relay.hpp"
#include "vx/runtime/clipboard_sync.hpp"
#include "vx/runtime/input_queue.hpp"
#include "vx/runtime/peer_hello.hpp"
#include "vx/runtime/picture_decoder.hpp"
#include "vx/runtime/session_signals.hpp"
#include "vx/runtime/sound.hpp"

namespace vx::runtime {

// Every piece of the loop's state. Members are destroyed in reverse order, so a member that
// borrows another (files from path, clipboard_sync from clipboard) must stay declared after the
// one it borrows.
struct ViewerLoop::Parts {
  std::shared_ptr<SharedState> shared;
  ViewerDeps deps;
  std::string session_id;
  std::unique_ptr<SessionPath> path;
  // Sends through path, so it is declared after it and dropped before it.
  std::unique_ptr<xfer::FileTransfer> files;
  std::unique_ptr<SessionPollCompanion> poll;
  std::optional<PeerHello> hello;
  InputNumbering input_numbering;
  std::optional<ViewerScreenSteps> screen;
  std::unique_ptr<KeyUpgrade> key;
  net::VideoAssembler video;
  VideoReceiver video_rx;
  std::unique_ptr<PictureDecoder> pictures;
  std::uint32_t next_plain_id = 0;  // numbers the frames of a peer without reports
  std::optional<ViewerSound> sound;
  std::unique_ptr<capture::Clipboard> clipboard;  // none when it could not be opened
  std::optional<ClipboardSync> clipboard_sync;    // borrows clipboard, so declared after it
  // Time of the last poll launch. The interval runs from one launch to the next, not from an
  // answer.
  PathClock::time_point last_poll{};
  PathClock::time_point stats_start{};
  std::uint64_t presented_at_window_start = 0;
  // Receiver counters at the start of the window; publish_link subtracts them to get per-window
  // datagrams and gaps.
  VideoReceiveStats link_at_window_start;
  std::uint64_t received_bytes = 0;  // of datagrams from the host in this window

  SharedState& state() { return *shared; }
  // Relaxed loads: these flags only gate behaviour and order no other data.
  bool flag(const std::atomic<bool>& f) const { return f.load(std::memory_order_relaxed); }

  Result<void> poll_step(PathClock::time_point now);
  void hello_step(PathClock::time_point now) { hello->tick(*path, now); }
  Result<void> key_step(PathClock::time_point now);
  bool key_message(const Delivery& delivery);
  void receive_burst(PathClock::time_point now);
  void dispatch(const net::OpenedDatagram& message);
  void video_in(std::span<const std::uint8_t> payload);
  // Both sides speak receiver reports: video goes through the receiver instead.
  bool reports_video() const {
    // Both checks are needed: this side must offer feedback and the peer must speak it. Without a
    // hello nothing reports.
    return hello && (hello->own_features() & net::kFeatureFeedback) != 0 &&
           hello->peer_speaks(net::kFeatureFeedback);
  }
  void video_step(PathClock::time_point now);
  void side_work(PathClock::time_point now);
  void input_out(PathClock::time_point now);
  void statistics(PathClock::time_point now);
  void publish_link(PathClock::duration window);

  void open_side_facilities(PathClock::time_point now);
  ClipboardGates clipboard_gates_at(PathClock::time_point now) const;
  void sound_out(std::span<const std::uint8_t> payload) { sound->on_packet(payload); }
  void clipboard_in(std::span<const std::uint8_t> payload);
  void file_in(std::span<const std::uint8_t> payload) {
    files->on_file_payload(payload, permissions_of(state().viewer), deps.clock());
  }
  void clipboard_out(PathClock::time_point now);
  void files_out(PathClock::time_point now) {
    files_out_step(*files, *path, state().viewer, *hello, now);
  }
};

namespace {

// Start-up steps 2 to 5: socket, ICE list and candidates, receive time-out, publish.
Result<std::unique_ptr<SessionPath>> open_path(const ControlPlaneClient& client,
                                               const std::string& session_id, SharedState& state,
                                               const ViewerDeps& deps) {
  // The relay allocator from deps wins when given; otherwise the TURN allocator is used.
  auto path = prepare_path(PathRole::viewer, client, state.viewer.path_kind,
                           deps.allocate_relay ? deps.allocate_relay : net::turn_relay_allocator());
  if (!path) {
    return std::unexpected(path.error());
  }
  // A receive time-out bounds each wait in path->receive, so receive_burst's loop ends and the
  // pass returns to polling, ticking and the stop check.
  if (auto timed = (*path)->endpoint().set_recv_timeout(kViewerReceiveTimeout); !timed) {
    return fail(timed.error().display());
  }
  (*path)->endpoint().impair(deps.impairment);
  (*path)->begin_session(session_id);
  // A failed publish is not fatal: the host may still find us through its probes' answers.
  (void)publish_candidates(client, session_id, SessionSide::viewer, (*path)->local_candidates());
  return path;
}

// Rounds to whole frames per second, so 59 frames in 2 s is 29.5 and becomes 30. If both counts
// are zero, 0/0 gives NaN, which fails rate > 0 and returns 0. A huge rate, including the infinity
// of frames over a zero window, is clamped to the uint32 maximum.
std::uint32_t frames_per_second(std::uint32_t frames, PathClock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = std::round(frames / seconds);
  if (!(rate > 0)) {
    return 0;
  }
  return rate >= std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(rate);
}

}  // namespace

// Private; only start builds a loop, and only once every part is ready.
ViewerLoop::ViewerLoop(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ViewerLoop::~ViewerLoop() = default;

const std::string& ViewerLoop::session_id() const { return parts_->session_id; }
SessionPath& ViewerLoop::path() { return *parts_->path; }
const KeyUpgrade& ViewerLoop::key() const { return *parts_->key; }
bool ViewerLoop::poll_in_flight() const { return parts_->poll->in_flight(); }
const VideoReceiveStats& ViewerLoop::video_stats() const { return parts_->video_rx.stats(); }

// Builds the parts in a fixed order, and the first failure returns its error, dropping whatever
// was built. opened gets the session id as soon as the control plane grants it, so a caller can
// end the session even when a later step fails.
Result<std::unique_ptr<ViewerLoop>> ViewerLoop::start(ViewerRequest request,
                                                      std::shared_ptr<SharedState> shared,
                                                      ViewerDeps deps, std::string* opened) {
  auto parts = std::make_unique<Parts>();
  parts->shared = std::move(shared);
  parts->deps = std::move(deps);
  SharedState& state = *parts->shared;

  auto opening = open_viewer_session(request.client, request.device_code, request.password, state);
  if (!opening) {
    return std::unexpected(opening.error());
  }
  parts->session_id = opening->session_id;
  if (opened != nullptr) {
    *opened = opening->session_id;
  }
  auto path = open_path(request.client, parts->session_id, state, parts->deps);
  if (!path) {
    return std::unexpected(path.error());
  }
  parts->path = std::move(*path);
  // The hello exists before the key upgrade and screen steps, since their ticks take it.
  parts->hello.emplace(parts->deps.features, parts->deps.speak_extensions);
  parts->screen.emplace(state);
  // Key exchange is offered only when extensions are spoken and the key-exchange feature bit is
  // set. The password callback returns the one typed for this request.
  parts->key = std::make_unique<KeyUpgrade>(
      PathRole::viewer,
      KeyUpgradeOptions{.enabled = parts->deps.speak_extensions &&
                                   (parts->deps.features & net::kFeatureKeyExchange) != 0,
                        .password = [typed = request.password] { return typed; }},
      state.viewer);
  parts->key->attach(*parts->path);
  parts->files = make_session_files(xfer::Role::viewer, *parts->path, state, state.viewer,
                                    parts->deps.download_folder);
  // Without a key from the opening, has_key stays false, and input, clipboard and file sending are
  // held back until one is set.
  if (opening->key) {
    parts->path->set_key(*opening->key);
  }
  auto decoder = codec::VideoDecoder::create();
  if (!decoder) {
    return fail(decoder.error().display());
  }
  // The decode lambda holds the decoder through a shared_ptr, so the decoder lives as long as that
  // callback. Decoded pictures go straight to show_picture on the shared state.
  parts->pictures = std::make_unique<PictureDecoder>(
      [decoder = std::make_shared<codec::VideoDecoder>(std::move(*decoder))](
          const net::VideoFrame& f, codec::DecodedFrame& out) {
        return decoder->decode_into(f.codec, f.width, f.height, f.data, out);
      },
      [shared = parts->shared](std::shared_ptr<const codec::DecodedFrame> picture) {
        show_picture(*shared, std::move(picture));
      });

  const auto now = parts->deps.clock();
  parts->open_side_facilities(now);
  // The first pass polls at once.
  parts->last_poll = now - std::chrono::seconds(1);
  parts->stats_start = now;
  parts->presented_at_window_start = state.pictures_presented.load(std::memory_order_relaxed);
  // The companion gets its own copy of the client, so its reads never touch what this thread owns.
  parts->poll = std::make_unique<SessionPollCompanion>(request.client, parts->session_id);
  return std::unique_ptr<ViewerLoop>(new ViewerLoop(std::move(parts)));
}

// One iteration. It returns false once viewer_running is cleared, and an error ends the session.
// The poll is applied first, so control-plane state and key are in place before this pass uses
// them. key_step runs before receiving, so a failed key check ends the session before more is
// taken in.
Result<bool> ViewerLoop::pass() {
  Parts& p = *parts_;
  if (!p.state().viewer_running.load()) {
    return false;
  }
  const auto now = p.deps.clock();
  if (auto polled = p.poll_step(now); !polled) {
    return std::unexpected(polled.error());
  }
  p.path->maintain(now);
  p.hello_step(now);
  p.screen->step(*p.path, *p.hello, now);
  if (auto keyed = p.key_step(now); !keyed) {
    return std::unexpected(keyed.error());
  }
  p.receive_burst(now);
  p.statistics(now);
  return true;
}

Result<void> ViewerLoop::run(std::stop_token stop, ViewerClaim claim) {
  // Stops when stop is requested, when this claim is no longer the current viewing claim, or when
  // pass returns false or an error.
  while (!stop.stop_requested() && viewing_claim_current(*parts_->shared, claim)) {
    auto going = pass();
    if (!going) {
      return std::unexpected(going.error());
    }
    if (!*going) {
      return {};
    }
  }
  return {};
}

// A finished poll is applied first (its state, key, permissions, candidates, then
// probing and the relay fallback); a new one starts when due and none is in flight.
Result<void> ViewerLoop::Parts::poll_step(PathClock::time_point now) {
  if (auto answer = poll->take_finished()) {
    if (auto applied = apply_viewer_poll(*answer, session_id, state(), *path, now); !applied) {
      return applied;
    }
  }
  // At most one read is ever in flight; a slow answer postpones the next launch rather than
  // stacking requests.
  if (!poll->in_flight() && now - last_poll >= kViewerPollInterval) {
    last_poll = now;
    poll->launch();
  }
  return {};
}

// Drains every datagram that has arrived. Key exchange goes to the key upgrade and the rest to
// dispatch, while a delivery with no message is consumed and skipped. Afterwards, video is flushed
// and, once a key is set, the outgoing side work runs.
void ViewerLoop::Parts::receive_burst(PathClock::time_point now) {
  while (true) {
    Delivery got = path->receive(now);
    if (!got.arrived) {
      break;
    }
    if (got.message && !key_message(got)) {
      dispatch(*got.message);
    }
  }
  video_step(now);
  if (path->has_key()) {
    side_work(now);
  }
}

// Unknown kinds are dropped before any counting. While reports are on, every known datagram, not
// only video, feeds the receiver's sequence tracking and the received byte count.
void ViewerLoop::Parts::dispatch(const net::OpenedDatagram& message) {
  const auto kind = net::message_kind(message.kind);
  if (!kind) {
    return;
  }
  const bool reports = reports_video();
  if (reports) {
    video_rx.on_datagram(message.sequence, deps.clock());
    received_bytes += message.payload.size();
  }
  switch (*kind) {
    case net::MessageKind::Video:
      if (reports) {
        video_rx.on_video(message.sequence, message.payload, deps.clock());
        // At once, not after the burst: a burst of video can last many frames.
        video_step(deps.clock());
      } else {
        video_in(message.payload);
      }
      break;
    // Without reports, repair datagrams are dropped.
    case net::MessageKind::Repair:
      if (reports) {
        video_rx.on_repair(message.payload, deps.clock());
        video_step(deps.clock());
      }
      break;
    case net::MessageKind::Audio:
      sound_out(message.payload);
      break;
    case net::MessageKind::Clipboard:
      clipboard_in(message.payload);
      break;
    case net::MessageKind::File:
      file_in(message.payload);
      break;
    case net::MessageKind::FileAck:
      files->on_file_ack(message.payload, deps.clock());
      break;
    case net::MessageKind::Hello:
      hello->on_hello(message.payload, *path, deps.clock());
      break;
    case net::MessageKind::Displays:
      screen->on_displays(message.payload);
      break;
    case net::MessageKind::Cursor:
      screen->on_cursor(message.payload);
      break;
    default:  // input is the host's to receive; probes were handled by the path
      break;
  }
}

// A failed key check ends the session; nothing of it was shown or sent.
Result<void> ViewerLoop::Parts::key_step(PathClock::time_point now) {
  // Ticking the key upgrade can produce a verdict; any verdict taken here is turned into a failure
  // with its text.
  key->tick(*path, *hello, now);
  if (auto verdict = key->take_verdict()) {
    return fail(std::string(verdict->text));
  }
  return {};
}

// The caller has already checked that delivery.message is set. It returns true when the message
// was consumed here.
bool ViewerLoop::Parts::key_message(const Delivery& delivery) {
  if (net::message_kind(delivery.message->kind) != net::MessageKind::KeyExchange) {
    return false;
  }
  key->on_message(delivery, *path, deps.clock());
  return true;
}

// Without reports nobody tracks the chain here; the decoder still skips to the
// next key frame after a refusal.
void ViewerLoop::Parts::video_in(std::span<const std::uint8_t> payload) {
  // push yields an error, or an empty optional while a frame is still incomplete; either way
  // nothing reaches the decoder.
  auto frame = video.push(payload);
  if (!frame || !*frame) {
    return;
  }
  const bool key = codec::is_key_frame((*frame)->codec, (*frame)->data);
  // Ids count up from 0 only on this path. Outcomes are taken and dropped at once, so they are not
  // left queued.
  pictures->push({next_plain_id++, key, std::move(**frame)});
  (void)pictures->take_outcomes();
}

// Frames in order to the decoder, then the report when one is due. A frame the
// decoder refuses is never shown: the last good picture stays until a key frame
// mends the chain.
void ViewerLoop::Parts::video_step(PathClock::time_point now) {
  if (!reports_video()) {
    return;
  }
  // Outcomes go in first, so the receiver knows which frames failed before it picks the next ones
  // to hand over.
  for (const DecodeOutcome& outcome : pictures->take_outcomes()) {
    video_rx.finished(outcome.id, outcome.ok, deps.clock());
  }
  // handed marks the frame as given to the decoder before its data is moved out.
  while (auto ready = video_rx.next_frame(now)) {
    video_rx.handed(*ready);
    pictures->push({ready->id, ready->key, std::move(ready->frame)});
  }
  // Reports need a key and a ready route; until then feedback is not asked for, and a later pass
  // tries again.
  if (path->has_key() && path->route_ready(now)) {
    if (auto report = video_rx.feedback(hello->own_features(), deps.clock())) {
      (void)path->send(net::MessageKind::Feedback, *report);
    }
  }
}

// Order of the outgoing streams within a pass: input, then clipboard, then files.
void ViewerLoop::Parts::side_work(PathClock::time_point now) {
  input_out(now);
  clipboard_out(now);
  files_out(now);
}

// Sound and clipboard are optional: a session without them still shows the host.
void ViewerLoop::Parts::open_side_facilities(PathClock::time_point now) {
  // sound is always set here, since sound_out dereferences it. The clipboard is set only when the
  // facility exists and opens.
  sound.emplace(ViewerSound::open(deps.facilities, state()));
  if (deps.facilities.open_clipboard) {
    if (auto opened = deps.facilities.open_clipboard()) {
      clipboard = std::move(*opened);
      clipboard_sync.emplace(ClipboardSide::viewer, *clipboard, now);
    }
  }
}

ClipboardGates ViewerLoop::Parts::clipboard_gates_at(PathClock::time_point now) const {
  // Gates combine the viewer's permissions, whether a key is set and whether the route is ready at
  // now.
  return clipboard_gates(shared->viewer, path->has_key(), path->route_ready(now));
}

void ViewerLoop::Parts::clipboard_in(std::span<const std::uint8_t> payload) {
  if (clipboard_sync) {
    // A view-only session still takes the host's clipboard; the sync checks the permission.
    (void)clipboard_sync->on_fragment(payload, clipboard_gates_at(deps.clock()));
  }
}

void ViewerLoop::Parts::clipboard_out(PathClock::time_point now) {
  if (!clipboard_sync) {
    return;
  }
  // Send results are ignored; the sync decides on its own whether a part goes out again.
  clipboard_sync->tick(now, clipboard_gates_at(now), [this](std::span<const std::uint8_t> part) {
    (void)path->send(net::MessageKind::Clipboard, part);
  });
}

void ViewerLoop::Parts::input_out(PathClock::time_point now) {
  if (flag(state().viewer.view_only)) {
    (void)take_input(state());  // a view-only session never sends them, not even later
    return;
  }
  // Without a ready route take_input is not called, so queued events wait for a later pass.
  if (!path->route_ready(now)) {
    return;
  }
  // Whether events carry numbers is decided by the hello exchange with the peer.
  const bool numbered = hello->numbered_input();
  for (const InputEvent& event : take_input(state())) {
    if (numbered) {
      (void)path->send(net::MessageKind::Input, input_numbering.payload(event, now));
    } else {
      (void)path->send(net::MessageKind::Input, net::encode_input(event));
    }
  }
  // repeat may yield a payload to send again even on a pass with no new events.
  if (numbered) {
    if (auto again = input_numbering.repeat(now)) {
      (void)path->send(net::MessageKind::Input, *again);
    }
  }
}

// Runs once per kViewerStatsWindow. For example, 150 pictures presented over 5 s store 30 fps.
// Window start and presented count are reset only after publishing.
void ViewerLoop::Parts::statistics(PathClock::time_point now) {
  if (now - stats_start < kViewerStatsWindow) {
    return;
  }
  // Pictures that reached the screen, not those decoded: the view may skip some.
  const std::uint64_t presented = state().pictures_presented.load(std::memory_order_relaxed);
  state().viewer_fps.store(
      frames_per_second(static_cast<std::uint32_t>(presented - presented_at_window_start),
                        now - stats_start),
      std::memory_order_relaxed);
  publish_link(now - stats_start);
  stats_start = now;
  presented_at_window_start = presented;
}

// Loss is per window: 990 arrived and 10 gaps give 10 * 1000 / 1000 = 10 permille, and an empty
// window gives 0. recovered, repaired, key_requests and the longest freeze are stored as running
// totals. Rate: 250000 bytes in 2 s give 250000 * 8 / 1000 / 2 = 1000 kbps. received_bytes grows
// only while reports are on.
void ViewerLoop::Parts::publish_link(PathClock::duration window) {
  LinkStatistics& out = state().viewer_link;
  const VideoReceiveStats& now = video_rx.stats();
  const VideoReceiveStats& then = link_at_window_start;
  const auto relaxed = std::memory_order_relaxed;
  out.active.store(reports_video(), relaxed);
  const std::uint64_t arrived = now.datagrams - then.datagrams;
  const std::uint64_t missing = now.gaps - then.gaps;
  out.loss_permille.store(
      arrived + missing == 0 ? 0 : static_cast<std::uint32_t>(missing * 1000 / (arrived + missing)),
      relaxed);
  out.recovered.store(now.recovered, relaxed);
  out.repaired.store(now.repaired, relaxed);
  out.key_requests.store(now.key_requests, relaxed);
  out.round_trip_ms.store(
      now.turnaround ? static_cast<std::uint32_t>(now.turnaround->count() / 1000) : 0, relaxed);
  out.longest_freeze_ms.store(static_cast<std::uint32_t>(now.longest_freeze.count() / 1000),
                              relaxed);
  link_at_window_start = now;
  const double seconds = std::chrono::duration<double>(window).count();
  out.received_kbps.store(
      seconds > 0
          ? static_cast<std::uint32_t>(static_cast<double>(received_bytes) * 8 / 1000 / seconds)
          : 0,
      relaxed);
  received_bytes = 0;
}

void run_viewer_session(ViewerRequest request, std::shared_ptr<SharedState> shared, ViewerDeps deps,
                        std::stop_token stop, ViewerClaim claim) {
  SharedState& state = *shared;
  // The last word goes out under the caller's switch: the session's own is thrown
  // by then when the session was asked to stop.
  ControlPlaneClient ending = request.client;
  // Each of the session's requests carries a child switch that stop cancels, which cuts any
  // request in flight short.
  const RequestCancel session = request.client.cancel.child();
  request.client.cancel = session;
  std::stop_callback cancel_on_stop(stop, [session] { session.cancel(); });

  std::string session_id;
  Result<void> outcome = [&]() -> Result<void> {
    auto loop = ViewerLoop::start(std::move(request), shared, std::move(deps), &session_id);
    if (!loop) {
      return std::unexpected(loop.error());
    }
    return (*loop)->run(stop, claim);
  }();
  if (stop.stop_requested()) {
    outcome = {};  // the user left; a request cut short by that is no error
  }
  // session_id is set through start's opened pointer, so the end is sent even when start failed
  // after the session was opened.
  if (!session_id.empty()) {
    // Without it the host would keep serving this session until the control plane
    // noticed the silence, and a reconnect would find the host taken.
    ending.cancel = ending.cancel.child_until(std::chrono::steady_clock::now() + kEndRequestLimit);
    (void)end_session(ending, session_id, SessionSide::viewer);
  }
  // Runs on every exit path, with the outcome and the claim this thread was started under.
  finish_viewing(state, outcome, claim);
}

// The claim is taken before the thread starts, and input queued before this session is discarded,
// so none of it reaches the host.
std::jthread start_viewer_session(ViewerRequest request, std::shared_ptr<SharedState> shared,
                                  ViewerDeps deps) {
  const ViewerClaim claim = claim_viewing(*shared);
  (void)take_input(*shared);
  return std::jthread([request = std::move(request), shared = std::move(shared),
                       deps = std::move(deps), claim](std::stop_token stop) mutable {
    run_viewer_session(std::move(request), std::move(shared), std::move(deps), stop, claim);
  });
}

}  // namespace vx::runtime
