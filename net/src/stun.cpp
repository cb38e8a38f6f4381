/*
 * Runs the STUN Binding exchange over a UdpEndpoint to learn the address a server sees, and
 * supplies the message helpers that turn.cpp builds on. encode_stun_message and append_attribute
 * write messages. walk_attributes is the single bounded reader behind find_attribute,
 * stun_attributes and parse_binding_response. stun_binding sends a request with a fresh random
 * transaction id. await_binding_answer then reads until the deadline, drops datagrams carrying
 * other ids, and parses the first one that matches.
 */
#include "vx/net/stun.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vx/core/random.hpp"
#include "vx/core/utf8.hpp"

namespace vx::net {
namespace {

using Clock = std::chrono::steady_clock;

// A Binding answer never needs more; a longer datagram is cut and walked as far as
// it got.
constexpr std::size_t kBindingReceiveBuffer = 512;

// Reads a big-endian 16-bit value, as STUN lays out its fields; at + 1 must lie within bytes.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Calls visit(type, value) for each attribute that lies wholly before the end, the
// smaller of the received size and what the header's length field claims; stops at
// the first one that does not fit or when visit returns true.
template <typename Visit>
void walk_attributes(std::span<const std::uint8_t> message, Visit&& visit) {
  if (message.size() < kStunHeaderSize) {
    return;
  }
  // The claimed length can only shorten the walk; it can never reach past the bytes that arrived.
  const std::size_t end = std::min(message.size(), kStunHeaderSize + read_u16(message, 2));
  std::size_t at = kStunHeaderSize;
  while (at + 4 <= end) {
    const std::uint16_t type = read_u16(message, at);
    const std::size_t length = read_u16(message, at + 2);
    if (at + 4 + length > end || visit(type, message.subspan(at + 4, length))) {
      return;
    }
    // Values are padded to four bytes, so a 5-byte value advances at by 4 + 8 = 12.
    at += 4 + (length + 3) / 4 * 4;
  }
}

bool has_transaction_id(std::span<const std::uint8_t> datagram, const TransactionId& id) {
  // The transaction id starts at offset 8, after the type, length and cookie that
  // encode_stun_message writes first.
  return datagram.size() >= kStunHeaderSize &&
         std::equal(id.begin(), id.end(), datagram.begin() + 8);
}

NetResult<SocketAddress> await_binding_answer(UdpEndpoint& endpoint, const TransactionId& id,
                                              Clock::time_point deadline) {
  std::array<std::uint8_t, kBindingReceiveBuffer> buffer{};
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return stun_error("no response");
    }
    (void)endpoint.set_recv_timeout(
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
    // Before each read the receive timeout is reset to the time left, so a stream of foreign
    // datagrams cannot stretch the wait past deadline.
    auto received = endpoint.recv_from(buffer);
    if (!received) {
      return stun_error("no response: " + received.error().text);
    }
    // An empty result is a read that timed out, and the whole binding then fails instead of
    // waiting again.
    if (!received->has_value()) {
      return stun_error("no response: " + timeout_error_text());
    }
    const auto datagram = std::span<const std::uint8_t>(buffer).first((*received)->size);
    // Anything else arriving meanwhile, from whoever, is not ours to keep.
    if (has_transaction_id(datagram, id)) {
      // A matching id ends the wait even if the answer then fails to parse.
      return parse_binding_response(datagram, id);
    }
  }
}

}  // namespace

TransactionId new_transaction_id() {
  TransactionId id{};
  random_bytes(id);
  return id;
}

