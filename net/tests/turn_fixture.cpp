/*
 * Builds the messages and the server side that TURN tests use when they play the server by hand.
 * The answer helpers gather attribute bytes with append_attribute and wrap them with
 * encode_stun_message, and success answers can also be signed through turn_wire. ManualServer is a
 * loopback UDP socket whose next() returns each datagram and records its sender. manual_allocation
 * fills a TurnAllocation whose key matches user "user", realm "r" and password "pass", the
 * credentials the tests sign with.
 */
#include "turn_fixture.hpp"

#include "stun_fixture.hpp"

#include <algorithm>
#include <cstdlib>

namespace vx::net::testing {
namespace {

namespace tw = turn_wire;

}  // namespace

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TransactionId id_of(std::span<const std::uint8_t> message) {
  TransactionId id{};
  // Callers pass a whole STUN message; the id is copied from offset 8, as many bytes as
  // TransactionId holds.
  std::copy_n(message.begin() + 8, id.size(), id.begin());
  return id;
}

std::vector<std::uint16_t> attribute_types(std::span<const std::uint8_t> message) {
  std::vector<std::uint16_t> types;
  for (const auto& attribute : stun_attributes(message)) {
    types.push_back(attribute.type);
  }
  return types;
}

Bytes error_answer(std::uint16_t type, const TransactionId& id, int code,
                   std::optional<std::string> realm, std::optional<std::string> nonce) {
  Bytes attributes;
  // The ERROR-CODE value is two zero bytes, then the hundreds digit, then the rest, so 438 becomes
  // 4 and 38.
  Bytes error = {0, 0, static_cast<std::uint8_t>(code / 100),
                 static_cast<std::uint8_t>(code % 100)};
  append_attribute(attributes, tw::kAttrErrorCode, error);
  if (realm) {
    append_attribute(attributes, tw::kAttrRealm, text_bytes(*realm));
  }
  if (nonce) {
    append_attribute(attributes, tw::kAttrNonce, text_bytes(*nonce));
  }
  return encode_stun_message(type, id, attributes);
}

Bytes xor_address(const SocketAddress& address) { return tw::xor_peer_address(address); }

Bytes success_answer(std::uint16_t type, const TransactionId& id, const Bytes& attributes,
                     const TurnKey* key) {
  auto message = encode_stun_message(type, id, attributes);
  // A null key leaves the answer unsigned, which the tests use to send grants that a client must
  // not accept.
  return key ? tw::with_integrity(std::move(message), *key) : message;
}

Bytes grant_attributes(const SocketAddress& relayed, std::chrono::seconds lifetime) {
  Bytes attributes;
  append_attribute(attributes, tw::kAttrXorRelayedAddress, xor_address(relayed));
  // LIFETIME is written big-endian over four bytes, so 30 s gives 0, 0, 0, 30.
  const auto seconds = static_cast<std::uint32_t>(lifetime.count());
  append_attribute(
      attributes, tw::kAttrLifetime,
      Bytes{static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
            static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)});
  return attributes;
}

ManualServer::ManualServer() : socket_(bind_loopback()) {
  address_ = socket_.local_address().value();
}

std::optional<Bytes> ManualServer::next(std::chrono::milliseconds wait) {
  (void)socket_.set_recv_timeout(wait);
  Bytes buffer(4096);
  auto got = socket_.recv_from(buffer);
  // A receive error and an empty result (nothing arrived within the wait) both give nullopt, and
  // last_sender_ keeps its earlier value.
  if (!got || !*got) {
    return std::nullopt;
  }
  buffer.resize((*got)->size);
  last_sender_ = (*got)->from;
  return buffer;
}

void ManualServer::send(std::span<const std::uint8_t> datagram, const SocketAddress& to) {
  (void)socket_.send_to(datagram, to);
}

TurnAllocation manual_allocation(const SocketAddress& server, std::chrono::seconds lifetime) {
  TurnAllocation allocation;
  allocation.user = "user";
  allocation.realm = "r";
  allocation.nonce = "n1";
  allocation.server = server;
  allocation.relayed = SocketAddress::ipv4({198, 51, 100, 9}, 50000);
  allocation.key = tw::long_term_key("user", "r", "pass");
  allocation.lifetime = lifetime;
  return allocation;
}

}  // namespace vx::net::testing
