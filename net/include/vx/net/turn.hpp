#pragma once
// The TURN client: one allocation per session on the media socket, with long-term
// credentials, a permission and a channel towards the other peer, ChannelData
// framing and the unwrapping of what the relay hands back. The functions are
// stateless apart from the allocation they are given; they run on the session
// thread that owns the endpoint. turn_allocate blocks it for up to two exchanges.
// Keeping the allocation alive is TurnRelay's work (turn_relay.hpp).
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/core/candidate.hpp"
#include "vx/net/address.hpp"
#include "vx/net/endpoint.hpp"
#include "vx/net/error.hpp"

namespace vx::net {

inline constexpr std::uint16_t kTurnChannel = 0x4000;
// What a server grants when its answer names no lifetime.
inline constexpr std::chrono::seconds kTurnDefaultLifetime{600};

using TurnKey = std::array<std::uint8_t, 16>;

// A granted relay. The password is not kept: only the key derived from it.
struct TurnAllocation {
  std::string user;
  std::string realm;  // from the server's 401 answer; a 438 answer may replace it
  std::string nonce;  // likewise
  SocketAddress server;
  SocketAddress relayed;              // always IPv4
  std::optional<SocketAddress> peer;  // set by turn_set_peer
  TurnKey key{};
  std::uint16_t channel = kTurnChannel;
  std::chrono::seconds lifetime = kTurnDefaultLifetime;  // as the server granted it
};

// Allocate with long-term credentials: an unauthenticated request that must draw a
// 401, then the authenticated one. Each exchange waits up to timeout; the requests
// are never repeated. Errors: "bad turn url", "turn resolve HOST:PORT", "expected
// 401", "realm", "nonce", "allocate 0xTTTT", "no relayed addr", "turn timeout",
// "turn recv: ...", and Io errors of the sends.
NetResult<TurnAllocation> turn_allocate(UdpEndpoint& endpoint, std::string_view url,
                                        std::string_view user, std::string_view password,
                                        std::chrono::milliseconds timeout);

// Sends CreatePermission and ChannelBind for peer without waiting for the answers
// (they arrive later on the media socket). The peer is stored only when both
// sends went out. A peer that is not IPv4: Io "peer not ipv4".
NetResult<void> turn_set_peer(TurnAllocation& allocation, UdpEndpoint& endpoint,
                              const SocketAddress& peer);

// Sends payload to the allocation's server as ChannelData on its channel.
NetResult<void> turn_send(const TurnAllocation& allocation, UdpEndpoint& endpoint,
                          std::span<const std::uint8_t> payload);

// The peer's datagram inside a ChannelData message or Data indication that came
// from the allocation's server; nothing for anything else.
std::optional<std::vector<std::uint8_t>> turn_unwrap(const TurnAllocation& allocation,
                                                     const SocketAddress& from,
                                                     std::span<const std::uint8_t> datagram);

// The other side's first "relay" candidate, else its first "srflx", else its first
// candidate, read as a literal socket address.
std::optional<SocketAddress> pick_turn_peer(const std::vector<Candidate>& remote);

}  // namespace vx::net
