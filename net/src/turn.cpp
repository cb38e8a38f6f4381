/*
 * Obtains a TURN allocation over UDP and carries data through it. turn_allocate resolves the
 * server and sends an unauthenticated Allocate, then reads realm and nonce from the 401 it
 * expects. It derives the long-term key and repeats the Allocate with authentication. A success
 * answer to that second request counts only if its integrity verifies with the key, and it
 * supplies the relayed address and lifetime. turn_set_peer asks for a permission and a channel for
 * one IPv4 peer. turn_send wraps payloads as ChannelData, and turn_unwrap takes payloads out of
 * ChannelData or Data indications sent by the server.
 */
#include "vx/net/turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "bytes.hpp"
#include "turn_wire.hpp"
#include "vx/net/stun.hpp"

namespace vx::net {
namespace {

using Clock = std::chrono::steady_clock;
namespace tw = turn_wire;

constexpr std::size_t kTurnReceiveBuffer = 2048;

// True when the datagram carries id at offset 8; nothing else in the message is checked here.
bool answers(std::span<const std::uint8_t> datagram, const TransactionId& id) {
  return datagram.size() >= kStunHeaderSize &&
         std::equal(id.begin(), id.end(), datagram.begin() + 8);
}

// Reads until the answer to id arrives. Everything else, from whoever, is dropped;
// so is an answer that `accept` refuses (a forged or corrupted one), in which case
// the wait goes on.
template <typename Accept>
NetResult<std::vector<std::uint8_t>> await_answer(UdpEndpoint& endpoint, const TransactionId& id,
                                                  std::chrono::milliseconds timeout,
                                                  Accept&& accept) {
  const auto deadline = Clock::now() + timeout;
  std::array<std::uint8_t, kTurnReceiveBuffer> buffer{};
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return stun_error("turn timeout");
    }
    (void)endpoint.set_recv_timeout(
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
    auto received = endpoint.recv_from(buffer);
    if (!received) {
      return stun_error("turn recv: " + received.error().text);
    }
    // Nothing within the time left: the deadline check above reports it.
    if (!received->has_value()) {
      continue;
    }
    const auto datagram = std::span<const std::uint8_t>(buffer).first((*received)->size);
    if (answers(datagram, id) && accept(datagram)) {
      return std::vector<std::uint8_t>(datagram.begin(), datagram.end());
    }
  }
}

// Sends request once and waits for an answer with id; nothing is resent within the timeout. When
// verify_success_with is set, only Allocate success answers must verify, while error answers and
// other types are accepted unchecked.
NetResult<std::vector<std::uint8_t>> exchange(UdpEndpoint& endpoint, const SocketAddress& server,
                                              const TransactionId& id,
                                              std::span<const std::uint8_t> request,
                                              std::chrono::milliseconds timeout,
                                              const TurnKey* verify_success_with) {
  if (auto sent = endpoint.send_to(request, server); !sent) {
    return std::unexpected(sent.error());
  }
  return await_answer(endpoint, id, timeout, [&](std::span<const std::uint8_t> answer) {
    return verify_success_with == nullptr || tw::message_type(answer) != tw::kAllocateSuccess ||
           tw::integrity_verifies(answer, *verify_success_with);
  });
}

NetResult<SocketAddress> resolve_server(std::string_view url) {
  auto host_port = server_host_port(url);
  if (!host_port) {
    return stun_error("bad turn url");
  }
  // Asks only for IPv4 results, matching read_address_attribute, which reads only IPv4.
  auto server = resolve_host_port(*host_port, /*ipv4_only=*/true);
  if (!server) {
    return stun_error("turn resolve " + *host_port);
  }
  return *server;
}

// The challenge: realm and nonce of a 401 answer to the unauthenticated request.
NetResult<void> read_challenge(std::span<const std::uint8_t> answer, TurnAllocation& allocation) {
  // Refuses anything but an Allocate error with code 401, including a success answer to the
  // unauthenticated request.
  if (tw::message_type(answer) != tw::kAllocateError ||
      tw::error_code(answer) != tw::kUnauthorized) {
    return stun_error("expected 401");
  }
  auto realm = tw::text_attribute(answer, tw::kAttrRealm);
  if (!realm) {
    return stun_error("realm");
  }
  auto nonce = tw::text_attribute(answer, tw::kAttrNonce);
  if (!nonce) {
    return stun_error("nonce");
  }
  allocation.realm = std::move(*realm);
  allocation.nonce = std::move(*nonce);
  return {};
}

NetResult<void> read_grant(std::span<const std::uint8_t> answer, TurnAllocation& allocation) {
  if (const auto type = tw::message_type(answer); type != tw::kAllocateSuccess) {
    return stun_error(fmt::format("allocate 0x{:04x}", type));
  }
  // If the server repeats the attribute, the last one is used.
  auto value = find_attribute(answer, tw::kAttrXorRelayedAddress, AttributeMatch::Last);
  auto relayed = value ? read_address_attribute(*value, /*xored=*/true) : std::nullopt;
  if (!relayed) {
    return stun_error("no relayed addr");
  }
  allocation.relayed = *relayed;
  // Needed to refresh in time; a server that names none grants the default.
  allocation.lifetime = tw::lifetime(answer).value_or(kTurnDefaultLifetime);
  return {};
}

}  // namespace

