#pragma once
// The host side of a session reduced to its path, as the host loop keeps it for
// the tests that play the host by hand: prepared and non-blocking, with a
// heartbeat whenever one is due.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "vx/control/client.hpp"
#include "vx/runtime/session_path.hpp"
#include "vx/runtime/session_signals.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::runtime::testing {

struct HostPath {
  SharedState state;
  ControlPlaneClient client;
  std::unique_ptr<SessionPath> path;
  std::optional<PathClock::time_point> last_beat;  // reset it to force the next heartbeat

  explicit HostPath(const ControlPlaneClient& c) : client(c) {
    auto prepared = prepare_path(PathRole::host, client, state.host.path_kind);
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message);
    path = std::move(*prepared);
    EXPECT_TRUE(path->endpoint().set_nonblocking(true));
  }

  // Heartbeats when one is due; returns the time the pass runs at.
  PathClock::time_point beat() {
    const auto now = PathClock::now();
    if (!last_beat || now - *last_beat >= kHeartbeatInterval) {
      last_beat = now;
      host_heartbeat(client, state, *path, now);
    }
    return now;
  }
};

}  // namespace vx::runtime::testing
