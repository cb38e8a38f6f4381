/*
 * Tests turn_allocate, turn_set_peer, turn_send, turn_unwrap and pick_turn_peer against servers
 * played by script or by hand. ScriptedTurn answers the unsigned Allocate with a challenge and the
 * signed one with a chosen script, and it keeps every request so the tests can check exact bytes
 * and attribute order. allocate_error turns an attempt into one string, so each fault table
 * compares a single text per case. TurnWireTest instead provides a ManualServer, a media socket
 * and a hand-made allocation, so the messages that set_peer and send put on the wire can be read
 * back directly.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stun_fixture.hpp"
#include "turn_fixture.hpp"
#include "turn_wire.hpp"
#include "vx/net/turn.hpp"

namespace vx::net {
namespace {

namespace tw = turn_wire;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::ScriptedStunServer;

const SocketAddress kRelayed = SocketAddress::ipv4({198, 51, 100, 9}, 50000);
const TurnKey kKey = tw::long_term_key("user", "r", "pass");
const TurnKey kWrongKey = tw::long_term_key("user", "r", "not the password");

// Answers to the authenticated Allocate, given its transaction id.
using SecondAnswers = std::function<std::vector<Bytes>(const TransactionId&)>;

// A TURN server by script: the unauthenticated Allocate gets `first` (by default a
// 401 with realm "r" and nonce "n1"), the authenticated one `second`. Every
// request is kept for inspection.
class ScriptedTurn {
 public:
  // A request counts as authenticated when it carries MESSAGE-INTEGRITY; the script then uses
  // second instead of first and answers with the request's own transaction id.
  explicit ScriptedTurn(SecondAnswers second, SecondAnswers first = challenge)
      : server_(ScriptedStunServer::ReadsRequests{},
                testing::RequestScript([this, first = std::move(first), second = std::move(second)](
                                           std::span<const std::uint8_t> request) {
                  // Every access to requests_ holds mutex_.
                  std::lock_guard lock(mutex_);
                  requests_.emplace_back(request.begin(), request.end());
                  const bool authenticated =
                      find_attribute(request, tw::kAttrMessageIntegrity).has_value();
                  return (authenticated ? second : first)(testing::id_of(request));
                })) {}

  static std::vector<Bytes> challenge(const TransactionId& id) {
    return {testing::error_answer(tw::kAllocateError, id, 401, "r", "n1")};
  }

  std::string url() const {
    // The URL carries the scripted server's host:port and asks for UDP transport.
    return fmt::format("turn:{}?transport=udp", server_.address().to_string());
  }
  std::vector<Bytes> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // mutex_ and requests_ are declared before server_, so they are built before the server can run
  // the script and destroyed only after it.
  mutable std::mutex mutex_;
  std::vector<Bytes> requests_;
  ScriptedStunServer server_;
};

UdpEndpoint media_socket() {
  auto endpoint = UdpEndpoint::bind(SocketAddress::ipv4({127, 0, 0, 1}, 0));
  EXPECT_TRUE(endpoint);
  return std::move(*endpoint);
}

std::string allocate_error(const ScriptedTurn& turn, std::chrono::milliseconds timeout = 300ms) {
  auto endpoint = media_socket();
  auto allocation = turn_allocate(endpoint, turn.url(), "user", "pass", timeout);
  // Success yields "allocated", so a table of faults can compare one string per case.
  return allocation ? "allocated" : allocation.error().display();
}

TEST(TurnAllocate, GrantAfterChallengeWithTheRequestsInTheirForm) {
  ScriptedTurn turn([](const TransactionId& id) {
    return std::vector<Bytes>{testing::success_answer(
        tw::kAllocateSuccess, id, testing::grant_attributes(kRelayed, 20s), &kKey)};
  });
  auto endpoint = media_socket();
  auto allocation = turn_allocate(endpoint, turn.url(), "user", "pass", 900ms);
  ASSERT_TRUE(allocation) << allocation.error().display();
  EXPECT_EQ(allocation->relayed, kRelayed);
  EXPECT_EQ(allocation->realm, "r");
  EXPECT_EQ(allocation->nonce, "n1");
  EXPECT_EQ(allocation->key, kKey);
  // The first channel handed out is 0x4000, and a fresh allocation has no peer yet.
  EXPECT_EQ(allocation->channel, 0x4000);
  EXPECT_EQ(allocation->lifetime, 20s);
  EXPECT_FALSE(allocation->peer);

  const auto requests = turn.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first asks for UDP relaying and nothing else.
  EXPECT_EQ(requests[0], encode_stun_message(tw::kAllocateRequest, testing::id_of(requests[0]),
                                             Bytes{0x00, 0x19, 0x00, 0x04, 0x11, 0, 0, 0}));
  // The second adds the credentials, signed; no LIFETIME, SOFTWARE or FINGERPRINT.
  EXPECT_EQ(testing::attribute_types(requests[1]),
            (std::vector<std::uint16_t>{0x0019, 0x0006, 0x0014, 0x0015, 0x0008}));
  // The signed Allocate is signed with the long-term key built from user, realm and password, and
  // it repeats the nonce from the challenge.
  EXPECT_TRUE(tw::integrity_verifies(requests[1], kKey));
  EXPECT_EQ(tw::text_attribute(requests[1], tw::kAttrNonce), "n1");
  // Each request is a new transaction.
  EXPECT_NE(testing::id_of(requests[0]), testing::id_of(requests[1]));
}

TEST(TurnAllocate, ForgedGrantsAreSkippedWhileWaiting) {
  ScriptedTurn turn([](const TransactionId& id) {
    const auto attributes = testing::grant_attributes(kRelayed, 600s);
    auto good = testing::success_answer(tw::kAllocateSuccess, id, attributes, &kKey);
    auto stranger = good;
    // Byte 19 lies inside the transaction id copied from offset 8, so this answer no longer
    // matches the request.
    stranger[19] ^= 0xFF;  // another transaction
    // The first three answers are unsigned, signed with the wrong key, or for another transaction;
    // the client must skip each one and still take the fourth within the time-out.
    return std::vector<Bytes>{
        testing::success_answer(tw::kAllocateSuccess, id, attributes, nullptr),
        testing::success_answer(tw::kAllocateSuccess, id, attributes, &kWrongKey),
        stranger,
        good,
    };
  });
  auto endpoint = media_socket();
  auto allocation = turn_allocate(endpoint, turn.url(), "user", "pass", 900ms);
  ASSERT_TRUE(allocation) << allocation.error().display();
  EXPECT_EQ(allocation->relayed, kRelayed);
}

TEST(TurnAllocate, ChallengeFaults) {
  struct Case {
    const char* what;
    SecondAnswers first;
    const char* error;
  };
  // Each case is a bad answer to the unauthenticated Allocate, paired with the text allocate_error
  // must return. A grant without a challenge and an error other than 401 are both refused, a 401
  // must name both realm and nonce, and silence runs into the 300 ms time-out.
  const Case cases[] = {
      {"relays without asking for credentials",
       [](const TransactionId& id) {
         return std::vector<Bytes>{testing::success_answer(
             tw::kAllocateSuccess, id, testing::grant_attributes(kRelayed, 600s), nullptr)};
       },
       "stun: expected 401"},
      {"401 without realm or nonce",
       [](const TransactionId& id) {
         return std::vector<Bytes>{
             testing::error_answer(tw::kAllocateError, id, 401, std::nullopt, std::nullopt)};
       },
       "stun: realm"},
      {"401 without nonce",
       [](const TransactionId& id) {
         return std::vector<Bytes>{
             testing::error_answer(tw::kAllocateError, id, 401, "r", std::nullopt)};
       },
       "stun: nonce"},
      {"another error code",
       [](const TransactionId& id) {
         return std::vector<Bytes>{testing::error_answer(tw::kAllocateError, id, 400, "r", "n1")};
       },
       "stun: expected 401"},
      {"silence", [](const TransactionId&) { return std::vector<Bytes>{}; }, "stun: turn timeout"},
  };
  for (const auto& c : cases) {
    // The second script stays silent, and every case fails on the first answer, so only one
    // request is ever sent.
    ScriptedTurn turn([](const TransactionId&) { return std::vector<Bytes>{}; }, c.first);
    EXPECT_EQ(allocate_error(turn), c.error) << c.what;
    EXPECT_EQ(turn.requests().size(), 1u) << c.what;
  }
}

TEST(TurnAllocate, GrantFaults) {
  struct Case {
    const char* what;
    SecondAnswers second;
    const char* error;
  };
  // Each case answers the signed Allocate. An error or wrong-method answer puts its message type
  // in the text, an unusable relayed address is refused, and grants that do not verify are
  // ignored, so the wait ends in a time-out. A 438 here is not retried.
  const Case cases[] = {
      {"stale nonce, never retried",
       [](const TransactionId& id) {
         return std::vector<Bytes>{testing::error_answer(tw::kAllocateError, id, 438, "r", "n2")};
       },
       "stun: allocate 0x0113"},
      {"an answer of another method",
       [](const TransactionId& id) {
         return std::vector<Bytes>{testing::success_answer(0x0104, id, {}, &kKey)};
       },
       "stun: allocate 0x0104"},
      {"IPv6 relayed address",
       [](const TransactionId& id) {
         Bytes attributes;
         // An address value whose family is not IPv4 is refused just like a missing one.
         Bytes v6 = {0x00, 0x02, 0x21, 0x12};
         v6.resize(20, 0x01);
         append_attribute(attributes, tw::kAttrXorRelayedAddress, v6);
         return std::vector<Bytes>{
             testing::success_answer(tw::kAllocateSuccess, id, attributes, &kKey)};
       },
       "stun: no relayed addr"},
      {"no relayed address",
       [](const TransactionId& id) {
         return std::vector<Bytes>{testing::success_answer(tw::kAllocateSuccess, id, {}, &kKey)};
       },
       "stun: no relayed addr"},
      {"grant without integrity",
       [](const TransactionId& id) {
         return std::vector<Bytes>{testing::success_answer(
             tw::kAllocateSuccess, id, testing::grant_attributes(kRelayed, 600s), nullptr)};
       },
       "stun: turn timeout"},
      {"grant signed with another key",
       [](const TransactionId& id) {
         return std::vector<Bytes>{testing::success_answer(
             tw::kAllocateSuccess, id, testing::grant_attributes(kRelayed, 600s), &kWrongKey)};
       },
       "stun: turn timeout"},
  };
  for (const auto& c : cases) {
    ScriptedTurn turn(c.second);
    EXPECT_EQ(allocate_error(turn), c.error) << c.what;
    // The challenge is answered as usual, so every failure here comes after the signed Allocate,
    // the second request.
    EXPECT_EQ(turn.requests().size(), 2u) << c.what;
  }
}

TEST(TurnAllocate, ServerAddressFaults) {
  auto endpoint = media_socket();
  // A URL with no host fails while parsing, before any resolve or send.
  auto no_server = turn_allocate(endpoint, "turns:", "user", "pass", 100ms);
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().display(), "stun: bad turn url");
  // Without a port the address cannot be resolved, and the error names the host.
  auto no_port = turn_allocate(endpoint, "turn:127.0.0.1?transport=udp", "user", "pass", 100ms);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().display(), "stun: turn resolve 127.0.0.1");
}

struct TurnWireTest : ::testing::Test {
  testing::ManualServer server;
  UdpEndpoint endpoint = media_socket();
  // A 600 s allocation on the manual server, with the key and nonce fixed by manual_allocation.
  TurnAllocation allocation = testing::manual_allocation(server.address(), 600s);
};

TEST_F(TurnWireTest, SetPeerSendsPermissionThenChannel) {
  const auto peer = SocketAddress::ipv4({203, 0, 113, 5}, 40000);
  // turn_set_peer records the peer in the allocation and sends two requests straight away, the
  // permission first.
  ASSERT_TRUE(turn_set_peer(allocation, endpoint, peer));
  EXPECT_EQ(allocation.peer, peer);

  auto permission = server.next();
  auto bind = server.next();
  ASSERT_TRUE(permission && bind);
  EXPECT_EQ(tw::message_type(*permission), tw::kCreatePermissionRequest);
  EXPECT_EQ(testing::attribute_types(*permission),
            (std::vector<std::uint16_t>{0x0012, 0x0006, 0x0014, 0x0015, 0x0008}));
  EXPECT_EQ(tw::message_type(*bind), tw::kChannelBindRequest);
  EXPECT_EQ(testing::attribute_types(*bind),
            (std::vector<std::uint16_t>{0x000C, 0x0012, 0x0006, 0x0014, 0x0015, 0x0008}));
  const auto channel = find_attribute(*bind, tw::kAttrChannelNumber).value();
  // The channel number 0x4000 fills the first two bytes of the value, followed by two zero bytes.
  EXPECT_EQ(Bytes(channel.begin(), channel.end()), (Bytes{0x40, 0x00, 0x00, 0x00}));
  const auto xored = find_attribute(*permission, tw::kAttrXorPeerAddress).value();
  // The permission's peer address is XOR-encoded and decodes back to peer.
  EXPECT_EQ(read_address_attribute(xored, /*xored=*/true), peer);
  EXPECT_TRUE(tw::integrity_verifies(*permission, allocation.key));
  EXPECT_TRUE(tw::integrity_verifies(*bind, allocation.key));
}

