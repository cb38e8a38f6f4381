// Feeds arbitrary datagrams from the relay server to everything that reads them:
// the unwrapping of peer data, the relay's own answer handling, and the readers of
// challenge and grant fields.
#include <cstddef>
#include <cstdint>
#include <span>

#include "turn_wire.hpp"
#include "vx/net/turn.hpp"
#include "vx/net/turn_relay.hpp"

namespace {

namespace tw = vx::net::turn_wire;

vx::net::TurnAllocation fuzz_allocation() {
  vx::net::TurnAllocation allocation;
  allocation.user = "u";
  allocation.realm = "r";
  allocation.nonce = "n";
  allocation.server = vx::net::SocketAddress::ipv4({127, 0, 0, 1}, 3478);
  allocation.key = tw::long_term_key("u", "r", "p");
  return allocation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  static const vx::net::TurnAllocation allocation = fuzz_allocation();
  if (auto payload = vx::net::turn_unwrap(allocation, allocation.server, datagram)) {
    if (payload->size() > size) {
      __builtin_trap();
    }
  }
  vx::net::TurnRelay relay(allocation, std::nullopt, vx::net::TurnRelay::Clock::now());
  (void)relay.unwrap(allocation.server, datagram);

  (void)tw::error_code(datagram);
  (void)tw::text_attribute(datagram, tw::kAttrRealm);
  (void)tw::text_attribute(datagram, tw::kAttrNonce);
  (void)tw::lifetime(datagram);
  (void)tw::integrity_verifies(datagram, allocation.key);
  return 0;
}
