/*
 * Turns control-plane answers into local session state: a viewer opens a session and then polls
 * its snapshot, while a host sends heartbeats, publishes its candidates and reads the session it
 * serves. Each path copies the granted permissions into the shared role state, updates status or
 * session lists, and feeds the media key and remote candidates into the SessionPath. The host
 * heartbeat is split into exchange_heartbeat, which only talks to the control plane, and
 * apply_heartbeat, which only changes state; host_heartbeat runs them in that order. The viewer
 * poll is split the same way into read_session and apply_viewer_poll.
 */
#include "vx/runtime/session_signals.hpp"

#include "vx/control/ice.hpp"
#include "vx/control/signalling.hpp"
#include "vx/core/text.hpp"

namespace vx::runtime {
namespace {

// Relaxed stores on three separate atomics, so a reader may see some flags from this grant and
// others from the previous one.
void copy_permissions(const Permissions& granted, RoleState& role) {
  role.view_only.store(granted.view_only, std::memory_order_relaxed);
  role.clipboard.store(granted.clipboard, std::memory_order_relaxed);
  role.files.store(granted.files, std::memory_order_relaxed);
}

// Yields nothing both when no key text was sent and when the text does not parse, so callers
// cannot tell these two cases apart.
std::optional<net::MediaKey> parse_key(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  auto key = net::parse_media_key(*text);
  return key ? std::optional<net::MediaKey>(*key) : std::nullopt;
}

// Permissions and the session start are applied every time. The key is applied only when it
// parses. Candidates and a signal follow only for a non-empty session id with a snapshot.
void serve(const ServedSession& served, std::optional<SessionSnapshot> snapshot, SharedState& state,
           SessionPath& path, PathClock::time_point now) {
  copy_permissions(served.permissions, state.host);
  path.begin_session(served.session_id);
  if (auto key = parse_key(served.media_key)) {
    path.set_key(*key);  // a refused key leaves the previous one
  }
  // Without a snapshot, either because the read failed or because none was made, no remote
  // candidates are passed to the path this round.
  if (served.session_id.empty() || !snapshot) {
    return;
  }
  path.set_remote_candidates(std::move(snapshot->remote_candidates), now);
  path.on_signal(now);
}

}  // namespace

// Binds a fresh media endpoint, fetches ICE servers and gathers local candidates before building
// the path. Only a failed bind is reported as an error.
Result<std::unique_ptr<SessionPath>> prepare_path(PathRole role, const ControlPlaneClient& client,
                                                  std::atomic<PathKind>& published,
                                                  const net::RelayAllocator& allocate_relay) {
  auto endpoint = net::UdpEndpoint::bind_media();
  if (!endpoint) {
    return fail(endpoint.error().display());
  }
  const IceServers servers = fetch_ice_servers(client);
  auto gathered = net::gather_candidates(*endpoint, servers, allocate_relay);
  return std::make_unique<SessionPath>(role, std::move(*endpoint), std::move(gathered), published);
}

Result<ViewerOpening> open_viewer_session(const ControlPlaneClient& client,
                                          std::string_view device_code, std::string_view password,
                                          SharedState& state) {
  auto opening = connect_session(client, device_code, password);
  if (!opening) {
    return std::unexpected(opening.error());
  }
  // A pending state means the host has not accepted yet, and the status line says so alongside the
  // session id.
  state.status_line.store(opening->state == "pending"
                              ? fill("чекаю Accept на хості ({})", opening->session_id)
                              : fill("сесія {}", opening->session_id));
  copy_permissions(opening->permissions, state.viewer);
  // The key is left empty when it is absent or does not parse.
  return ViewerOpening{std::move(opening->session_id), parse_key(opening->media_key)};
}

Result<void> poll_viewer_session(const ControlPlaneClient& client, std::string_view session_id,
                                 SharedState& state, SessionPath& path, PathClock::time_point now) {
  return apply_viewer_poll(read_session(client, session_id, SessionSide::viewer), session_id, state,
                           path, now);
}

// A failed read is not an error, and the poll simply waits for the next round. Only a denied or
// ended state ends the viewer session.
Result<void> apply_viewer_poll(const Result<SessionSnapshot>& snapshot, std::string_view session_id,
                               SharedState& state, SessionPath& path, PathClock::time_point now) {
  if (!snapshot) {
    return {};
  }
  if (snapshot->state == "denied" || snapshot->state == "ended") {
    return fail("сесію завершено");
  }
  if (snapshot->state == "connected") {
    state.status_line.store(fill("сесія {}", session_id));
  }
  copy_permissions(snapshot->permissions, state.viewer);
  // An absent key leaves the path's key alone, while a present but unparsable key clears it. This
  // differs from serve, where a refused key keeps the old one.
  if (snapshot->media_key) {
    if (auto key = parse_key(snapshot->media_key)) {
      path.set_key(*key);
    } else {
      path.forget_key();
    }
  }
  path.set_remote_candidates(snapshot->remote_candidates, now);
  path.on_signal(now);
  return {};
}

// A failed heartbeat leaves the exchange empty, and a failed session read leaves it without a
// snapshot, so apply_heartbeat decides from what is filled in.
HeartbeatExchange exchange_heartbeat(const ControlPlaneClient& client,
                                     const std::vector<Candidate>& local_candidates) {
  HeartbeatExchange exchange;
  auto beat = send_heartbeat(client);
  if (!beat) {
    return exchange;
  }
  exchange.answer = std::move(*beat);
  const auto& served = exchange.answer->served;
  if (!served || served->session_id.empty()) {
    return exchange;
  }
  (void)publish_candidates(client, served->session_id, SessionSide::host, local_candidates);
  // Candidates are published before the session is read, whatever the outcome of publishing.
  if (auto snapshot = read_session(client, served->session_id, SessionSide::host)) {
    exchange.served = std::move(*snapshot);
  }
  return exchange;
}

void apply_heartbeat(HeartbeatExchange exchange, SharedState& state, SessionPath& path,
                     PathClock::time_point now) {
  auto& beat = exchange.answer;
  // An answer without a session list counts as no answer at all, so trust and the served session
  // are left untouched as well.
  if (!beat || !beat->sessions) {
    return;
  }
  state.sessions.store(std::move(*beat->sessions));
  if (beat->trust) {
    state.trust.store(std::move(*beat->trust));
  }
  if (beat->served) {
    serve(*beat->served, std::move(exchange.served), state, path, now);
    return;
  }
  // With nothing served, clipboard and file rights are withdrawn and the path's session is ended;
  // view_only keeps its value.
  state.host.clipboard.store(false, std::memory_order_relaxed);
  state.host.files.store(false, std::memory_order_relaxed);
  path.end_session();
}

void host_heartbeat(const ControlPlaneClient& client, SharedState& state, SessionPath& path,
                    PathClock::time_point now) {
  apply_heartbeat(exchange_heartbeat(client, path.local_candidates()), state, path, now);
}

}  // namespace vx::runtime
