/*
 * Tests candidate gathering on a real bound media UDP endpoint. Each test builds an IceServers
 * set, runs gather_candidates and compares the returned candidates with the host list the fixture
 * works out beforehand. ScriptedStunServer instances either stay silent or answer a binding
 * request with a chosen mapped address. Their request counts show which servers were contacted.
 * The relay path is driven through an allocator callback, and one test runs only when an external
 * server is named in the environment.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "stun_fixture.hpp"
#include "vx/net/gather.hpp"

namespace vx::net {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ScriptedStunServer;

// SetUp binds one media endpoint per test and derives the expected host candidates from its port,
// so every test compares against the same baseline.
struct GatherTest : ::testing::Test {
  void SetUp() override {
    auto bound = UdpEndpoint::bind_media();
    ASSERT_TRUE(bound) << bound.error().display();
    endpoint.emplace(std::move(*bound));
    port = endpoint->local_port().value();
    // What every gathering starts with on this machine, whatever the servers say.
    hosts.push_back({"host", fmt::format("127.0.0.1:{}", port)});
    // A second host candidate appears only when a local IPv4 address is found, so the baseline has
    // one or two entries depending on the machine.
    if (auto local = discover_local_ipv4()) {
      hosts.push_back({"host", SocketAddress::ipv4(*local, port).to_string()});
    }
  }

  std::optional<UdpEndpoint> endpoint;
  std::uint16_t port = 0;
  std::vector<Candidate> hosts;
};

TEST_F(GatherTest, WithoutServersOnlyHostCandidates) {
  IceServers servers;
  servers.stun = {"turns:", "  ", "stun:127.0.0.1"};  // nothing usable: skipped
  auto result = gather_candidates(*endpoint, servers);
  EXPECT_EQ(result.candidates, hosts);
  EXPECT_FALSE(result.relay);
}

TEST_F(GatherTest, SilentServerIsSkippedAfterItsTimeout) {
  // A null script sends no reply, but the server still counts the requests it receives.
  ScriptedStunServer silent(nullptr);
  const auto mapped = SocketAddress::ipv4({198, 51, 100, 7}, 1234);
  ScriptedStunServer answering([&](const TransactionId& id) {
    return std::vector<testing::Datagram>{testing::binding_success(id, mapped)};
  });
  ScriptedStunServer never_asked(nullptr);
  IceServers servers;
  // Servers are tried in list order. The silent one costs a full timeout, the answering one ends
  // the search, and the third is never contacted.
  servers.stun = {silent.url(), answering.url(), never_asked.url()};

  const auto start = Clock::now();
  auto result = gather_candidates(*endpoint, servers);
  const auto took = Clock::now() - start;

  auto expected = hosts;
  expected.push_back({"srflx", "198.51.100.7:1234"});
  EXPECT_EQ(result.candidates, expected);
  // The lower bound shows that gathering waited out the silent server; the 10 ms margin absorbs
  // clock granularity.
  EXPECT_GE(took, kStunGatherTimeout - std::chrono::milliseconds(10));
  EXPECT_EQ(silent.requests_seen(), 1);
  EXPECT_EQ(never_asked.requests_seen(), 0);
}

TEST_F(GatherTest, ReflexiveAddressEqualToAHostOneIsNotRepeated) {
  // Without address translation the server sees the address we already list.
  ScriptedStunServer no_nat([&](const TransactionId& id) {
    // hosts.back() is the discovered local address if there is one and loopback otherwise; either
    // way it is already in the host list.
    auto same = SocketAddress::parse(hosts.back().addr);
    return std::vector<testing::Datagram>{testing::binding_success(id, *same)};
  });
  ScriptedStunServer never_asked(nullptr);
  IceServers servers;
  servers.stun = {no_nat.url(), never_asked.url()};
  auto result = gather_candidates(*endpoint, servers);
  // The duplicate reflexive address adds no srflx entry, yet the search still stops at this
  // server.
  EXPECT_EQ(result.candidates, hosts);
  EXPECT_EQ(never_asked.requests_seen(), 0);
}

TEST_F(GatherTest, CoturnOnLoopbackAnswersWithTheLoopbackCandidate) {
  const char* server = std::getenv("VX_TEST_TURN");
  if (server == nullptr) {
    GTEST_SKIP() << "VX_TEST_TURN not set (scripts/test starts coturn)";
  }
  IceServers servers;
  servers.stun = {fmt::format("stun:{}?transport=udp", server)};
  auto result = gather_candidates(*endpoint, servers);
  EXPECT_EQ(result.candidates, hosts);
  // Step index 1 carries this server's outcome, with the mapped loopback address reported as
  // already listed.
  ASSERT_EQ(result.steps.size(), 2u);
  EXPECT_EQ(result.steps[1].outcome, fmt::format("127.0.0.1:{} (already listed as host)", port));
}

TEST_F(GatherTest, RelayIsAskedOnlyWhenTurnIsAllowedAndComplete) {
  struct Case {
    bool turn_ok;
    bool with_password;
    bool asked;
  };
  // Each case is turn_ok, password present, and allocator expected. Only the first case, which has
  // both, asks for a relay.
  const Case cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    IceServers servers;
    servers.turn_ok = c.turn_ok;
    servers.turn_url = "turn:127.0.0.1:3478";
    servers.turn_user = "u";
    if (c.with_password) {
      servers.turn_pass = "p";
    }
    int calls = 0;
    // Counts its calls, checks the 900 ms timeout that gather_candidates passes in, and returns a
    // grant whose address becomes the relay candidate.
    auto allocator = [&](UdpEndpoint&, const IceServers&, std::chrono::milliseconds timeout) {
      ++calls;
      EXPECT_EQ(timeout, std::chrono::milliseconds(900));
      return std::optional<RelayGrant>(RelayGrant{nullptr, "203.0.113.9:60000"});
    };
    auto result = gather_candidates(*endpoint, servers, allocator);
    auto expected = hosts;
    if (c.asked) {
      expected.push_back({"relay", "203.0.113.9:60000"});
    }
    EXPECT_EQ(calls, c.asked ? 1 : 0) << c.turn_ok << c.with_password;
    EXPECT_EQ(result.candidates, expected) << c.turn_ok << c.with_password;
  }
}

// Any 127/8 address, the unspecified address and IPv6 are rejected; ordinary IPv4 addresses are
// accepted.
TEST(LocalAddress, LoopbackAndUnspecifiedAreNotHostCandidates) {
  struct Case {
    const char* address;
    bool usable;
  };
  const Case cases[] = {
      {"192.0.2.2:0", true},  {"10.1.2.3:0", true}, {"127.0.1.1:0", false},
      {"127.0.0.1:0", false}, {"0.0.0.0:0", false}, {"[2001:db8::1]:0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_local_ipv4(*SocketAddress::parse(c.address)), c.usable) << c.address;
  }
}

}  // namespace
}  // namespace vx::net
