#pragma once
// What a session's path logic needs of its TURN relay. The TURN client implements
// it over its allocation; tests put fakes in its place. Owned by the session loop
// and used on that loop's thread only; it must not outlive the endpoint it was
// allocated from.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vx/net/address.hpp"
#include "vx/net/endpoint.hpp"
#include "vx/net/error.hpp"

namespace vx::net {

class RelayLink {
 public:
  virtual ~RelayLink() = default;

  // The relay server's address: datagrams from it are relay traffic, not direct.
  virtual const SocketAddress& server() const = 0;
  // The peer that sends go to, once set_peer succeeded.
  virtual std::optional<SocketAddress> peer() const = 0;

  // Opens the relay towards the peer (permission and channel). The peer stays
  // unset when this fails; the caller tries again later.
  virtual NetResult<void> set_peer(UdpEndpoint& endpoint, const SocketAddress& peer) = 0;
  // Sends one datagram to the bound peer through the relay.
  virtual NetResult<void> send(UdpEndpoint& endpoint, std::span<const std::uint8_t> datagram) = 0;
  // For a datagram received from server(): the peer's datagram inside it, or
  // nothing (the relay's own answers, which it consumes here, or garbage).
  virtual std::optional<std::vector<std::uint8_t>> unwrap(
      const SocketAddress& from, std::span<const std::uint8_t> datagram) = 0;
  // Keeps the allocation, permission and channel alive; called on every pass of
  // the session loop and cheap when nothing is due. Never blocks.
  virtual void maintain(UdpEndpoint& endpoint, std::chrono::steady_clock::time_point now) = 0;
};

}  // namespace vx::net
