/*
 * Exercises the session signalling calls (open_viewer_session, poll_viewer_session,
 * host_heartbeat, publish_candidates) against a local or scripted control plane. HostLoop and
 * ViewerLoop each perform one pass of a role's loop: first signalling, then draining every waiting
 * datagram. run_until_direct alternates these passes on one thread until both roles' path_kind
 * reads Direct or five seconds pass. The tests cover how each role treats a media key in replies,
 * latching a direct path and sending a frame over it, reaching a second viewer after the first
 * session ends, per-role permissions held in one SharedState, and a viewer waiting for Accept
 * until the pending time runs out.
 */
#include "vx/runtime/session_signals.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "host_path.hpp"
#include "local_control_plane.hpp"
#include "test_server.hpp"
#include "vx/control/signalling.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using vx::testing::LocalControlPlane;
using vx::testing::OnlineHost;

// The control plane names no STUN server, so gathering stays on this machine.
server::ServerConfig no_stun() { return {}; }

// One PC's host loop, reduced to what concerns the path: heartbeat on time, then
// every datagram that is waiting.
struct HostLoop : testing::HostPath {
  using HostPath::HostPath;
  // Upkeep runs at the time beat() returns, before the drain. The drain stops at the first receive
  // that reports nothing arrived.
  void pass() {
    const auto now = beat();
    path->maintain(now);
    while (path->receive(now).arrived) {
    }
  }
};

// A viewer's loop built like TestViewer's, but it keeps the last poll result in outcome. Once a
// poll fails, outcome stays failed and polling stops, while datagrams are still drained on every
// pass.
struct ViewerLoop {
  SharedState state;
  ControlPlaneClient client;
  std::string session_id;
  std::unique_ptr<SessionPath> path;
  // Empty until the first poll, so the first pass polls at once.
  std::optional<PathClock::time_point> last_poll;
  // The result of the latest poll; pass polls again only while this holds success.
  Result<void> outcome;

  // Opens the session, prepares a viewer path tied to the viewer role's path_kind, gives it a 2 ms
  // receive timeout so each drain in pass returns quickly, adopts a key only when the connect
  // reply carried one, and publishes the local candidates for the host to try.
  ViewerLoop(const ControlPlaneClient& c, const OnlineHost& host, const std::string& password)
      : client(c) {
    auto opening = open_viewer_session(client, host.code, password, state);
    EXPECT_TRUE(opening) << (opening ? "" : opening.error().message);
    session_id = opening->session_id;
    auto prepared = prepare_path(PathRole::viewer, client, state.viewer.path_kind);
    EXPECT_TRUE(prepared);
    path = std::move(*prepared);
    EXPECT_TRUE(path->endpoint().set_recv_timeout(2ms));
    path->begin_session(session_id);
    if (opening->key) {
      path->set_key(*opening->key);
    }
    EXPECT_TRUE(
        publish_candidates(client, session_id, SessionSide::viewer, path->local_candidates()));
  }
  void pass() {
    const auto now = PathClock::now();
    // Polls at most once per kViewerPollInterval; the receive drain below runs on every pass
    // regardless.
    if (outcome && (!last_poll || now - *last_poll >= kViewerPollInterval)) {
      last_poll = now;
      outcome = poll_viewer_session(client, session_id, state, *path, now);
    }
    while (path->receive(now).arrived) {
    }
  }
};

// True only when both roles read Direct, each from its own SharedState.
bool both_direct(HostLoop& host, ViewerLoop& viewer) {
  return host.state.host.path_kind.load() == PathKind::Direct &&
         viewer.state.viewer.path_kind.load() == PathKind::Direct;
}

