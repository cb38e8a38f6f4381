/*
 * Builds and runs the host side. start makes a loop and runs start_up, which opens the path,
 * screen capture, optional injector, sound, clipboard and files, and last the heartbeat companion.
 * run repeats pass until a stop or until host_running clears. Each pass takes its steps in a fixed
 * order (heartbeat, path upkeep, hello, key exchange, sound, screen, receive, clipboard, files)
 * and pumps the video sender both before the screen step and after receiving. Hosting owns the
 * thread that runs one loop at a time, claimed through claim_hosting and reported through
 * finish_hosting.
 */
#include "vx/runtime/host_loop.hpp"

#include "capture_pump.hpp"
#include "heartbeat_companion.hpp"
#include "input_numbering.hpp"
#include "input_pacer.hpp"
#include "session_ends.hpp"
#include "session_files.hpp"
#include "session_screen.hpp"
#include "vx/net/turn_relay.hpp"
#include "vx/runtime/session_signals.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;

// The start-up timers are set this far back so that their first turn is the first pass.
constexpr auto kLongAgo = 2s;

KeyUpgradeOptions host_key_options(const HostLoopOptions& options,
                                   const std::shared_ptr<SharedState>& shared) {
  // The lambdas load the shared atomics on each call, so a password changed while hosting applies
  // to later exchanges.
  return {.enabled = options.speak_extensions && (options.features & net::kFeatureKeyExchange) != 0,
          .password = [shared] { return shared->connection_password.load(); },
          .end_to_end_only = [shared] { return shared->end_to_end_only.load(); }};
}

}  // namespace

HostLoop::HostLoop(ControlPlaneClient client, std::shared_ptr<SharedState> shared,
                   HostLoopOptions options)
    : client_(std::move(client)),
      shared_(std::move(shared)),
      options_(std::move(options)),
      hello_(options_.features, options_.speak_extensions),
      key_(PathRole::host, host_key_options(options_, shared_), shared_->host),
      input_order_(std::make_unique<InputOrder>()) {
  // Hooks left empty get the platform defaults here, before start_up uses them.
  if (!options_.make_encoder) {
    options_.make_encoder = [](std::uint32_t w, std::uint32_t h, std::uint32_t bitrate,
                               std::uint8_t preset) {
      return codec::VideoEncoder::create(w, h, bitrate, preset);
    };
  }
  if (!options_.allocate_relay) {
    options_.allocate_relay = net::turn_relay_allocator();
  }
  if (!options_.end_session) {
    options_.end_session = [](const ControlPlaneClient& client, std::string_view session_id,
                              std::string_view reason) {
      return end_session(client, session_id, SessionSide::host, reason);
    };
  }
}

HostLoop::~HostLoop() {
  if (injector_) {
    // Keys still held by the last viewer are released before anything else goes.
    injector_->release_all();
  }
  // The companion goes first: it may still be speaking for this path's session.
  companion_.reset();
}

Result<std::unique_ptr<HostLoop>> HostLoop::start(ControlPlaneClient client,
                                                  std::shared_ptr<SharedState> shared,
                                                  HostLoopOptions options) {
  std::unique_ptr<HostLoop> loop(
      new HostLoop(std::move(client), std::move(shared), std::move(options)));
  // Setup that can fail runs after construction; on failure the loop is dropped before run is ever
  // called.
  if (auto started = loop->start_up(); !started) {
    return std::unexpected(started.error());
  }
  return loop;
}