TEST_F(TurnWireTest, SetPeerRefusesIpv6) {
  auto v6 = SocketAddress::parse("[2001:db8::1]:3478").value();
  auto result = turn_set_peer(allocation, endpoint, v6);
  ASSERT_FALSE(result);
  // An IPv6 peer is refused before anything is sent or stored.
  EXPECT_EQ(result.error().text, "peer not ipv4");
  EXPECT_FALSE(allocation.peer);
  EXPECT_FALSE(server.next(50ms));
}

TEST_F(TurnWireTest, ChannelDataIsPaddedToFourBytes) {
  ASSERT_TRUE(turn_send(allocation, endpoint, Bytes{1, 2, 3, 4, 5}));
  // The frame is channel 0x4000, length 5, the five bytes, then three zeros to reach 12 bytes, a
  // multiple of four; the length field keeps the unpadded size.
  EXPECT_EQ(server.next(), (Bytes{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}));
  ASSERT_TRUE(turn_send(allocation, endpoint, Bytes{9, 9, 9, 9}));
  // A four-byte payload needs no padding, so the frame is 4 + 4 = 8 bytes.
  EXPECT_EQ(server.next(), (Bytes{0x40, 0x00, 0x00, 0x04, 9, 9, 9, 9}));
}

TEST_F(TurnWireTest, Unwrap) {
  const auto elsewhere = SocketAddress::ipv4({127, 0, 0, 1}, 9);
  auto indication = [](std::vector<Bytes> data, bool cookie) {
    Bytes attributes;
    append_attribute(attributes, tw::kAttrXorPeerAddress, testing::xor_address(kRelayed));
    for (const auto& d : data) {
      append_attribute(attributes, tw::kAttrData, d);
    }
    auto message = encode_stun_message(tw::kDataIndication, TransactionId{}, attributes);
    if (!cookie) {
      // Flipping byte 4 breaks the magic cookie, which follows the type and length fields.
      message[4] ^= 0xFF;
    }
    return message;
  };
  struct Case {
    const char* what;
    SocketAddress from;
    Bytes datagram;
    std::optional<Bytes> payload;
  };
  // Channel data is taken only from the server's address and only when its length fits: a declared
  // 9 with 4 bytes left is refused. Padding is optional and the channel number is not checked. A
  // Data indication yields its last DATA attribute; an indication without DATA or without a
  // cookie, and any STUN answer, yields nothing.
  const Case cases[] = {
      {"channel data", server.address(), {0x40, 0x00, 0x00, 0x03, 7, 8, 9, 0}, Bytes{7, 8, 9}},
      {"another channel number is not compared",
       server.address(),
       {0x7F, 0xFF, 0x00, 0x01, 7, 0, 0, 0},
       Bytes{7}},
      {"unpadded channel data", server.address(), {0x40, 0x00, 0x00, 0x02, 7, 8}, Bytes{7, 8}},
      {"length beyond the datagram",
       server.address(),
       {0x40, 0x00, 0x00, 0x09, 7, 8, 9, 0},
       std::nullopt},
      {"shorter than a header", server.address(), {0x40, 0x00, 0x00}, std::nullopt},
      {"not from the server", elsewhere, {0x40, 0x00, 0x00, 0x01, 7, 0, 0, 0}, std::nullopt},
      {"data indication, last DATA", server.address(), indication({{1}, {2, 3}}, true),
       Bytes{2, 3}},
      {"data indication without DATA", server.address(), indication({}, true), std::nullopt},
      {"data indication without cookie", server.address(), indication({{1}}, false), std::nullopt},
      {"a server answer", server.address(),
       testing::error_answer(0x0118, TransactionId{}, 403, std::nullopt, std::nullopt),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The comparison is on optional<Bytes>, so the nullopt cases also check that nothing is
    // returned.
    EXPECT_EQ(turn_unwrap(allocation, c.from, c.datagram), c.payload) << c.what;
  }
}

TEST(TurnPeer, PickOrder) {
  struct Case {
    const char* what;
    std::vector<Candidate> remote;
    std::optional<std::string> peer;
  };
  // The first relay candidate wins, then srflx, then the first host. If the chosen candidate's
  // address cannot be read, the result is empty rather than the next candidate.
  const Case cases[] = {
      {"relay first",
       {{"host", "10.0.0.2:5000"},
        {"srflx", "198.51.100.2:6000"},
        {"relay", "203.0.113.1:7000"},
        {"relay", "203.0.113.2:7000"}},
       "203.0.113.1:7000"},
      {"srflx without relay",
       {{"host", "10.0.0.2:5000"}, {"srflx", "198.51.100.2:6000"}},
       "198.51.100.2:6000"},
      {"only hosts: the first",
       {{"host", "127.0.0.1:5000"}, {"host", "10.0.0.2:5000"}},
       "127.0.0.1:5000"},
      {"unreadable choice",
       {{"relay", "relay.example.net:7000"}, {"host", "10.0.0.2:5000"}},
       std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto peer = pick_turn_peer(c.remote);
    // transform turns the optional address into optional text, so an empty pick compares equal to
    // nullopt.
    EXPECT_EQ(peer.transform([](const SocketAddress& a) { return a.to_string(); }), c.peer)
        << c.what;
  }
}

}  // namespace
}  // namespace vx::net