// Runs both loops until they latch (or give up after a few seconds).
std::chrono::microseconds run_until_direct(HostLoop& host, ViewerLoop& viewer) {
  const auto start = PathClock::now();
  // Host first, then viewer, on one thread, so each side's handshake datagrams are answered on the
  // following pass. The 5 s limit also ends the loop, so callers check both_direct themselves.
  while (!both_direct(host, viewer) && PathClock::now() - start < 5s) {
    host.pass();
    viewer.pass();
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(PathClock::now() - start);
}

// Each role's answer to the session's key, after a good key was already in use:
// the viewer drops a refused key, the host keeps its previous one, both keep it
// when none is sent.
TEST(SessionSignals, MediaKeyOfEachRole) {
  // 64 hex characters that parse_media_key accepts; it is installed on both paths before each
  // case, and the cases vary its length and alphabet.
  const std::string good(64, 'a');
  struct Case {
    const char* what;
    std::string key_field;  // a JSON member with its comma, or nothing
    bool opening_key, viewer_has_key, host_has_key;
  };
  // opening_key is whether the connect reply yields a key, viewer_has_key is the viewer path after
  // one poll, and host_has_key is the host path after one heartbeat. A malformed key ("too short",
  // "not hex") leaves the viewer with no key, while an absent or non-string member leaves it the
  // prior key; the host keeps its key in every case.
  const Case cases[] = {
      {"valid", R"(,"media_key":")" + std::string(64, 'b') + "\"", true, true, true},
      {"too short", R"(,"media_key":")" + std::string(62, 'b') + "\"", false, false, true},
      {"not hex", R"(,"media_key":")" + std::string(64, 'z') + "\"", false, false, true},
      {"absent", "", false, true, true},
      {"not a string", R"(,"media_key":7)", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A control plane answering with what the real one never sends.
    vx::testing::TestServer plane;
    // The handler looks only at request.path; the same key_field is spliced into all three
    // replies.
    plane.on([&](const vx::testing::SeenRequest& request) -> vx::testing::Answer {
      if (request.path == "/api/v1/host/heartbeat") {
        return {200, R"({"sessions":[{"session_id":"s1","state":"connected")" + c.key_field +
                         R"(}],"trust":[]})"};
      }
      if (request.path == "/api/v1/sessions/s1") {
        return {200, R"({"state":"connected","host_candidates":[],"viewer_candidates":[])" +
                         c.key_field + "}"};
      }
      if (request.path == "/api/v1/sessions/connect") {
        return {200, R"({"session_id":"s1","state":"connected")" + c.key_field + "}"};
      }
      // Any other request gets a default-constructed Answer.
      return {};
    });
    const ControlPlaneClient client{plane.base(), "bearer", "device"};
    const auto prior = net::parse_media_key(good);
    ASSERT_TRUE(prior);

    SharedState state;
    auto opening = open_viewer_session(client, "123456789", "pw", state);
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->key.has_value(), c.opening_key);

    auto viewer_socket = net::UdpEndpoint::bind_media();
    ASSERT_TRUE(viewer_socket);
    // A path built by hand on a fresh media socket, bound to s1 and holding the prior key, so the
    // poll's effect on the key is all that changes.
    SessionPath viewer(PathRole::viewer, std::move(*viewer_socket), {}, state.viewer.path_kind);
    viewer.begin_session("s1");
    viewer.set_key(*prior);
    EXPECT_TRUE(poll_viewer_session(client, "s1", state, viewer, PathClock::now()));
    EXPECT_EQ(viewer.has_key(), c.viewer_has_key);

    auto host_socket = net::UdpEndpoint::bind_media();
    ASSERT_TRUE(host_socket);
    SessionPath host(PathRole::host, std::move(*host_socket), {}, state.host.path_kind);
    host.begin_session("s1");
    host.set_key(*prior);
    // The heartbeat reply lists s1 as connected, so the host path must still carry that session id
    // afterwards.
    host_heartbeat(client, state, host, PathClock::now());
    EXPECT_EQ(host.session_id(), std::optional<std::string>("s1"));
    EXPECT_EQ(host.has_key(), c.host_has_key);
  }
}