Result<void> HostLoop::start_up() {
  // Reset before prepare_path reports the kind of path it sets up.
  shared_->host.path_kind.store(PathKind::None, std::memory_order_relaxed);
  auto path =
      prepare_path(PathRole::host, client_, shared_->host.path_kind, options_.allocate_relay);
  if (!path) {
    return std::unexpected(path.error());
  }
  path_ = std::move(*path);
  key_.attach(*path_);
  ends_ = std::make_unique<SessionEnds>(client_, options_.end_session);
  path_->endpoint().impair(options_.impairment);
  if (auto mode = path_->endpoint().set_nonblocking(true); !mode) {
    return fail(mode.error().display());
  }
  auto screen = options_.facilities.open_screen(options_.output_index);
  if (!screen) {
    return fail(screen.error().display());
  }
  // The pump starts capturing here, and its region sizes the first encoder.
  capture_ = std::make_unique<CapturePump>(std::move(*screen));
  screen_steps_ = std::make_unique<HostScreenSteps>(options_.output_index);
  // Without an injector the host still shows its screen; input is then dropped.
  if (options_.facilities.open_injector) {
    if (auto injector = options_.facilities.open_injector()) {
      injector_ = std::make_unique<InputPacer>(std::move(*injector));
    }
  }
  const auto region = capture_->region();
  ensure_encoder(region.width, region.height);
  // Sound and clipboard are optional: a host without them still serves its screen.
  sound_.emplace(HostSound::open(options_.facilities, *shared_));
  if (options_.facilities.open_clipboard) {
    if (auto clipboard = options_.facilities.open_clipboard()) {
      clipboard_ = std::move(*clipboard);
    }
  }
  files_ = make_session_files(xfer::Role::host, *path_, *shared_, shared_->host,
                              options_.download_folder);

  // Made once the path exists, so its copies hold the path's local candidates.
  companion_ = std::make_unique<HeartbeatCompanion>(client_, path_->local_candidates());
  const auto now = options_.clock();
  statistics_started_ = now;
  heartbeat_started_ = now - kLongAgo;
  keyframe_forced_ = now - kLongAgo;
  // One interval back, so the clipboard is checked on the first pass.
  clipboard_checked_ = now - kClipboardInterval;
  if (clipboard_) {
    clipboard_sync_.emplace(ClipboardSide::host, *clipboard_, now);
  }
  frame_counter_ = 0;
  return {};
}

Result<void> HostLoop::run(std::stop_token stop) {
  // Clearing host_running from another thread ends the loop after the current pass.
  while (!stop.stop_requested() && shared_->host_running.load()) {
    if (auto passed = pass(); !passed) {
      return passed;
    }
  }
  return {};
}

Result<void> HostLoop::pass() {
  report_ = {};
  auto now = options_.clock();
  const auto beat_started = PathClock::now();
  heartbeat(now);
  // Times only the mailbox step and applying an answer, never the exchange itself.
  report_.heartbeat = PathClock::now() - beat_started;
  path_->maintain(now);
  video_.pump(*path_, now);
  hello(now);
  key_exchange(now);
  sound_in();
  sound_out(now);
  if (auto shown = screen(now); !shown) {
    return shown;
  }
  screen_steps_->step(*path_, hello_, options_.facilities, *capture_, now);
  // Read again because the screen step may have spent an encode's worth of time.
  now = options_.clock();
  receive(now);
  video_.pump(*path_, now);
  clipboard_out(now);
  files_out(now);
  return {};
}

bool HostLoop::heartbeat_in_flight() const { return companion_ && companion_->in_flight(); }

void HostLoop::heartbeat(PathClock::time_point now) {
  if (auto exchange = companion_->take()) {
    const auto before = path_->session_id();
    // A refused session is dropped from the answer before it is applied, so it is not served
    // again.
    skip_refused(*exchange);
    apply_heartbeat(std::move(*exchange), *shared_, *path_, now);
    session_changed(before);
  }
  // The interval counts from when the last request was made, and no request is made while one is
  // outstanding.
  if (!companion_->in_flight() && now - heartbeat_started_ >= kHeartbeatInterval) {
    heartbeat_started_ = now;
    companion_->request();
  }
}

