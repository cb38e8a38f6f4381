#pragma once
// Building blocks for TURN tests that play the server by hand: answers with or
// without integrity, and a loopback socket standing in for the server that hands
// over whatever a client sent it.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "turn_wire.hpp"
#include "vx/net/endpoint.hpp"
#include "vx/net/turn.hpp"

namespace vx::net::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(std::string_view text);
TransactionId id_of(std::span<const std::uint8_t> message);
// Attribute types of a message, in order.
std::vector<std::uint16_t> attribute_types(std::span<const std::uint8_t> message);

// An error answer of the given type with ERROR-CODE and, when given, REALM and NONCE.
Bytes error_answer(std::uint16_t type, const TransactionId& id, int code,
                   std::optional<std::string> realm, std::optional<std::string> nonce);
// An XOR-RELAYED-ADDRESS (or any XOR address) value for an IPv4 address.
Bytes xor_address(const SocketAddress& address);
// A success answer with the given attributes, signed with key when one is given.
Bytes success_answer(std::uint16_t type, const TransactionId& id, const Bytes& attributes,
                     const TurnKey* key);
// The attributes of an Allocate grant.
Bytes grant_attributes(const SocketAddress& relayed, std::chrono::seconds lifetime);

// A loopback socket a test reads by hand, as the TURN server's side of the wire.
class ManualServer {
 public:
  ManualServer();
  const SocketAddress& address() const { return address_; }
  // The next datagram within the wait, or nothing.
  std::optional<Bytes> next(std::chrono::milliseconds wait = std::chrono::milliseconds(500));
  const SocketAddress& last_sender() const { return last_sender_; }
  void send(std::span<const std::uint8_t> datagram, const SocketAddress& to);

 private:
  UdpEndpoint socket_;
  SocketAddress address_;
  SocketAddress last_sender_;
};

// A hand-made allocation on server, as turn_allocate would return it.
TurnAllocation manual_allocation(const SocketAddress& server, std::chrono::seconds lifetime);

}  // namespace vx::net::testing