TEST(SessionSignals, ConnectRequestLeadsToALatchedDirectPath) {
  LocalControlPlane plane(no_stun());
  auto online = plane.host("host@example.org");
  HostLoop host(online.client);

  const auto account = plane.account("viewer@example.org");
  // asked and prepared split the viewer's own start-up (open, bind, publish) from the time spent
  // latching.
  const auto asked = PathClock::now();
  ViewerLoop viewer(account, online, online.password);
  const auto prepared = PathClock::now();
  run_until_direct(host, viewer);
  const auto latched = PathClock::now();
  ASSERT_TRUE(both_direct(host, viewer));
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("connect request to latched direct path: %.1f ms (viewer start-up %.1f ms)\n",
              ms(latched - asked), ms(prepared - asked));

  // After latching, the status line is a fixed prefix followed by the session id.
  EXPECT_EQ(viewer.state.status_line.load(), "сесія " + viewer.session_id);
  EXPECT_TRUE(viewer.outcome);
  const auto now = PathClock::now();
  EXPECT_TRUE(host.path->route_ready(now) && viewer.path->route_ready(now));
  EXPECT_EQ(host.state.sessions.load().size(), 1u);
  // Both addresses are this machine's, so either "host" candidate may have won.
  const auto& remote = host.path->remote_candidates();
  // direct_peer is dereferenced as set once both sides latched Direct.
  const auto peer = host.path->direct_peer()->to_string();
  EXPECT_TRUE(std::any_of(remote.begin(), remote.end(), [&](const Candidate& c) {
    return c.addr == peer;
  })) << peer;

  // Arbitrary payload bytes; only the message kind is checked on arrival.
  const std::uint8_t frame[] = {9, 9, 9};
  ASSERT_TRUE(host.path->send(net::MessageKind::Video, frame));
  // One receive is enough: the datagram is sent on loopback before the call, and the viewer socket
  // waits up to 2 ms.
  auto got = viewer.path->receive(PathClock::now());
  ASSERT_TRUE(got.message);
  // Sent as MessageKind::Video, so this asserts that kind's wire value is 1.
  EXPECT_EQ(got.message->kind, 1);
}

