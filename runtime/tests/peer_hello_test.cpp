#include "vx/runtime/peer_hello.hpp"

#include <gtest/gtest.h>

#include "path_pair.hpp"
#include "vx/net/hello.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using testing::PathPair;

constexpr std::uint8_t kHelloKind = static_cast<std::uint8_t>(net::MessageKind::Hello);

// Hands every Hello that arrived at a side to its PeerHello; returns how many.
int deliver(SessionPath& path, PeerHello& hello, PathClock::time_point now) {
  int count = 0;
  for (const Delivery& d : PathPair::drain(path, now)) {
    if (d.message && d.message->kind == kHelloKind) {
      hello.on_hello(d.message->payload, path, now);
      ++count;
    }
  }
  return count;
}

TEST(PeerHello, BothSidesLearnEachOthersFeaturesInOneExchange) {
  const auto t0 = PathClock::now();
  PathPair pair("s1", t0);
  PeerHello host(net::kFeatureKeyExchange);
  PeerHello viewer(net::kFeatureKeyExchange | net::kFeatureCursor);
  const auto host_sent = pair.host->next_sequence();
  const auto viewer_sent = pair.viewer->next_sequence();

  host.tick(*pair.host, t0);  // the route is open: the host speaks first
  EXPECT_EQ(deliver(*pair.viewer, viewer, t0), 1);
  EXPECT_TRUE(viewer.peer_speaks(net::kFeatureKeyExchange));
  EXPECT_FALSE(viewer.peer_speaks(net::kFeatureCursor));
  EXPECT_EQ(deliver(*pair.host, host, t0), 1);  // the viewer's answer, not answered again
  EXPECT_TRUE(host.peer_speaks(net::kFeatureKeyExchange | net::kFeatureCursor));

  // Once each has heard the other, no side sends another Hello.
  for (auto t = t0; t < t0 + 3500ms; t += 250ms) {
    host.tick(*pair.host, t);
    viewer.tick(*pair.viewer, t);
  }
  EXPECT_EQ(deliver(*pair.viewer, viewer, t0), 0);
  EXPECT_EQ(deliver(*pair.host, host, t0), 0);
  EXPECT_EQ(pair.host->next_sequence() - host_sent, 1u);
  EXPECT_EQ(pair.viewer->next_sequence() - viewer_sent, 1u);
  EXPECT_EQ(host.open_since(), t0);
}

TEST(PeerHello, RepeatsEverySecondForASilentPeerAndAnswersALateOne) {
  const auto t0 = PathClock::now();
  PathPair pair("s1", t0);
  PeerHello host(net::kFeatureKeyExchange);
  const auto before = pair.host->next_sequence();
  for (auto t = t0; t <= t0 + 2500ms; t += 100ms) {
    host.tick(*pair.host, t);
  }
  EXPECT_EQ(pair.host->next_sequence() - before, 3u);  // at 0, 1 and 2 s
  EXPECT_FALSE(host.heard());

  // A base-protocol viewer ignores them; a malformed Hello is no Hello.
  const std::uint8_t short_hello[] = {1, 0, 0};
  host.on_hello(short_hello, *pair.host, t0 + 2600ms);
  EXPECT_FALSE(host.heard());

  // A peer that starts late and has not heard the host is answered at once.
  PeerHello viewer(0);
  PathPair::drain(*pair.viewer, t0);
  viewer.tick(*pair.viewer, t0 + 2700ms);
  EXPECT_EQ(deliver(*pair.host, host, t0), 1);
  EXPECT_TRUE(host.heard());
  EXPECT_FALSE(host.peer_speaks(net::kFeatureKeyExchange));
  EXPECT_EQ(deliver(*pair.viewer, viewer, t0), 1);
  EXPECT_TRUE(viewer.peer_speaks(net::kFeatureKeyExchange));
}

TEST(PeerHello, ANewSessionStartsAfresh) {
  const auto t0 = PathClock::now();
  PathPair pair("s1", t0);
  PeerHello host(net::kFeatureKeyExchange);
  PeerHello viewer(net::kFeatureKeyExchange);
  host.tick(*pair.host, t0);
  deliver(*pair.viewer, viewer, t0);
  deliver(*pair.host, host, t0);
  ASSERT_TRUE(host.heard());

  // The host serves another session: what it heard belonged to the old viewer.
  pair.host->begin_session("s2");
  pair.host->set_key(pair.key);
  host.tick(*pair.host, t0 + 1s);
  EXPECT_FALSE(host.heard());
  EXPECT_FALSE(host.open_since());  // the new session has no route yet

  pair.host->end_session();
  host.tick(*pair.host, t0 + 2s);
  EXPECT_FALSE(host.heard());
}

}  // namespace
}  // namespace vx::runtime