std::vector<std::uint8_t> encode_stun_message(std::uint16_t type, const TransactionId& id,
                                              std::span<const std::uint8_t> attributes) {
  std::vector<std::uint8_t> out;
  out.reserve(kStunHeaderSize + attributes.size());
  put_u16(out, type);
  // The length field counts only the attributes, already padded by append_attribute; the cast
  // keeps the low 16 bits.
  put_u16(out, static_cast<std::uint16_t>(attributes.size()));
  out.insert(out.end(), kStunMagicCookie.begin(), kStunMagicCookie.end());
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

void append_attribute(std::vector<std::uint8_t>& attributes, std::uint16_t type,
                      std::span<const std::uint8_t> value) {
  put_u16(attributes, type);
  put_u16(attributes, static_cast<std::uint16_t>(value.size()));
  attributes.insert(attributes.end(), value.begin(), value.end());
  // The length field keeps the unpadded size, then zeros pad to four bytes: a 5-byte value gets 3.
  attributes.resize(attributes.size() + (4 - value.size() % 4) % 4, 0);
}

std::optional<std::span<const std::uint8_t>> find_attribute(std::span<const std::uint8_t> message,
                                                            std::uint16_t type,
                                                            AttributeMatch match) {
  std::optional<std::span<const std::uint8_t>> found;
  walk_attributes(message, [&](std::uint16_t attr_type, std::span<const std::uint8_t> value) {
    if (attr_type == type) {
      found = value;
      // First ends the walk at the first match; Last keeps overwriting found, so the final match
      // wins.
      return match == AttributeMatch::First;
    }
    return false;
  });
  return found;
}

std::vector<StunAttribute> stun_attributes(std::span<const std::uint8_t> message) {
  std::vector<StunAttribute> found;
  walk_attributes(message, [&](std::uint16_t type, std::span<const std::uint8_t> value) {
    // Gives the offset of the attribute's type field within message, since its value starts four
    // bytes later.
    const auto offset = static_cast<std::size_t>(value.data() - message.data()) - 4;
    found.push_back({type, value, offset});
    return false;
  });
  return found;
}

std::optional<SocketAddress> read_address_attribute(std::span<const std::uint8_t> value,
                                                    bool xored) {
  // Needs at least eight bytes and the IPv4 family byte; any other family, IPv6 included, gives
  // nullopt.
  if (value.size() < 8 || value[1] != 0x01) {
    return std::nullopt;
  }
  std::uint16_t port = read_u16(value, 2);
  std::array<std::uint8_t, 4> octets{value[4], value[5], value[6], value[7]};
  if (xored) {
    // XOR-MAPPED forms hide the port under the cookie's top 16 bits and the address under its four
    // bytes.
    port ^= 0x2112;
    for (std::size_t i = 0; i < octets.size(); ++i) {
      octets[i] ^= kStunMagicCookie[i];
    }
  }
  return SocketAddress::ipv4(octets, port);
}

// Strips a stun:, turn: or turns: scheme and any query, so "turn:host:3478?transport=udp" gives
// "host:3478". Text left empty gives nullopt.
std::optional<std::string> server_host_port(std::string_view url) {
  std::string_view text = utf8::trim_space(url);
  if (text.starts_with("stun:") || text.starts_with("turn:")) {
    text.remove_prefix(5);
  } else if (text.starts_with("turns:")) {
    text.remove_prefix(6);
  }
  text = text.substr(0, text.find('?'));
  text = utf8::trim_space(text);
  if (text.empty()) {
    return std::nullopt;
  }
  return std::string(text);
}

NetResult<SocketAddress> parse_binding_response(std::span<const std::uint8_t> datagram,
                                                const TransactionId& id) {
  if (datagram.size() < kStunHeaderSize) {
    return stun_error("short");
  }
  if (const auto type = read_u16(datagram, 0); type != kStunBindingSuccess) {
    return stun_error(fmt::format("type 0x{:04x}", type));
  }
  if (!has_transaction_id(datagram, id)) {
    return stun_error("txid");
  }
  // One walk in message order, so whichever address attribute comes first wins.
  std::optional<SocketAddress> mapped;
  walk_attributes(datagram, [&](std::uint16_t type, std::span<const std::uint8_t> value) {
    if (type == kAttrXorMappedAddress || type == kAttrMappedAddress) {
      // A value that read_address_attribute cannot parse leaves mapped empty, so the walk moves on
      // to a later address attribute.
      mapped = read_address_attribute(value, type == kAttrXorMappedAddress);
    }
    return mapped.has_value();
  });
  if (mapped) {
    return *mapped;
  }
  return stun_error("no mapped address");
}

NetResult<SocketAddress> stun_binding(UdpEndpoint& endpoint, const SocketAddress& server,
                                      std::chrono::milliseconds timeout) {
  (void)endpoint.set_recv_timeout(timeout);
  const TransactionId id = new_transaction_id();
  const auto request = encode_stun_message(kStunBindingRequest, id, {});
  if (auto sent = endpoint.send_to(request, server); !sent) {
    return std::unexpected(sent.error());
  }
  // The deadline counts from after the send.
  return await_binding_answer(endpoint, id, Clock::now() + timeout);
}

}  // namespace vx::net
