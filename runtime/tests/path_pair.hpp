#pragma once
// A host path and a viewer path of one session on loopback, sharing the control
// plane's key, with the direct path latched on both sides (one probe and its
// answer), so tests can exchange datagrams between them at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vx/core/random.hpp"
#include "vx/runtime/session_path.hpp"

namespace vx::runtime::testing {

inline net::MediaKey random_media_key() {
  std::array<std::uint8_t, net::MediaKey::kSize> bytes{};
  random_bytes(bytes);
  return net::MediaKey(bytes);
}

inline std::unique_ptr<SessionPath> loopback_path(PathRole role, std::atomic<PathKind>& published) {
  using namespace std::chrono_literals;
  auto endpoint = net::UdpEndpoint::bind(net::SocketAddress::ipv4({127, 0, 0, 1}, 0));
  EXPECT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->set_recv_timeout(20ms));
  net::GatherResult gathered;
  gathered.candidates.push_back({"host", endpoint->local_address()->to_string()});
  return std::make_unique<SessionPath>(role, std::move(*endpoint), std::move(gathered), published);
}

struct PathPair {
  std::atomic<PathKind> host_kind{PathKind::None};
  std::atomic<PathKind> viewer_kind{PathKind::None};
  std::unique_ptr<SessionPath> host = loopback_path(PathRole::host, host_kind);
  std::unique_ptr<SessionPath> viewer = loopback_path(PathRole::viewer, viewer_kind);
  net::MediaKey key = random_media_key();

  explicit PathPair(const std::string& session = "s1",
                    PathClock::time_point now = PathClock::now()) {
    for (SessionPath* side : {host.get(), viewer.get()}) {
      side->begin_session(session);
      side->set_key(key);
    }
    host->set_remote_candidates(viewer->local_candidates(), now);
    viewer->set_remote_candidates(host->local_candidates(), now);
    viewer->on_signal(now);
    drain(*host, now);
    drain(*viewer, now);
    EXPECT_TRUE(host->route_ready(now) && viewer->route_ready(now));
  }

  // Everything that arrives at one side until its socket stays quiet.
  static std::vector<Delivery> drain(SessionPath& side, PathClock::time_point now) {
    std::vector<Delivery> got;
    for (Delivery d = side.receive(now); d.arrived; d = side.receive(now)) {
      got.push_back(std::move(d));
    }
    return got;
  }
};

}  // namespace vx::runtime::testing