// Nothing of one viewer's session may reach the next viewer or mix with what it
// sends: the path's key and the peer's ids now belong to someone else.
void HostLoop::session_changed(const std::optional<std::string>& before) {
  // Compares optional ids: nullopt to nullopt is no change.
  if (before == path_->session_id()) {
    return;
  }
  // Without a previous session there was no viewer to leave anything held.
  if (before && injector_) {
    // A viewer that vanished mid-press must not leave a key or button held down.
    injector_->release_all();
  }
  input_order_->reset();
  files_->reset();
  if (clipboard_sync_) {
    clipboard_sync_->peer_changed();
  }
}

void HostLoop::hello(PathClock::time_point now) {
  hello_.tick(*path_, now);
  const auto both = [this](std::uint32_t feature) {
    return (hello_.own_features() & feature) != 0 && hello_.peer_speaks(feature);
  };
  video_.follow_peer(*path_, both(net::kFeatureFeedback), both(net::kFeatureRepair));
}

void HostLoop::sound_in() { sound_->take_in(); }

void HostLoop::sound_out(PathClock::time_point now) {
  // Without a viewer the buffer keeps filling; its bound keeps what waits fresh.
  if (!path_->has_key() || !path_->route_ready(now)) {
    return;
  }
  sound_->send_out([this](std::span<const std::uint8_t> packet) {
    (void)path_->send(net::MessageKind::Audio, packet);  // a lost packet is not retried
    video_.sent_urgent(packet.size(), options_.clock());
  });
}

ClipboardGates HostLoop::clipboard_gates_at(PathClock::time_point now) const {
  return clipboard_gates(shared_->host, path_->has_key(), path_->route_ready(now));
}

void HostLoop::clipboard_out(PathClock::time_point now) {
  if (now - clipboard_checked_ < kClipboardInterval) {
    return;
  }
  clipboard_checked_ = now;
  if (!clipboard_sync_) {
    return;
  }
  // The sync applies its own check interval on top of this one.
  clipboard_sync_->tick(now, clipboard_gates_at(now), [this](std::span<const std::uint8_t> part) {
    (void)path_->send(net::MessageKind::Clipboard, part);
    video_.sent_urgent(part.size(), options_.clock());
  });
}

void HostLoop::files_out(PathClock::time_point now) {
  // File sends are capped by the video's bulk budget, and what was sent is counted back against
  // it.
  const std::size_t sent =
      files_out_step(*files_, *path_, shared_->host, hello_, now, video_.bulk_budget(now));
  if (sent > 0) {
    video_.sent_bulk(sent, now);
  }
}

bool Hosting::start(ControlPlaneClient client, std::shared_ptr<SharedState> shared,
                    HostLoopOptions options) {
  std::lock_guard lock(mutex_);
  // stopped_ never clears: after request_stop or stop, start answers false.
  if (stopped_ || !claim_hosting(*shared)) {
    return false;
  }
  // A loop that ended with an error has already finished; assigning joins it.
  thread_ = std::jthread([client = std::move(client), shared = std::move(shared),
                          options = std::move(options)](std::stop_token stop) mutable {
    // A child switch, fired by the stop callback, cuts short this loop's control-plane calls
    // without touching the caller's client.
    client.cancel = client.cancel.child();
    std::stop_callback cancel_on_stop(stop, [cancel = client.cancel] { cancel.cancel(); });
    Result<void> outcome = [&]() -> Result<void> {
      auto loop = HostLoop::start(std::move(client), shared, std::move(options));
      if (!loop) {
        return std::unexpected(loop.error());
      }
      return (*loop)->run(stop);
    }();
    // Runs on every outcome: a failed start, an error, or a normal end.
    finish_hosting(*shared, outcome);
  });
  return true;
}

void Hosting::request_stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Does not wait; stop joins.
  thread_.request_stop();
}

void Hosting::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Moved out under the lock and joined outside it, so start and request_stop do not wait on the
    // join; start then answers false because of stopped_.
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

}  // namespace vx::runtime
