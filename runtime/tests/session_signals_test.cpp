#include "vx/runtime/session_signals.hpp"

#include <gtest/gtest.h>

#include "local_control_plane.hpp"
#include "vx/control/signalling.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using testing::LocalControlPlane;
using testing::OnlineHost;

// The control plane names no STUN server, so gathering stays on this machine.
server::ServerConfig no_stun() { return {}; }

// One PC's host loop, reduced to what concerns the path: heartbeat on time, then
// every datagram that is waiting.
struct HostLoop {
  SharedState state;
  ControlPlaneClient client;
  std::unique_ptr<SessionPath> path;
  std::optional<PathClock::time_point> last_beat;

  explicit HostLoop(const ControlPlaneClient& c) : client(c) {
    auto prepared = prepare_path(PathRole::host, client, state.host.path_kind);
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message);
    path = std::move(*prepared);
    EXPECT_TRUE(path->endpoint().set_nonblocking(true));
  }
  void pass() {
    const auto now = PathClock::now();
    if (!last_beat || now - *last_beat >= kHeartbeatInterval) {
      last_beat = now;
      host_heartbeat(client, state, *path, now);
    }
    path->maintain(now);
    while (path->receive(now).arrived) {
    }
  }
};

struct ViewerLoop {
  SharedState state;
  ControlPlaneClient client;
  std::string session_id;
  std::unique_ptr<SessionPath> path;
  std::optional<PathClock::time_point> last_poll;
  Result<void> outcome;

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
    if (outcome && (!last_poll || now - *last_poll >= kViewerPollInterval)) {
      last_poll = now;
      outcome = poll_viewer_session(client, session_id, state, *path, now);
    }
    while (path->receive(now).arrived) {
    }
  }
};

bool both_direct(HostLoop& host, ViewerLoop& viewer) {
  return host.state.host.path_kind.load() == PathKind::Direct &&
         viewer.state.viewer.path_kind.load() == PathKind::Direct;
}