TEST(SessionSignals, HostServingASecondSessionReachesTheNewViewer) {
  LocalControlPlane plane(no_stun());
  auto online = plane.host("host@example.org");
  HostLoop host(online.client);
  {
    // The scope ends the first viewer, which then stops polling and sending.
    ViewerLoop first(plane.account("first@example.org"), online, online.password);
    run_until_direct(host, first);
    ASSERT_TRUE(both_direct(host, first));
  }
  // The first viewer is gone; its session ends once it has been silent long enough.
  plane.advance(12'000);  // past the viewer silence and the slack for stored times
  host.last_beat.reset();
  host.pass();
  // With the old session over, the host path drops back to None and forgets the key.
  EXPECT_EQ(host.state.host.path_kind.load(), PathKind::None);
  EXPECT_FALSE(host.path->has_key());

  ViewerLoop second(plane.account("second@example.org"), online, online.password);
  run_until_direct(host, second);
  ASSERT_TRUE(both_direct(host, second));
  const std::uint16_t second_port = *second.path->endpoint().local_port();
  // The direct peer's port matches the second viewer's socket, so the host moved to the new viewer
  // and not to the old address.
  EXPECT_EQ(host.path->direct_peer()->port(), second_port);
}

TEST(SessionSignals, PermissionsBelongToTheirRole) {
  LocalControlPlane plane(no_stun());
  auto other = plane.host("other@example.org");
  auto mine = plane.host("mine@example.org");

  // This PC hosts (no viewer yet) and views the other PC at the same time.
  SharedState pc;
  // Host-role flags set before the viewer opens, to show that viewing leaves them alone and an
  // idle heartbeat changes only some of them.
  pc.host.view_only.store(true);
  pc.host.clipboard.store(true);
  auto opening =
      open_viewer_session(plane.account("mine@example.org"), other.code, other.password, pc);
  ASSERT_TRUE(opening);
  EXPECT_TRUE(opening->key);
  // Set so the check below can show that a host heartbeat leaves the viewer role's path alone.
  pc.viewer.path_kind.store(PathKind::Direct);

  auto endpoint = net::UdpEndpoint::bind_media();
  ASSERT_TRUE(endpoint);
  SessionPath host_path(PathRole::host, std::move(*endpoint), {}, pc.host.path_kind);
  host_heartbeat(mine.client, pc, host_path, PathClock::now());

  EXPECT_TRUE(pc.host.view_only.load());  // an idle beat leaves it
  // The idle heartbeat cleared the clipboard and file grants while view_only stayed set.
  EXPECT_FALSE(pc.host.clipboard.load() || pc.host.files.load());
  EXPECT_FALSE(pc.viewer.view_only.load());
  // The viewer role got its grant from the opening: full control, clipboard and files.
  EXPECT_TRUE(pc.viewer.clipboard.load() && pc.viewer.files.load());
  EXPECT_EQ(pc.viewer.path_kind.load(), PathKind::Direct);

  // On the other PC, the heartbeat hands the same grant to its host role.
  SharedState far_pc;
  auto far_endpoint = net::UdpEndpoint::bind_media();
  ASSERT_TRUE(far_endpoint);
  SessionPath far_path(PathRole::host, std::move(*far_endpoint), {}, far_pc.host.path_kind);
  // The other PC's heartbeat picks up the session that mine opened, with its key and its id.
  host_heartbeat(other.client, far_pc, far_path, PathClock::now());
  EXPECT_FALSE(far_pc.host.view_only.load());
  EXPECT_TRUE(far_pc.host.clipboard.load() && far_pc.host.files.load());
  EXPECT_FALSE(far_pc.viewer.clipboard.load());
  EXPECT_TRUE(far_path.has_key());
  EXPECT_EQ(far_path.session_id(), opening->session_id);
}

TEST(SessionSignals, ViewerWaitsForAcceptAndEndsWhenRefused) {
  server::ServerConfig config;
  // Pending sessions expire after 1 s of control-plane time; advance(1'500) below crosses that.
  config.timings.pending_ms = 1'000;
  LocalControlPlane plane(config);
  auto online = plane.host("host@example.org");
  SharedState state;
  const auto viewer = plane.account("viewer@example.org");
  // An empty password gives no key at once: the host must accept first.
  auto opening = open_viewer_session(viewer, online.code, "", state);
  ASSERT_TRUE(opening);
  EXPECT_FALSE(opening->key);
  EXPECT_EQ(state.status_line.load(), "чекаю Accept на хості (" + opening->session_id + ")");

  auto endpoint = net::UdpEndpoint::bind_media();
  ASSERT_TRUE(endpoint);
  SessionPath path(PathRole::viewer, std::move(*endpoint), {}, state.viewer.path_kind);
  // Polling a pending session succeeds and keeps the waiting line.
  EXPECT_TRUE(poll_viewer_session(viewer, opening->session_id, state, path, PathClock::now()));
  EXPECT_EQ(state.status_line.load(), "чекаю Accept на хості (" + opening->session_id + ")");

  // An unreachable control plane is no reason to end the session.
  const ControlPlaneClient unreachable{"http://127.0.0.1:1", viewer.token, ""};
  EXPECT_TRUE(poll_viewer_session(unreachable, opening->session_id, state, path, PathClock::now()));

  plane.advance(1'500);
  auto ended = poll_viewer_session(viewer, opening->session_id, state, path, PathClock::now());
  // After the pending time runs out, the poll fails with the session-ended message.
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "сесію завершено");

  // A wrong password is refused by the control plane, and the error names an HTTP status code.
  auto refused = open_viewer_session(viewer, online.code, "wrong", state);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("status code"), std::string::npos);
}

}  // namespace
}  // namespace vx::runtime
