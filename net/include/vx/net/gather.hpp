#pragma once
// Candidate gathering: the addresses under which a session's media socket can be
// reached, in the order they are published. Runs once per session on the session's
// thread and blocks it for the STUN (and later TURN) exchanges.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vx/core/candidate.hpp"
#include "vx/net/endpoint.hpp"
#include "vx/net/relay.hpp"

namespace vx::net {

inline constexpr std::chrono::milliseconds kStunGatherTimeout{400};
inline constexpr std::chrono::milliseconds kTurnExchangeTimeout{900};

// What a relay allocator hands back on success: the relay the session keeps and
// its relayed address, written like every candidate address.
struct RelayGrant {
  std::unique_ptr<RelayLink> relay;
  std::string relayed_addr;
};

// Allocates on the servers' TURN server from the endpoint, with the given time-out
// for each request/response exchange; nullopt on any failure (the error is the
// allocator's to drop). Gathering calls it only when the server list allows TURN
// and names its URL, user and password. The TURN client provides one and the
// session loop passes it in; without one, gathering yields no relay.
using RelayAllocator = std::function<std::optional<RelayGrant>(
    UdpEndpoint& endpoint, const IceServers& servers, std::chrono::milliseconds timeout)>;

// One step of gathering as it went, for diagnostics; the product drops these.
struct GatherStep {
  std::string what;  // "local address", "stun stun:host:3478", "relay"
  std::chrono::microseconds took{0};
  std::string outcome;  // the candidate address, "duplicate ...", or why nothing came of it
};

struct GatherResult {
  std::vector<Candidate> candidates;
  // The session loop's relay; empty when none was allocated.
  std::unique_ptr<RelayLink> relay;
  std::vector<GatherStep> steps;
};

// Never fails: a step that fails only leaves its candidate out. Sets the endpoint's
// receive time-out during STUN and leaves the last value set; the caller sets its own.
GatherResult gather_candidates(UdpEndpoint& endpoint, const IceServers& servers,
                               const RelayAllocator& allocate_relay = {});

// The address of the interface that routes towards the internet, found without
// sending anything; nullopt when there is none or it is loopback or unspecified.
std::optional<std::array<std::uint8_t, 4>> discover_local_ipv4();

// Whether an interface address can serve as a "host" candidate besides loopback.
bool usable_local_ipv4(const SocketAddress& address);

}  // namespace vx::net
