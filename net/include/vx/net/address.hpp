#pragma once
// Socket addresses of the transport: an IPv4 or IPv6 address with a port, as the
// socket layer hands them out, written as "192.0.2.10:50000" or "[2001:db8::1]:3478".
// Plain values; safe to copy between threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The socket layer's own address type, known here only by name so that this header
// stays free of any platform's socket headers.
struct sockaddr;

namespace vx::net {

class SocketAddress {
 public:
  SocketAddress();
  static SocketAddress ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  // nullopt unless the family is IPv4 or IPv6 and the length fits that family.
  static std::optional<SocketAddress> from_native(const sockaddr* addr, std::size_t len);

  // A literal "a.b.c.d:port" or "[v6]:port"; no name lookup.
  static std::optional<SocketAddress> parse(std::string_view text);

  bool is_ipv4() const;
  bool is_ipv6() const;
  std::uint16_t port() const;
  // Meaningful only for IPv4.
  std::array<std::uint8_t, 4> ipv4_octets() const;

  const sockaddr* native() const;
  // Fits every platform's length type (socklen_t, int).
  int native_len() const;

  std::string to_string() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b);

 private:
  // Room and alignment of a sockaddr_storage on every platform we build for.
  alignas(8) std::array<std::byte, 128> storage_{};
  int len_ = 0;
};

// Turns "host:port" or "[v6]:port" into an address: first as a literal, else by the
// system's name lookup. The lookup asks only for IPv4 addresses when ipv4_only is
// set (an IPv4 socket can reach nothing else). Blocks for the lookup.
std::optional<SocketAddress> resolve_host_port(std::string_view host_port, bool ipv4_only);

}  // namespace vx::net
