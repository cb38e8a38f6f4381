/*
 * Collects the addresses a peer can be reached at and logs how each step went. gather_candidates
 * always lists loopback first, then the routed local address, then the first address a STUN server
 * reports, then a relay address when TURN is usable and an allocator is given. Each step is timed
 * by a StepTimer and appended to GatherResult.steps with its outcome. An address already listed is
 * logged but not added again.
 */
#include "vx/net/gather.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vx/net/stun.hpp"

namespace vx::net {
namespace {

using Clock = std::chrono::steady_clock;

// The route towards this address decides which interface is "the" local one; a
// UDP connect only consults the routing table and sends nothing.
const SocketAddress kRouteProbeTarget = SocketAddress::ipv4({1, 1, 1, 1}, 80);

// Starts timing at construction; done moves what_ out, so it is meant to be called once per timer,
// and a timer dropped without done leaves no step.
class StepTimer {
 public:
  explicit StepTimer(GatherResult& result, std::string what)
      : result_(result), what_(std::move(what)), start_(Clock::now()) {}

  void done(std::string outcome) {
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
    result_.steps.push_back({std::move(what_), took, std::move(outcome)});
  }

 private:
  GatherResult& result_;
  std::string what_;
  Clock::time_point start_;
};

// Adds the candidate unless its address text is already listed; returns what the
// step log should say.
std::string add_unique(GatherResult& result, const char* kind, std::string addr) {
  // Compares the full address text, so when there is no NAT the STUN answer equals the host
  // candidate and is only logged as already listed.
  auto same = [&](const Candidate& c) { return c.addr == addr; };
  auto it = std::find_if(result.candidates.begin(), result.candidates.end(), same);
  if (it != result.candidates.end()) {
    return fmt::format("{} (already listed as {})", addr, it->kind);
  }
  result.candidates.push_back({kind, addr});
  return addr;
}

void add_local_host(GatherResult& result, std::uint16_t port) {
  StepTimer step(result, "local address");
  auto local = discover_local_ipv4();
  if (!local) {
    step.done("none");
    return;
  }
  step.done(add_unique(result, "host", SocketAddress::ipv4(*local, port).to_string()));
}

// Tries the servers in order; the first answer ends the search, duplicate or not.
void add_server_reflexive(GatherResult& result, UdpEndpoint& endpoint,
                          const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    StepTimer step(result, fmt::format("stun {}", url));
    auto host_port = server_host_port(url);
    if (!host_port) {
      step.done("no server in this url");
      continue;
    }
    auto server = resolve_host_port(*host_port, /*ipv4_only=*/true);
    if (!server) {
      step.done(fmt::format("cannot resolve {}", *host_port));
      continue;
    }
    auto mapped = stun_binding(endpoint, *server, kStunGatherTimeout);
    if (!mapped) {
      step.done(mapped.error().display());
      continue;
    }
    step.done(add_unique(result, "srflx", mapped->to_string()));
    return;
  }
}

void add_relay(GatherResult& result, UdpEndpoint& endpoint, const IceServers& servers,
               const RelayAllocator& allocate_relay) {
  // Called only after servers.turn_usable() returns true; turn_url is dereferenced on that basis.
  StepTimer step(result, fmt::format("relay {}", *servers.turn_url));
  auto grant = allocate_relay(endpoint, servers, kTurnExchangeTimeout);
  if (!grant) {
    step.done("no allocation");
    return;
  }
  // The relay moves into the result, which owns it from here on.
  result.relay = std::move(grant->relay);
  step.done(add_unique(result, "relay", std::move(grant->relayed_addr)));
}

}  // namespace

bool usable_local_ipv4(const SocketAddress& address) {
  if (!address.is_ipv4()) {
    return false;
  }
  const auto octets = address.ipv4_octets();
  const bool unspecified = octets == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  return !unspecified && octets[0] != 127;
}

std::optional<std::array<std::uint8_t, 4>> discover_local_ipv4() {
  auto probe = UdpEndpoint::bind(SocketAddress::ipv4({0, 0, 0, 0}, 0));
  if (!probe) {
    return std::nullopt;
  }
  // Connecting binds the probe to whichever interface routes towards the target, so local_address
  // then reports that interface's address.
  if (!probe->connect(kRouteProbeTarget)) {
    return std::nullopt;
  }
  auto local = probe->local_address();
  if (!local || !usable_local_ipv4(*local)) {
    return std::nullopt;
  }
  return local->ipv4_octets();
}

GatherResult gather_candidates(UdpEndpoint& endpoint, const IceServers& servers,
                               const RelayAllocator& allocate_relay) {
  GatherResult result;
  // Port 0 when the endpoint cannot report its local port.
  const std::uint16_t port = endpoint.local_port().value_or(0);
  result.candidates.push_back({"host", fmt::format("127.0.0.1:{}", port)});
  add_local_host(result, port);
  add_server_reflexive(result, endpoint, servers.stun);
  // Without an allocator (no TURN client linked in) there is simply no relay.
  if (servers.turn_usable() && allocate_relay) {
    add_relay(result, endpoint, servers, allocate_relay);
  }
  return result;
}

}  // namespace vx::net
