// The TURN client against a real coturn on loopback, started by the test scripts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vx/net/turn_relay.hpp"

namespace vx::net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = TurnRelay::Clock;

// Where to reach a test TURN server and the credentials it accepts.
struct Coturn {
  std::string url;
  std::string user;
  std::string pass;
};

// Returns nullopt when the address variable or either shared credential is unset, so the caller
// can skip; the address becomes a turn: URL with UDP transport.
std::optional<Coturn> coturn_from(const char* address_variable) {
  const char* address = std::getenv(address_variable);
  const char* user = std::getenv("VX_TEST_TURN_USER");
  const char* pass = std::getenv("VX_TEST_TURN_PASS");
  if (!address || !user || !pass) {
    return std::nullopt;
  }
  return Coturn{fmt::format("turn:{}?transport=udp", address), user, pass};
}

// Declares var in the test body and skips the test when that server is not configured; the lines
// after it dereference var.
#define VX_NEED_COTURN(var, name)                                                    \
  const auto var = coturn_from(name);                                                \
  if (!var) {                                                                        \
    GTEST_SKIP() << name << ", VX_TEST_TURN_USER and VX_TEST_TURN_PASS are not set " \
                 << "(scripts/test starts coturn)";                                  \
  }

// One session's socket and relay, driven by hand the way a session loop drives them.
struct Side {
  UdpEndpoint endpoint;
  std::unique_ptr<TurnRelay> relay;
  // Payloads unwrapped from relayed traffic, in arrival order.
  std::vector<Bytes> received;

  // Failures are reported through EXPECT and a null result, because ASSERT cannot return a value,
  // so callers must check the pointer. The socket turns non-blocking only after allocation, so
  // pump's read loop ends once nothing is waiting.
  static std::unique_ptr<Side> allocate(const Coturn& server) {
    auto endpoint = UdpEndpoint::bind_media();
    EXPECT_TRUE(endpoint);
    auto relay = allocate_turn_relay(*endpoint, server.url, server.user, server.pass, 900ms);
    EXPECT_TRUE(relay) << relay.error().display();
    if (!endpoint || !relay) {
      return nullptr;
    }
    (void)endpoint->set_nonblocking(true);
    return std::unique_ptr<Side>(new Side{std::move(*endpoint), std::move(*relay), {}});
  }

  // maintain runs first, so renewals due at now go out before the socket is drained; every
  // datagram goes through unwrap, and only those that yield a payload are kept.
  void pump(Clock::time_point now) {
    relay->maintain(endpoint, now);
    Bytes buffer(4096);
    for (;;) {
      auto got = endpoint.recv_from(buffer);
      if (!got || !*got) {
        return;
      }
      const auto datagram = std::span<const std::uint8_t>(buffer).first((*got)->size);
      if (auto payload = relay->unwrap((*got)->from, datagram)) {
        received.push_back(std::move(*payload));
      }
    }
  }

  // A linear search for an exact byte match; order and duplicates do not matter.
  bool got(const Bytes& payload) const {
    return std::find(received.begin(), received.end(), payload) != received.end();
  }
};