NetResult<TurnAllocation> turn_allocate(UdpEndpoint& endpoint, std::string_view url,
                                        std::string_view user, std::string_view password,
                                        std::chrono::milliseconds timeout) {
  TurnAllocation allocation;
  auto server = resolve_server(url);
  if (!server) {
    return std::unexpected(server.error());
  }
  allocation.server = *server;
  allocation.user = std::string(user);

  std::vector<std::uint8_t> transport;
  // The REQUESTED-TRANSPORT value is 17, the protocol number for UDP, followed by three zero
  // bytes.
  append_attribute(transport, tw::kAttrRequestedTransport,
                   std::array<std::uint8_t, 4>{17, 0, 0, 0});

  // Each Allocate gets its own fresh id, so an answer to the first cannot be taken for the second.
  const TransactionId first_id = new_transaction_id();
  const auto first = encode_stun_message(tw::kAllocateRequest, first_id, transport);
  auto challenge = exchange(endpoint, allocation.server, first_id, first, timeout, nullptr);
  if (!challenge) {
    return std::unexpected(challenge.error());
  }
  if (auto read = read_challenge(*challenge, allocation); !read) {
    return std::unexpected(read.error());
  }
  // The key is built from user, realm and password and kept in allocation, where TurnRelay later
  // checks answers with it.
  allocation.key = tw::long_term_key(allocation.user, allocation.realm, password);

  const TransactionId second_id = new_transaction_id();
  const auto second =
      tw::authenticated_request(tw::kAllocateRequest, second_id, transport, allocation);
  // Passing the key makes exchange skip a success answer that fails to verify and keep waiting.
  auto grant = exchange(endpoint, allocation.server, second_id, second, timeout, &allocation.key);
  if (!grant) {
    return std::unexpected(grant.error());
  }
  if (auto read = read_grant(*grant, allocation); !read) {
    return std::unexpected(read.error());
  }
  return allocation;
}

// Sends CreatePermission and ChannelBind for peer without waiting for answers, and returns both
// ids so the caller can match the answers. allocation.peer is set only after both sends succeed.
// If the second send fails, the first request has already gone out.
NetResult<tw::PeerRequestIds> tw::send_peer_requests(TurnAllocation& allocation,
                                                     UdpEndpoint& endpoint,
                                                     const SocketAddress& peer) {
  const PeerRequestIds ids{new_transaction_id(), new_transaction_id()};
  if (auto sent =
          endpoint.send_to(create_permission(ids.permission, allocation, peer), allocation.server);
      !sent) {
    return std::unexpected(sent.error());
  }
  if (auto sent = endpoint.send_to(channel_bind(ids.channel, allocation, peer), allocation.server);
      !sent) {
    return std::unexpected(sent.error());
  }
  allocation.peer = peer;
  return ids;
}

NetResult<void> turn_set_peer(TurnAllocation& allocation, UdpEndpoint& endpoint,
                              const SocketAddress& peer) {
  if (!peer.is_ipv4()) {
    return io_error("peer not ipv4");
  }
  // The ids are dropped, because this free function does not follow the answers.
  auto sent = tw::send_peer_requests(allocation, endpoint, peer);
  if (!sent) {
    return std::unexpected(sent.error());
  }
  return {};
}

NetResult<void> turn_send(const TurnAllocation& allocation, UdpEndpoint& endpoint,
                          std::span<const std::uint8_t> payload) {
  // Wraps the payload as ChannelData on allocation.channel and sends it to the server.
  return endpoint.send_to(tw::channel_data(allocation.channel, payload), allocation.server);
}

std::optional<std::vector<std::uint8_t>> turn_unwrap(const TurnAllocation& allocation,
                                                     const SocketAddress& from,
                                                     std::span<const std::uint8_t> datagram) {
  // Refuses anything not from the server itself, and any datagram too short for a four-byte
  // ChannelData header.
  if (!(from == allocation.server) || datagram.size() < 4) {
    return std::nullopt;
  }
  // A first byte from 0x40 to 0x7F marks ChannelData, whose channel numbers run from 0x4000 to
  // 0x7FFF. Bytes 2 and 3 hold the payload length, and any trailing padding is ignored.
  if (datagram[0] >= 0x40 && datagram[0] <= 0x7F) {
    const std::size_t length = wire::read_u16(datagram, 2);
    if (datagram.size() < 4 + length) {
      return std::nullopt;
    }
    const auto payload = datagram.subspan(4, length);
    return std::vector<std::uint8_t>(payload.begin(), payload.end());
  }
  // Otherwise the datagram must be a STUN Data indication, recognised by the cookie at offset 4;
  // its last DATA attribute is the payload.
  const bool stun =
      datagram.size() >= kStunHeaderSize &&
      std::equal(kStunMagicCookie.begin(), kStunMagicCookie.end(), datagram.begin() + 4);
  if (!stun || tw::message_type(datagram) != tw::kDataIndication) {
    return std::nullopt;
  }
  auto data = find_attribute(datagram, tw::kAttrData, AttributeMatch::Last);
  if (!data) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(data->begin(), data->end());
}

std::optional<SocketAddress> pick_turn_peer(const std::vector<Candidate>& remote) {
  auto first_of = [&](std::string_view kind) {
    return std::find_if(remote.begin(), remote.end(),
                        [&](const Candidate& c) { return c.kind == kind; });
  };
  // Prefers a relay candidate, then srflx, then the first in the list; SocketAddress::parse may
  // still fail on the chosen addr.
  auto chosen = first_of("relay");
  if (chosen == remote.end()) {
    chosen = first_of("srflx");
  }
  if (chosen == remote.end()) {
    chosen = remote.begin();
  }
  if (chosen == remote.end()) {
    return std::nullopt;
  }
  return SocketAddress::parse(chosen->addr);
}

}  // namespace vx::net
