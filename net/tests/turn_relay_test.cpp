/*
 * Checks TurnRelay's upkeep of a hand-made allocation. Each test moves a time passed to
 * maintain(), collects whatever datagrams reached the ManualServer, and feeds crafted answers back
 * through unwrap(). The relay is built on a duplicate of the fixture's endpoint, so it can still
 * send after that endpoint is destroyed. The cases cover refresh timing at half the granted
 * lifetime, renewal of permission and channel, channel numbering, stale-nonce retries, release,
 * and the loss of the allocation after a 437.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "turn_fixture.hpp"
#include "turn_wire.hpp"
#include "vx/net/turn_relay.hpp"

namespace vx::net {
namespace {

namespace tw = turn_wire;
using namespace std::chrono_literals;
using testing::Bytes;
using Clock = TurnRelay::Clock;

const SocketAddress kPeer = SocketAddress::ipv4({203, 0, 113, 5}, 40000);

// The relay's upkeep on a clock the test moves by hand; the test plays the server,
// reading the requests from its socket and handing answers straight to unwrap().
struct TurnRelayTest : ::testing::Test {
  void SetUp() override {
    auto bound = UdpEndpoint::bind(SocketAddress::ipv4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(bound);
    endpoint.emplace(std::move(*bound));
    // The relay gets its own handle to the same socket, so its release can still leave from this
    // port after endpoint is reset.
    auto handle = endpoint->duplicate();
    ASSERT_TRUE(handle);
    // A 20 s lifetime puts the first refresh at 10 s.
    relay = std::make_unique<TurnRelay>(testing::manual_allocation(server.address(), 20s),
                                        std::move(*handle), t0);
  }

  // Runs upkeep at t0 + at and returns what reached the server.
  std::vector<Bytes> maintain_at(Clock::duration at) {
    relay->maintain(*endpoint, t0 + at);
    std::vector<Bytes> sent;
    // Draining stops at the first 30 ms with no datagram, and anything still queued from earlier
    // calls such as set_peer is collected too.
    while (auto datagram = server.next(30ms)) {
      sent.push_back(std::move(*datagram));
    }
    return sent;
  }

  void answer(const Bytes& message) {
    // unwrap also receives the server's answers to the relay's own requests, and these must not
    // come out as peer data.
    EXPECT_FALSE(relay->unwrap(server.address(), message)) << "an answer is not peer data";
  }
  void grant(const Bytes& request, std::optional<std::chrono::seconds> lifetime = std::nullopt) {
    Bytes attributes;
    if (lifetime) {
      // Without a lifetime the grant carries no attributes at all.
      attributes = testing::grant_attributes(SocketAddress::ipv4({0, 0, 0, 0}, 0), *lifetime);
    }
    answer(testing::success_answer(tw::message_type(request) | tw::kSuccessBits,
                                   testing::id_of(request), attributes, &key));
  }
  void stale(const Bytes& request, const std::string& nonce) {
    // The 438 answer names realm "r" and the new nonce that the relay must adopt.
    answer(testing::error_answer(tw::message_type(request) | tw::kErrorBits,
                                 testing::id_of(request), 438, "r", nonce));
  }

  testing::ManualServer server;
  std::optional<UdpEndpoint> endpoint;
  Clock::time_point t0 = Clock::now();
  TurnKey key = tw::long_term_key("user", "r", "pass");
  std::unique_ptr<TurnRelay> relay;
};

std::multiset<std::uint16_t> types_of(const std::vector<Bytes>& messages) {
  std::multiset<std::uint16_t> types;
  for (const auto& m : messages) {
    types.insert(tw::message_type(m));
  }
  return types;
}

TEST_F(TurnRelayTest, RefreshAtHalfTheGrantedLifetime) {
  // Half of 20 s is 10 s, so nothing is due at 9.9 s.
  EXPECT_TRUE(maintain_at(9900ms).empty());
  auto sent = maintain_at(10s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(tw::message_type(sent[0]), tw::kRefreshRequest);
  EXPECT_FALSE(find_attribute(sent[0], tw::kAttrLifetime)) << "the server picks the lifetime";
  EXPECT_TRUE(tw::integrity_verifies(sent[0], key));

  // A 30 s grant moves the next refresh to 10 s + 15 s = 25 s.
  grant(sent[0], 30s);
  EXPECT_EQ(relay->stats().granted_lifetime, 30s);
  EXPECT_TRUE(maintain_at(24900ms).empty());
  sent = maintain_at(25s);
  ASSERT_EQ(sent.size(), 1u);

  // A grant that does not verify is no grant: the request goes out again later.
  answer(testing::success_answer(tw::kRefreshRequest | tw::kSuccessBits, testing::id_of(sent[0]),
                                 testing::grant_attributes(kPeer, 600s), nullptr));
  EXPECT_EQ(relay->stats().refreshes_granted, 1);
  EXPECT_TRUE(maintain_at(26s).empty());
  // The unsigned grant at 25 s is ignored, so the refresh stays pending: it is not sent at 26 s
  // but goes out again at 27 s.
  EXPECT_EQ(types_of(maintain_at(27s)), std::multiset<std::uint16_t>{tw::kRefreshRequest});
}

TEST_F(TurnRelayTest, PeerPermissionAndChannelAreRenewed) {
  ASSERT_TRUE(relay->set_peer(*endpoint, kPeer));
  EXPECT_EQ(relay->peer(), kPeer);
  // By time zero, set_peer's CreatePermission and ChannelBind have reached the server, one of
  // each.
  auto first = maintain_at(0s);
  ASSERT_EQ(first.size(), 2u);
  for (const auto& request : first) {
    grant(request);
  }
  EXPECT_EQ(relay->stats().permissions_granted, 1);
  EXPECT_EQ(relay->stats().channel_binds_granted, 1);
  EXPECT_TRUE(maintain_at(9s).empty());
  auto renewal = maintain_at(10s);
  // At 10 s the allocation refresh and both peer renewals fall due together.
  EXPECT_EQ(types_of(renewal),
            (std::multiset<std::uint16_t>{tw::kRefreshRequest, tw::kCreatePermissionRequest,
                                          tw::kChannelBindRequest}));
  for (const auto& request : renewal) {
    if (tw::message_type(request) == tw::kChannelBindRequest) {
      const auto peer = find_attribute(request, tw::kAttrXorPeerAddress).value();
      EXPECT_EQ(read_address_attribute(peer, true), kPeer);
    }
  }
}

TEST_F(TurnRelayTest, ANewPeerGetsTheNextChannel) {
  const std::uint16_t first_channel = relay->allocation().channel;
  ASSERT_TRUE(relay->set_peer(*endpoint, kPeer));
  ASSERT_TRUE(relay->set_peer(*endpoint, kPeer));
  EXPECT_EQ(relay->allocation().channel, first_channel) << "the same peer keeps its channel";
  const auto other = SocketAddress::ipv4({203, 0, 113, 6}, 40000);
  ASSERT_TRUE(relay->set_peer(*endpoint, other));
  // Channel numbers are handed out in sequence, so a new peer takes the previous number plus one.
  EXPECT_EQ(relay->allocation().channel, first_channel + 1);
  EXPECT_EQ(relay->peer(), other);
}

TEST_F(TurnRelayTest, StaleNonceIsTakenAndTheRequestSentOnceMore) {
  ASSERT_TRUE(relay->set_peer(*endpoint, kPeer));
  auto set_up = maintain_at(0s);
  ASSERT_EQ(set_up.size(), 2u);
  const Bytes& permission =
      tw::message_type(set_up[0]) == tw::kCreatePermissionRequest ? set_up[0] : set_up[1];
  stale(permission, "n2");
  // After a first 438 the request goes out again at once with the new nonce, without waiting for
  // the resend timer.
  auto again = maintain_at(1ms);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(tw::message_type(again[0]), tw::kCreatePermissionRequest);
  EXPECT_EQ(tw::text_attribute(again[0], tw::kAttrNonce), "n2");
  EXPECT_TRUE(tw::integrity_verifies(again[0], key));

  // A second 438 in a row is not answered at once; the resend timer takes over.
  stale(again[0], "n3");
  EXPECT_TRUE(maintain_at(500ms).empty());
  // By 2.1 s the resend timer fires for both the permission and the still-unanswered ChannelBind,
  // and each now carries the latest nonce.
  auto later = maintain_at(2100ms);
  ASSERT_EQ(types_of(later),
            (std::multiset<std::uint16_t>{tw::kCreatePermissionRequest, tw::kChannelBindRequest}));
  for (const auto& request : later) {
    EXPECT_EQ(tw::text_attribute(request, tw::kAttrNonce), "n3");
  }
  EXPECT_EQ(relay->stats().stale_nonces, 2);
}

TEST_F(TurnRelayTest, ReleaseLeavesFromTheSessionPortEvenAfterTheEndpointIsGone) {
  const auto port = endpoint->local_port().value();
  endpoint.reset();
  // Destroying the relay sends the release from its duplicated socket, whose port matches the
  // closed endpoint's.
  relay.reset();
  auto release = server.next();
  ASSERT_TRUE(release);
  EXPECT_EQ(server.last_sender().port(), port);
  EXPECT_EQ(tw::message_type(*release), tw::kRefreshRequest);
  // A release is a Refresh with lifetime zero.
  EXPECT_EQ(tw::lifetime(*release), 0s);
  EXPECT_TRUE(tw::integrity_verifies(*release, key));
}

TEST_F(TurnRelayTest, ReleaseIsRepeatedOnceAfterAStaleNonce) {
  ASSERT_TRUE(relay->set_peer(*endpoint, kPeer));
  (void)maintain_at(0s);
  relay->release();
  auto release = server.next();
  ASSERT_TRUE(release);
  EXPECT_EQ(tw::lifetime(*release), 0s);
  // Even an hour later, a released relay sends no refreshes or renewals.
  EXPECT_TRUE(maintain_at(1h).empty()) << "nothing is kept alive after release";
  stale(*release, "n2");
  auto again = maintain_at(1h);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(tw::lifetime(again[0]), 0s);
  EXPECT_EQ(tw::text_attribute(again[0], tw::kAttrNonce), "n2");
  // A zero-lifetime grant to the release confirms it.
  grant(again[0], 0s);
  EXPECT_TRUE(relay->stats().release_confirmed);
  relay.reset();
  EXPECT_FALSE(server.next(50ms)) << "the destructor does not release twice";
}

TEST_F(TurnRelayTest, ForgottenAllocationStopsTheUpkeep) {
  auto refresh = maintain_at(10s);
  ASSERT_EQ(refresh.size(), 1u);
  // After this 437 the relay marks the allocation lost and stops all upkeep.
  answer(testing::error_answer(tw::kRefreshRequest | tw::kErrorBits, testing::id_of(refresh[0]),
                               437, std::nullopt, std::nullopt));
  EXPECT_TRUE(relay->stats().lost);
  EXPECT_TRUE(maintain_at(60s).empty());
  auto bind = relay->set_peer(*endpoint, kPeer);
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().text, "turn allocation gone");
  relay.reset();
  // The destructor sends no release for a lost allocation.
  EXPECT_FALSE(server.next(50ms));
}

}  // namespace
}  // namespace vx::net