// Pumps every side with a fresh time, checks done and sleeps 2 ms, returning false once the
// deadline passes; done is checked right after each pump, so anything that pump produced counts.
bool pump_until(const std::vector<Side*>& sides, const std::function<bool()>& done,
                std::chrono::milliseconds limit = 3s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (Side* side : sides) {
      side->pump(Clock::now());
    }
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// These counters only grow, so once both grants have arrived this stays true through later
// renewals.
bool peer_ready(const Side& side) {
  return side.relay->stats().permissions_granted > 0 &&
         side.relay->stats().channel_binds_granted > 0;
}

// Binds each side to the other's relayed address and waits for both grants.
void connect(Side& a, Side& b) {
  // Both allocations are on the same server, so each side sends to the other's relayed address.
  ASSERT_TRUE(a.relay->set_peer(a.endpoint, b.relay->allocation().relayed));
  ASSERT_TRUE(b.relay->set_peer(b.endpoint, a.relay->allocation().relayed));
  ASSERT_TRUE(pump_until({&a, &b}, [&] { return peer_ready(a) && peer_ready(b); }))
      << "permission and channel not granted";
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(TurnCoturn, AllocatesAndReleases) {
  VX_NEED_COTURN(server, "VX_TEST_TURN");
  auto side = Side::allocate(*server);
  ASSERT_TRUE(side);
  const auto& allocation = side->relay->allocation();
  EXPECT_TRUE(allocation.relayed.is_ipv4());
  EXPECT_EQ(allocation.relayed.ipv4_octets(), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(allocation.realm, "r");
  EXPECT_GT(allocation.lifetime, 0s);

  // release sends a refresh with lifetime 0, and pumping lets the answer arrive and set
  // release_confirmed.
  side->relay->release();
  EXPECT_TRUE(pump_until({side.get()}, [&] { return side->relay->stats().release_confirmed; }))
      << "the lifetime-0 refresh was not granted";
}

TEST(TurnCoturn, WrongPasswordIsRefused) {
  VX_NEED_COTURN(server, "VX_TEST_TURN");
  auto endpoint = UdpEndpoint::bind_media();
  ASSERT_TRUE(endpoint);
  auto allocation = turn_allocate(*endpoint, server->url, server->user, "wrong", 900ms);
  ASSERT_FALSE(allocation);
  // 0x0113 is the Allocate error response type, the server's refusal of these credentials.
  EXPECT_EQ(allocation.error().display(), "stun: allocate 0x0113");
}

TEST(TurnCoturn, RelaysBothWaysBetweenTwoAllocations) {
  VX_NEED_COTURN(server, "VX_TEST_TURN");
  auto a = Side::allocate(*server);
  auto b = Side::allocate(*server);
  ASSERT_TRUE(a && b);
  connect(*a, *b);
  // A different payload each way, so a message coming back to its own sender cannot satisfy the
  // check.
  ASSERT_TRUE(a->relay->send(a->endpoint, text("from a")));
  ASSERT_TRUE(b->relay->send(b->endpoint, text("from b, five")));
  EXPECT_TRUE(pump_until({a.get(), b.get()},
                         [&] { return b->got(text("from a")) && a->got(text("from b, five")); }));
}

// Allocation 20 s, permission and channel 15 s and nonces stale after 5 s on this
// server: without upkeep the relay is dead after 15 s, and every renewal must get
// past a 438 first. Runs about 36 s of real time.
TEST(TurnCoturn, RelayOutlivesShortLifetimes) {
  // Needs the second, short-lifetime server named by VX_TEST_TURN_SHORT.
  VX_NEED_COTURN(server, "VX_TEST_TURN_SHORT");
  auto a = Side::allocate(*server);
  auto b = Side::allocate(*server);
  ASSERT_TRUE(a && b);
  const auto start = Clock::now();
  connect(*a, *b);

  auto seconds_since_start = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // The snapshot log_changes compares against; it prints only the counters that moved since its
  // last call and then updates it.
  TurnRelayStats seen = a->relay->stats();
  auto log_changes = [&] {
    const auto& now = a->relay->stats();
    const double t = seconds_since_start();
    if (now.refreshes_sent != seen.refreshes_sent) {
      fmt::print("  {:5.1f} s  refresh sent ({})\n", t, now.refreshes_sent);
    }
    if (now.refreshes_granted != seen.refreshes_granted) {
      fmt::print("  {:5.1f} s  refresh granted, lifetime {} s\n", t, now.granted_lifetime.count());
    }
    if (now.permissions_sent != seen.permissions_sent) {
      fmt::print("  {:5.1f} s  permission + channel renewal sent\n", t);
    }
    if (now.stale_nonces != seen.stale_nonces) {
      fmt::print("  {:5.1f} s  438 stale nonce, request repeated\n", t);
    }
    seen = now;
  };
  fmt::print("relay a: granted lifetime {} s\n", a->relay->allocation().lifetime.count());

  int round = 0;
  std::vector<int> lost;
  // Each round sends one payload each way and waits up to 1 s for both. It then pumps for another
  // 1 s with a predicate that never succeeds, so upkeep keeps running between sends.
  while (Clock::now() - start < 36s) {
    const Bytes ab = text(fmt::format("a{}", round));
    const Bytes ba = text(fmt::format("b{}", round));
    ASSERT_TRUE(a->relay->send(a->endpoint, ab));
    ASSERT_TRUE(b->relay->send(b->endpoint, ba));
    const bool delivered = pump_until(
        {a.get(), b.get()},
        [&] {
          log_changes();
          return b->got(ab) && a->got(ba);
        },
        1s);
    // A lost round is recorded instead of failing at once, so the run still covers every renewal.
    if (!delivered) {
      lost.push_back(round);
    }
    pump_until(
        {a.get(), b.get()},
        [&] {
          log_changes();
          return false;
        },
        1s);
    ++round;
  }
  EXPECT_TRUE(lost.empty()) << "rounds lost: " << fmt::format("{}", fmt::join(lost, ", "));
  const auto& stats = a->relay->stats();
  // This server grants its default lifetime to a refresh, so one is enough here.
  EXPECT_GE(stats.refreshes_granted, 1);
  // The counts include the grants from connect, so 3 means at least two renewals.
  EXPECT_GE(stats.permissions_granted, 3);
  EXPECT_GE(stats.channel_binds_granted, 3);
  EXPECT_FALSE(stats.lost);
  EXPECT_GE(stats.stale_nonces, 1) << "the server's nonces should have gone stale";
  fmt::print(
      "relay a after {} rounds: refreshes {}/{} granted, permissions {}/{}, channels {}/{}, "
      "438 answers {}, other errors {}\n",
      round, stats.refreshes_granted, stats.refreshes_sent, stats.permissions_granted,
      stats.permissions_sent, stats.channel_binds_granted, stats.channel_binds_sent,
      stats.stale_nonces, stats.other_errors);
}

}  // namespace
}  // namespace vx::net