// Runs both loops until they latch (or give up after a few seconds).
std::chrono::microseconds run_until_direct(HostLoop& host, ViewerLoop& viewer) {
  const auto start = PathClock::now();
  while (!both_direct(host, viewer) && PathClock::now() - start < 5s) {
    host.pass();
    viewer.pass();
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(PathClock::now() - start);
}

TEST(SessionSignals, ConnectRequestLeadsToALatchedDirectPath) {
  LocalControlPlane plane(no_stun());
  auto online = plane.host("host@example.org");
  HostLoop host(online.client);

  const auto account = plane.account("viewer@example.org");
  const auto asked = PathClock::now();
  ViewerLoop viewer(account, online, online.password);
  const auto prepared = PathClock::now();
  run_until_direct(host, viewer);
  const auto latched = PathClock::now();
  ASSERT_TRUE(both_direct(host, viewer));
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("connect request to latched direct path: %.1f ms (viewer start-up %.1f ms)\n",
              ms(latched - asked), ms(prepared - asked));

  EXPECT_EQ(viewer.state.status_line.load(), "сесія " + viewer.session_id);
  EXPECT_TRUE(viewer.outcome);
  const auto now = PathClock::now();
  EXPECT_TRUE(host.path->route_ready(now) && viewer.path->route_ready(now));
  EXPECT_EQ(host.state.sessions.load().size(), 1u);
  // Both addresses are this machine's, so either "host" candidate may have won.
  const auto& remote = host.path->remote_candidates();
  const auto peer = host.path->direct_peer()->to_string();
  EXPECT_TRUE(std::any_of(remote.begin(), remote.end(), [&](const Candidate& c) {
    return c.addr == peer;
  })) << peer;

  const std::uint8_t frame[] = {9, 9, 9};
  ASSERT_TRUE(host.path->send(net::MessageKind::Video, frame));
  auto got = viewer.path->receive(PathClock::now());
  ASSERT_TRUE(got.message);
  EXPECT_EQ(got.message->kind, 1);
}

TEST(SessionSignals, HostServingASecondSessionReachesTheNewViewer) {
  LocalControlPlane plane(no_stun());
  auto online = plane.host("host@example.org");
  HostLoop host(online.client);
  {
    ViewerLoop first(plane.account("first@example.org"), online, online.password);
    run_until_direct(host, first);
    ASSERT_TRUE(both_direct(host, first));
  }
  // The first viewer is gone; its session ends once it has been silent long enough.
  plane.advance(11'000);
  host.last_beat.reset();
  host.pass();
  EXPECT_EQ(host.state.host.path_kind.load(), PathKind::None);
  EXPECT_FALSE(host.path->has_key());

  ViewerLoop second(plane.account("second@example.org"), online, online.password);
  run_until_direct(host, second);
  ASSERT_TRUE(both_direct(host, second));
  const std::uint16_t second_port = *second.path->endpoint().local_port();
  EXPECT_EQ(host.path->direct_peer()->port(), second_port);
}

TEST(SessionSignals, PermissionsBelongToTheirRole) {
  LocalControlPlane plane(no_stun());
  auto other = plane.host("other@example.org");
  auto mine = plane.host("mine@example.org");

  // This PC hosts (no viewer yet) and views the other PC at the same time.
  SharedState pc;
  pc.host.view_only.store(true);
  pc.host.clipboard.store(true);
  auto opening =
      open_viewer_session(plane.account("mine@example.org"), other.code, other.password, pc);
  ASSERT_TRUE(opening);
  EXPECT_TRUE(opening->key);
  pc.viewer.path_kind.store(PathKind::Direct);

  auto endpoint = net::UdpEndpoint::bind_media();
  ASSERT_TRUE(endpoint);
  SessionPath host_path(PathRole::host, std::move(*endpoint), {}, pc.host.path_kind);
  host_heartbeat(mine.client, pc, host_path, PathClock::now());

  EXPECT_TRUE(pc.host.view_only.load());  // an idle beat leaves it
  EXPECT_FALSE(pc.host.clipboard.load() || pc.host.files.load());
  EXPECT_FALSE(pc.viewer.view_only.load());
  EXPECT_TRUE(pc.viewer.clipboard.load() && pc.viewer.files.load());
  EXPECT_EQ(pc.viewer.path_kind.load(), PathKind::Direct);

  // On the other PC, the heartbeat hands the same grant to its host role.
  SharedState far;
  auto far_endpoint = net::UdpEndpoint::bind_media();
  ASSERT_TRUE(far_endpoint);
  SessionPath far_path(PathRole::host, std::move(*far_endpoint), {}, far.host.path_kind);
  host_heartbeat(other.client, far, far_path, PathClock::now());
  EXPECT_FALSE(far.host.view_only.load());
  EXPECT_TRUE(far.host.clipboard.load() && far.host.files.load());
  EXPECT_FALSE(far.viewer.clipboard.load());
  EXPECT_TRUE(far_path.has_key());
  EXPECT_EQ(far_path.session_id(), opening->session_id);
}

TEST(SessionSignals, ViewerWaitsForAcceptAndEndsWhenRefused) {
  server::ServerConfig config;
  config.timings.pending_ms = 1'000;
  LocalControlPlane plane(config);
  auto online = plane.host("host@example.org");
  SharedState state;
  const auto viewer = plane.account("viewer@example.org");
  auto opening = open_viewer_session(viewer, online.code, "", state);
  ASSERT_TRUE(opening);
  EXPECT_FALSE(opening->key);
  EXPECT_EQ(state.status_line.load(), "чекаю Accept на хості (" + opening->session_id + ")");

  auto endpoint = net::UdpEndpoint::bind_media();
  ASSERT_TRUE(endpoint);
  SessionPath path(PathRole::viewer, std::move(*endpoint), {}, state.viewer.path_kind);
  EXPECT_TRUE(poll_viewer_session(viewer, opening->session_id, state, path, PathClock::now()));
  EXPECT_EQ(state.status_line.load(), "чекаю Accept на хості (" + opening->session_id + ")");

  // An unreachable control plane is no reason to end the session.
  const ControlPlaneClient unreachable{"http://127.0.0.1:1", viewer.token, ""};
  EXPECT_TRUE(poll_viewer_session(unreachable, opening->session_id, state, path, PathClock::now()));

  plane.advance(1'500);
  auto ended = poll_viewer_session(viewer, opening->session_id, state, path, PathClock::now());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "сесію завершено");

  auto refused = open_viewer_session(viewer, online.code, "wrong", state);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("status code"), std::string::npos);
}

}  // namespace
}  // namespace vx::runtime
