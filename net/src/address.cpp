/*
 * SocketAddress holds an IPv4 or IPv6 socket address in its own storage together with a length,
 * converts from the native form, and parses and prints "a.b.c.d:port" and "[v6]:port" text.
 * resolve_host_port tries that literal parse first and only then a name lookup, taking the first
 * result. One helper splits host from port for both paths, so both accept the same text.
 */
#include "vx/net/address.hpp"

#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "sockets.hpp"

namespace vx::net {
namespace {

static_assert(sizeof(sockaddr_storage) <= 128 && alignof(sockaddr_storage) <= 8,
              "SocketAddress must hold any socket address");

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool bracketed = false;
};

// At most five digits, all consumed: "00080" gives 80, while "65536", "8080x" and "+80" fail,
// because from_chars takes no plus sign.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "host:port" splits at the last colon; "[v6]:port" at the bracket.
std::optional<HostPort> split_host_port(std::string_view text) {
  HostPort out;
  std::string_view host;
  std::string_view port;
  // A bracket needs "]:" right after the address: "[::1]:443" gives host "::1" and port "443",
  // while "[::1]" or "[::1]x443" fails.
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.bracketed = true;
  } else {
    // Splitting at the last colon turns "::1:80" into host "::1", which parse refuses as IPv4 but
    // the lookup in resolve_host_port may still accept.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto number = parse_port(port);
  if (host.empty() || !number) {
    return std::nullopt;
  }
  out.host = std::string(host);
  out.port = *number;
  return out;
}

// Lets unique_ptr free the getaddrinfo list on every return path.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

SocketAddress::SocketAddress() {
  // An unset address reads as 0.0.0.0:0 rather than as an unknown family.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage_);
  v4->sin_family = AF_INET;
  len_ = sizeof(sockaddr_in);
}

// Starts from the default, so family and length are already IPv4; the port goes in in network byte
// order and the octets in the order given.
SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage_);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  std::memcpy(&v4->sin_addr, octets.data(), 4);
  return out;
}

// Keeps only the bytes its family needs, refusing shorter lengths and other families; storage is
// cleared first.
std::optional<SocketAddress> SocketAddress::from_native(const sockaddr* addr, std::size_t len) {
  if (addr == nullptr) {
    return std::nullopt;
  }
  SocketAddress out;
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    out.len_ = sizeof(sockaddr_in);
  } else if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    out.len_ = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  out.storage_ = {};
  std::memcpy(&out.storage_, addr, out.len_);
  return out;
}

// Literals only, never a lookup: an unbracketed host must be dotted IPv4 and a bracketed one IPv6,
// so "localhost:9" gives nullopt.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto parts = split_host_port(text);
  if (!parts) {
    return std::nullopt;
  }
  ensure_socket_layer();
  SocketAddress out;
  if (!parts->bracketed) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage_);
    if (inet_pton(AF_INET, parts->host.c_str(), &v4->sin_addr) != 1) {
      return std::nullopt;
    }
    v4->sin_port = htons(parts->port);
    return out;
  }
  // Built in a local sockaddr_in6 and passed through from_native so the length becomes the IPv6
  // one; the scope id stays 0.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(parts->port);
  if (inet_pton(AF_INET6, parts->host.c_str(), &v6.sin6_addr) != 1) {
    return std::nullopt;
  }
  return from_native(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
}

bool SocketAddress::is_ipv4() const { return native()->sa_family == AF_INET; }
bool SocketAddress::is_ipv6() const { return native()->sa_family == AF_INET6; }

std::uint16_t SocketAddress::port() const {
  if (is_ipv6()) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

std::array<std::uint8_t, 4> SocketAddress::ipv4_octets() const {
  std::array<std::uint8_t, 4> out{};
  if (is_ipv4()) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, 4);
  }
  return out;
}

const sockaddr* SocketAddress::native() const {
  return reinterpret_cast<const sockaddr*>(&storage_);
}

int SocketAddress::native_len() const { return len_; }

std::string SocketAddress::to_string() const {
  if (is_ipv6()) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text,
              sizeof text);
    return fmt::format("[{}]:{}", text, port());
  }
  auto o = ipv4_octets();
  return fmt::format("{}.{}.{}.{}:{}", o[0], o[1], o[2], o[3], port());
}

// Only family, port, address and, for IPv6, scope id are compared, so addresses that differ only
// in IPv6 flow info are equal.
bool operator==(const SocketAddress& a, const SocketAddress& b) {
  if (a.native()->sa_family != b.native()->sa_family || a.port() != b.port()) {
    return false;
  }
  if (a.is_ipv4()) {
    return a.ipv4_octets() == b.ipv4_octets();
  }
  const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
  return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
         x->sin6_scope_id == y->sin6_scope_id;
}

// AI_NUMERICSERV fits because the port is already a number; ipv4_only narrows the lookup to
// AF_INET, and only the first result is kept.
std::optional<SocketAddress> resolve_host_port(std::string_view host_port, bool ipv4_only) {
  if (auto literal = SocketAddress::parse(host_port)) {
    return literal;
  }
  auto parts = split_host_port(host_port);
  if (!parts) {
    return std::nullopt;
  }
  ensure_socket_layer();
  addrinfo hints{};
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string port = std::to_string(parts->port);
  if (getaddrinfo(parts->host.c_str(), port.c_str(), &hints, &raw) != 0 || raw == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  return SocketAddress::from_native(list->ai_addr, static_cast<std::size_t>(list->ai_addrlen));
}

}  // namespace vx::net
