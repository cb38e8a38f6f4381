#pragma once
// One host loop and one viewer loop on loopback, brokered by an in-process control
// plane and driven in turns on the test's thread.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "local_control_plane.hpp"
#include "vx/net/impairment.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/peer_hello.hpp"
#include "vx/runtime/viewer_loop.hpp"

namespace vx::runtime::testing {

using namespace std::chrono_literals;

// What lies between the two loops, each reading through its own simulated network.
struct LoopNetwork {
  net::ImpairmentConfig to_viewer{};
  net::ImpairmentConfig to_host{};
  // 0: a viewer of the base protocol, which never sends a Hello at all.
  std::uint32_t viewer_features = kSpokenFeatures;
};

// One host loop and one viewer loop, driven in turns on the test's thread.
struct LoopPair {
  vx::testing::LocalControlPlane plane{server::ServerConfig{}};
  vx::testing::OnlineHost online = plane.host("host@example.org");
  std::shared_ptr<SharedState> host_state = make_shared_state();
  std::shared_ptr<SharedState> viewer_state = make_shared_state();
  std::unique_ptr<HostLoop> host;
  std::unique_ptr<ViewerLoop> viewer;

  // viewer_speaks false: the viewer acts as a base-protocol peer.
  LoopPair(capture::DesktopFacilities host_side, capture::DesktopFacilities viewer_side,
           bool viewer_speaks = true)
      : LoopPair(std::move(host_side), std::move(viewer_side),
                 LoopNetwork{.viewer_features = viewer_speaks ? kSpokenFeatures : 0}) {}

  LoopPair(capture::DesktopFacilities host_side, capture::DesktopFacilities viewer_side,
           const LoopNetwork& network) {
    HostLoopOptions options;
    options.facilities = std::move(host_side);
    options.impairment = network.to_host;
    auto started = HostLoop::start(online.client, host_state, std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started) return;
    host = std::move(*started);
    claim_viewing(*viewer_state);
    ViewerDeps deps;
    deps.facilities = std::move(viewer_side);
    deps.features = network.viewer_features;
    deps.speak_extensions = network.viewer_features != 0;
    deps.impairment = network.to_viewer;
    auto viewing = ViewerLoop::start({plane.account("viewer@example.org"), online.code, ""},
                                     viewer_state, std::move(deps));
    EXPECT_TRUE(viewing) << (viewing ? "" : viewing.error().message);
    if (viewing) viewer = std::move(*viewing);
  }

  virtual ~LoopPair() = default;

  bool ready() const { return host && viewer; }

  virtual void pass() {
    ASSERT_TRUE(host->pass());
    auto going = viewer->pass();
    ASSERT_TRUE(going && *going);
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = PathClock::now() + limit;
    while (PathClock::now() < until) {
      pass();
      if (::testing::Test::HasFatalFailure()) return false;
      if (done()) return true;
    }
    return false;
  }
  void run_for(std::chrono::milliseconds span) {
    run_until([] { return false; }, span);
  }

  // Accepted, keys on both sides, and routes that let media through.
  bool connect(bool control) {
    if (!vx::testing::accept_with(online, viewer->session_id(), {.control = control})) return false;
    return run_until(
        [&] {
          const auto now = PathClock::now();
          return host->path().has_key() && viewer->path().has_key() &&
                 host->path().route_ready(now) && viewer->path().route_ready(now);
        },
        10s);
  }
};

}  // namespace vx::runtime::testing
