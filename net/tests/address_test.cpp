/*
 * Checks SocketAddress parsing, printing, equality and name resolution, and UdpEndpoint binding,
 * datagram exchange, receive timeouts, moves and error text. The socket tests bind real loopback
 * or wildcard sockets on system-chosen ports, and one resolves localhost, so they need a working
 * network stack.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "vx/net/address.hpp"
#include "vx/net/endpoint.hpp"

namespace vx::net {
namespace {

#ifdef _WIN32
// Winsock reports its own code for an address already in use, while POSIX systems use errno.
constexpr int kAddressInUse = 10048;  // WSAEADDRINUSE
#else
constexpr int kAddressInUse = EADDRINUSE;
#endif

TEST(SocketAddressText, LiteralsRoundTripAndOthersAreRefused) {
  struct Case {
    const char* text;
    std::optional<std::string> written;  // nullopt: not a literal socket address
  };
  // Accepted cases must print back exactly, and nullopt cases must fail to parse. The port bounds
  // sit at 65535 accepted and 65536 refused.
  const Case cases[] = {
      {"192.0.2.10:50000", "192.0.2.10:50000"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[2001:db8::1]:3478", "[2001:db8::1]:3478"},
      {"192.0.2.10:65536", std::nullopt},
      {"192.0.2.10:", std::nullopt},
      {"192.0.2.10", std::nullopt},
      {"192.0.2:80", std::nullopt},
      {"192.0.2.10:8x", std::nullopt},
      {"192.0.2.10:+80", std::nullopt},
      {"host.example:80", std::nullopt},   // names are never looked up here
      {"2001:db8::1:3478", std::nullopt},  // IPv6 needs brackets
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = SocketAddress::parse(c.text);
    // Comparing optionals catches both a wrongly refused literal and one that prints differently.
    EXPECT_EQ(parsed ? std::optional(parsed->to_string()) : std::nullopt, c.written) << c.text;
  }
}

TEST(SocketAddressText, EqualityComparesFamilyAddressAndPort) {
  auto a = SocketAddress::parse("192.0.2.10:5000");
  EXPECT_EQ(a, SocketAddress::ipv4({192, 0, 2, 10}, 5000));
  EXPECT_NE(a, SocketAddress::ipv4({192, 0, 2, 10}, 5001));
  EXPECT_NE(a, SocketAddress::ipv4({192, 0, 2, 11}, 5000));
  // An IPv4-mapped IPv6 address is a different family, so it differs from the plain IPv4 address
  // it carries.
  EXPECT_NE(SocketAddress::parse("[::ffff:192.0.2.10]:5000"), a);
}

TEST(SocketAddressText, ResolveTakesLiteralsAndLooksUpNames) {
  EXPECT_EQ(resolve_host_port("198.51.100.1:3478", true),
            SocketAddress::parse("198.51.100.1:3478"));
  auto local = resolve_host_port("localhost:3478", true);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->to_string(), "127.0.0.1:3478");
  EXPECT_FALSE(resolve_host_port("localhost", true));  // no port
  EXPECT_FALSE(resolve_host_port("localhost:port", true));
}

TEST(UdpEndpointTest, MediaSocketIsBoundToAllInterfacesWithLargeBuffers) {
  auto endpoint = UdpEndpoint::bind_media();
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  auto local = endpoint->local_address();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ipv4_octets(), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_NE(local->port(), 0);
  // Never below the system's default, even where the system caps the request.
  const auto sizes = endpoint->buffer_sizes();
  auto plain = UdpEndpoint::bind(SocketAddress::ipv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(plain);
  EXPECT_GE(sizes.receive, plain->buffer_sizes().receive);
  EXPECT_GE(sizes.send, plain->buffer_sizes().send);
}

TEST(UdpEndpointTest, DatagramsTravelAndTimeoutsReportNothing) {
  auto a = UdpEndpoint::bind_media();
  auto b = UdpEndpoint::bind(SocketAddress::ipv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(a && b);
  const auto a_addr = SocketAddress::ipv4({127, 0, 0, 1}, a->local_port().value());
  const std::vector<std::uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE(b->send_to(hello, a_addr));

  ASSERT_TRUE(a->set_recv_timeout(std::chrono::seconds(2)));
  std::array<std::uint8_t, 64> buffer{};
  auto got = a->recv_from(buffer);
  // The outer result reports failure and the inner optional whether a datagram came; here both
  // must be set.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size, 2u);
  EXPECT_EQ((*got)->from, b->local_address().value());

  // A timeout counts as success with no datagram, not as an error.
  ASSERT_TRUE(a->set_recv_timeout(std::chrono::milliseconds(5)));
  got = a->recv_from(buffer);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  // The receive settings travel with the socket when its owner moves it.
  ASSERT_TRUE(a->set_nonblocking(true));
  // Reading through the moved-to object must still succeed and report no datagram.
  UdpEndpoint moved = std::move(*a);
  got = moved.recv_from(buffer);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(UdpEndpointTest, FailuresCarryTheSystemText) {
  auto first = UdpEndpoint::bind(SocketAddress::ipv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(first);
  // Binding the exact address of a live socket must fail with address in use, shown as the "io: "
  // prefix followed by the system's own text.
  auto second = UdpEndpoint::bind(first->local_address().value());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "io: " + system_error_text(kAddressInUse));
}

}  // namespace
}  // namespace vx::net
