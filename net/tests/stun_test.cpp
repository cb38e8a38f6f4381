/*
 * Tests the STUN client in layers: pulling host and port out of a URL, encoding messages and
 * attributes, looking up attributes, and parse_binding_response on hand-built datagrams. It then
 * tests stun_binding over real sockets. The binding tests talk either to a coturn instance named
 * by VX_TEST_TURN, skipped when that is unset, or to a ScriptedStunServer whose script decides
 * which datagrams answer the client. The crafted messages all use the fixed id kId, so their bytes
 * can be spelled out literally.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "stun_fixture.hpp"
#include "vx/net/stun.hpp"

namespace vx::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using testing::ScriptedStunServer;

const TransactionId kId = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC};

// The 12 id bytes of kId, spelled out for the byte vectors below.
#define VX_TXID 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC
// The cookie that follows type and length in each header; the XOR-MAPPED-ADDRESS values below are
// XORed with these bytes.
#define VX_COOKIE 0x21, 0x12, 0xA4, 0x42

// server_host_port trims white space, Unicode spaces included, and removes at most one exact-case
// stun:, turn: or turns: prefix. It cuts at the first '?', trims again and returns nullopt when
// nothing is left. Text without a prefix passes through.
TEST(StunUrl, HostAndPortText) {
  struct Case {
    const char* url;
    std::optional<std::string> host_port;
  };
  const Case cases[] = {
      {"stun:stun.example.net:19302", "stun.example.net:19302"},
      {" stun:host:3478?transport=udp ", "host:3478"},
      {"turn:198.51.100.1:3478", "198.51.100.1:3478"},
      {"turns:relay.example.net:5349?transport=tcp", "relay.example.net:5349"},
      {"host:3478", "host:3478"},
      {"stun:[2001:db8::1]:3478", "[2001:db8::1]:3478"},
      // Blanks inside the prefix and the query are trimmed again after the cut.
      {"stun: host:3478 ?x", "host:3478"},
      // Unicode white space: no-break space and ideographic space around it.
      {"\xC2\xA0stun:host:1\xE3\x80\x80", "host:1"},
      // Only one prefix is removed, and only with the exact case.
      {"stun:stun:host:1", "stun:host:1"},
      {"STUN:host:1", "STUN:host:1"},
      {"turns:", std::nullopt},
      {"stun:?transport=udp", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_host_port(c.url), c.host_port) << "url '" << c.url << "'";
  }
}

TEST(StunEncoding, BindingRequestAndPaddedAttribute) {
  EXPECT_EQ(encode_stun_message(kStunBindingRequest, kId, {}),
            (Bytes{0x00, 0x01,  // Binding request
                   0x00, 0x00,  // no attributes
                   VX_COOKIE, VX_TXID}));

  Bytes attributes;
  // The length field keeps the unpadded 5, and three zero bytes pad the value to the next multiple
  // of 4.
  append_attribute(attributes, 0x0006, Bytes{'a', 'b', 'c', 'd', 'e'});
  append_attribute(attributes, 0x0019, Bytes{0x11, 0, 0, 0});
  EXPECT_EQ(attributes, (Bytes{0x00, 0x06, 0x00, 0x05,                // USERNAME, 5 bytes
                               'a',  'b',  'c',  'd',  'e', 0, 0, 0,  // value, padded to 8
                               0x00, 0x19, 0x00, 0x04,  // REQUESTED-TRANSPORT, 4 bytes
                               0x11, 0x00, 0x00, 0x00}));
  const auto message = encode_stun_message(0x0003, kId, attributes);
  EXPECT_EQ(message[2], 0x00);
  // 20 = (4 + 8) + (4 + 4): both attribute headers plus their padded values.
  EXPECT_EQ(message[3], 20);  // attribute bytes, padding included
}

TEST(StunEncoding, FindAttributeFirstOrLastWithinBounds) {
  // The header length of 20 bounds the walk: NONCE x spans bytes 0 to 8, NONCE yz spans 8 to 16,
  // and NONCE w would end at 24, past 20, so Last yields yz and not w.
  const Bytes message = {
      0x01,      0x13,  // Allocate error response
      0x00,      0x14,  // length 20, though 24 bytes of attributes follow
      VX_COOKIE, VX_TXID, 0x00, 0x15, 0x00, 0x01, 'x', 0, 0, 0,  // NONCE "x", padded
      0x00,      0x15,    0x00, 0x02, 'y',  'z',  0,   0,        // NONCE "yz", padded
      0x00,      0x15,    0x00, 0x01, 'w',  0,    0,   0,        // NONCE "w": past the length field
  };
  auto first = find_attribute(message, 0x0015);
  auto last = find_attribute(message, 0x0015, AttributeMatch::Last);
  ASSERT_TRUE(first && last);
  EXPECT_EQ(Bytes(first->begin(), first->end()), Bytes{'x'});
  EXPECT_EQ(Bytes(last->begin(), last->end()), (Bytes{'y', 'z'}));
  EXPECT_FALSE(find_attribute(message, 0x0014));
}

struct ResponseCase {
  const char* name;
  Bytes datagram;
  std::string expected;  // the mapped address, or the error's display text
};

// Folds success and failure into one string so that each case needs a single expectation.
std::string outcome(const NetResult<SocketAddress>& r) {
  return r ? r->to_string() : r.error().display();
}

// The cases show the parser's rules. MAPPED-ADDRESS and XOR-MAPPED-ADDRESS are read in message
// order, and the first usable IPv4 one wins. IPv6 values, values under 8 bytes and attributes cut
// off by the data are skipped. The walk stops at the smaller of the length field and the bytes
// received, and unknown attributes are stepped over with their padding. Any other type, a
// different id or a datagram ending inside the id fails. The cookie is never compared.
TEST(StunResponse, CraftedMessages) {
  const ResponseCase cases[] = {
      {"xor-mapped ipv4",
       {0x01, 0x01,                                  // Binding success
        0x00, 0x0C,                                  // 12 bytes of attributes
        VX_COOKIE, VX_TXID, 0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, 8 bytes
        0x00, 0x01,                                  // reserved, IPv4
        0xE2, 0x42,                                  // port 50000 ^ 0x2112
        0xE1, 0x12, 0xA6, 0x48},                     // 192.0.2.10 ^ cookie
       "192.0.2.10:50000"},
      {"mapped before xor-mapped wins",
       {0x01, 0x01, 0x00, 0x18, VX_COOKIE, VX_TXID, 0x00, 0x01,
        0x00, 0x08,              // MAPPED-ADDRESS, 8 bytes
        0x00, 0x01,              // reserved, IPv4
        0x9C, 0x40,              // port 40000, plain
        0xCB, 0x00, 0x71, 0x07,  // 203.0.113.7, plain
        0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS: 192.0.2.10:50000
        0x00, 0x01, 0xE2, 0x42, 0xE1,      0x12,    0xA6, 0x48},
       "203.0.113.7:40000"},
      {"xor-mapped before mapped wins",
       {0x01, 0x01, 0x00, 0x18, VX_COOKIE, VX_TXID, 0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS:
                                                                             // 192.0.2.10:50000
        0x00, 0x01, 0xE2, 0x42, 0xE1, 0x12, 0xA6, 0x48, 0x00, 0x01, 0x00,
        0x08,  // MAPPED-ADDRESS: 203.0.113.7:40000
        0x00, 0x01, 0x9C, 0x40, 0xCB, 0x00, 0x71, 0x07},
       "192.0.2.10:50000"},
      {"ipv6 only",
       {0x01, 0x01, 0x00, 0x18, VX_COOKIE, VX_TXID, 0x00, 0x20,
        0x00, 0x14,                                              // XOR-MAPPED-ADDRESS, 20 bytes
        0x00, 0x02,                                              // reserved, IPv6
        0xE2, 0x42,                                              // port
        0x01, 0x13, 0xA9, 0xFA, 0xA1,      0xA2,    0xA3, 0xA4,  // 16 address bytes
        0xA5, 0xA6, 0xA7, 0xA8, 0xA9,      0xAA,    0xAB, 0xAD},
       "stun: no mapped address"},
      {"ipv6 then mapped ipv4",
       {0x01, 0x01, 0x00, 0x24, VX_COOKIE, VX_TXID, 0x00, 0x20, 0x00, 0x14,  // XOR-MAPPED-ADDRESS,
                                                                             // IPv6: not usable
        0x00, 0x02, 0xE2, 0x42, 0x01, 0x13, 0xA9, 0xFA, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
        0xA8, 0xA9, 0xAA, 0xAB, 0xAD, 0x00, 0x01, 0x00, 0x08,  // MAPPED-ADDRESS:
                                                               // 203.0.113.7:40000
        0x00, 0x01, 0x9C, 0x40, 0xCB, 0x00, 0x71, 0x07},
       "203.0.113.7:40000"},
      {"length field longer than received, attribute complete",
       {0x01, 0x01, 0x01, 0x00,  // claims 256 bytes of attributes; 12 arrived
        VX_COOKIE, VX_TXID, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE2, 0x42, 0xE1, 0x12, 0xA6, 0x48},
       "192.0.2.10:50000"},
      {"length field longer than received, attribute cut",
       {0x01, 0x01, 0x00, 0x0C, VX_COOKIE, VX_TXID, 0x00, 0x20, 0x00,
        0x08,                                 // XOR-MAPPED-ADDRESS, 8 bytes announced
        0x00, 0x01, 0xE2, 0x42, 0xE1, 0x12},  // only 6 arrived
       "stun: no mapped address"},
      {"length field shorter than received",
       {0x01, 0x01, 0x00, 0x00,  // no attributes, by the header
        VX_COOKIE, VX_TXID, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE2, 0x42, 0xE1, 0x12, 0xA6, 0x48},
       "stun: no mapped address"},
      {"unknown attribute with padding first",
       {0x01, 0x01, 0x00, 0x18, VX_COOKIE, VX_TXID, 0x80, 0x22, 0x00, 0x05,  // SOFTWARE, 5 bytes
        'c',  'o',  't',  'u',  'r',       0x00,    0x00, 0x00,  // value and 3 padding bytes
        0x00, 0x20, 0x00, 0x08, 0x00,      0x01,    0xE2, 0x42, 0xE1, 0x12, 0xA6, 0x48},
       "192.0.2.10:50000"},
      {"address value too short",
       {0x01, 0x01, 0x00, 0x0C, VX_COOKIE, VX_TXID, 0x00, 0x20, 0x00,
        0x07,  // XOR-MAPPED-ADDRESS, only 7 bytes
        0x00, 0x01, 0xE2, 0x42, 0xE1, 0x12, 0xA6, 0x00},
       "stun: no mapped address"},
      {"binding error response",
       {0x01, 0x11,                                              // Binding error response
        0x00, 0x08, VX_COOKIE, VX_TXID, 0x00, 0x09, 0x00, 0x04,  // ERROR-CODE, 4 bytes
        0x00, 0x00, 0x04, 0x00},                                 // 400
       "stun: type 0x0111"},
      {"other transaction",
       {0x01, 0x01, 0x00, 0x00, VX_COOKIE, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
        0xAA, 0xAB, 0x00},
       "stun: txid"},
      {"short",
       {0x01, 0x01, 0x00, 0x00, VX_COOKIE, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7},
       "stun: short"},
      {"cookie not checked",
       {0x01,    0x01, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,  // no magic cookie
        VX_TXID, 0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x9C, 0x40, 0xCB, 0x00, 0x71, 0x07},
       "203.0.113.7:40000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse_binding_response(c.datagram, kId)), c.expected) << c.name;
  }
}

// Upper bound for each binding exchange; the silent-server test waits this long.
constexpr auto kTimeout = std::chrono::milliseconds(400);

// Binds through bind_media and prints the error text if that fails.
UdpEndpoint media_socket() {
  auto endpoint = UdpEndpoint::bind_media();
  EXPECT_TRUE(endpoint) << endpoint.error().display();
  return std::move(*endpoint);
}

TEST(StunBinding, CoturnReportsTheLoopbackSource) {
  const char* server = std::getenv("VX_TEST_TURN");
  if (server == nullptr) {
    GTEST_SKIP() << "VX_TEST_TURN not set (scripts/test starts coturn)";
  }
  auto endpoint = media_socket();
  auto address = SocketAddress::parse(server);
  ASSERT_TRUE(address);
  auto mapped = stun_binding(endpoint, *address, kTimeout);
  ASSERT_TRUE(mapped) << mapped.error().display();
  EXPECT_EQ(mapped->to_string(), fmt::format("127.0.0.1:{}", endpoint.local_port().value()));
}

TEST(StunBinding, UnrelatedDatagramsBeforeTheAnswerAreDropped) {
  const auto mapped = SocketAddress::ipv4({198, 51, 100, 7}, 1234);
  // Before the real answer, the script sends five pairs of datagrams the client must ignore: a
  // blob shorter than a header and a success for another id.
  ScriptedStunServer server([&](const TransactionId& id) {
    std::vector<testing::Datagram> out;
    auto stranger = id;
    // Flipping the last id byte gives an id that differs only there.
    stranger[11] ^= 0xFF;
    for (int i = 0; i < 5; ++i) {
      out.push_back({'n', 'o', 'i', 's', 'e'});                            // shorter than a header
      out.push_back(testing::binding_success(stranger, SocketAddress{}));  // another request's
    }
    out.push_back(testing::binding_success(id, mapped));
    return out;
  });
  auto endpoint = media_socket();
  auto result = stun_binding(endpoint, server.address(), kTimeout);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, mapped);
}

TEST(StunBinding, ErrorResponseFailsWithoutWaiting) {
  ScriptedStunServer server([](const TransactionId& id) {
    return std::vector<testing::Datagram>{encode_stun_message(0x0111, id, {})};
  });
  auto endpoint = media_socket();
  // A 10 s timeout checked against a 5 s bound shows that the error response ends the wait at
  // once.
  const auto start = Clock::now();
  auto result = stun_binding(endpoint, server.address(), std::chrono::seconds(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "stun: type 0x0111");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(StunBinding, SilentServerTimesOutAfterOneRequest) {
  // A null Script leaves the server reading and counting but never replying.
  ScriptedStunServer server(nullptr);
  auto endpoint = media_socket();
  const auto start = Clock::now();
  auto result = stun_binding(endpoint, server.address(), kTimeout);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "stun: no response: " + timeout_error_text());
  // 10 ms of slack for timer resolution; exactly one request seen means the client does not resend
  // within the timeout.
  EXPECT_GE(took, kTimeout - std::chrono::milliseconds(10));
  EXPECT_EQ(server.requests_seen(), 1);
}

TEST(StunBinding, SendFailureIsAnIoError) {
  auto endpoint = media_socket();
  // An IPv4 socket cannot send to an IPv6 server.
  auto v6 = SocketAddress::parse("[::1]:3478");
  ASSERT_TRUE(v6);
  auto result = stun_binding(endpoint, *v6, kTimeout);
  ASSERT_FALSE(result);
  // Only the kind and a non-empty text are checked, since the system's message varies.
  EXPECT_EQ(result.error().kind, NetError::Kind::Io);
  EXPECT_FALSE(result.error().text.empty());
}

}  // namespace
}  // namespace vx::net
