/*
 * Implements the diagnostic "turn" command: it binds a media UDP socket, allocates a relay from
 * the given TURN URL with the given user and password, prints the relayed address, the lifetime
 * and a details line with the allocation time, then releases the allocation and waits for the
 * server to confirm. Usage, bind and allocation errors go to stderr and exit 1. Once an allocation
 * succeeded the exit status is 0, whether or not the release is confirmed.
 */
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "commands.hpp"
#include "vx/net/gather.hpp"
#include "vx/net/turn_relay.hpp"

namespace vx::diag {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time since start, truncated to whole microseconds.
std::chrono::microseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// Reads the socket until the server confirms the release or the wait runs out;
// a stale nonce on the way is answered as a session would answer it.
bool await_release(net::UdpEndpoint& endpoint, net::TurnRelay& relay) {
  // The wait for the release shares the allocation's exchange time-out. The 10 ms receive time-out
  // keeps each pass short, so maintain runs often and the deadline is checked between receives.
  const auto deadline = Clock::now() + net::kTurnExchangeTimeout;
  std::array<std::uint8_t, 2048> buffer{};
  (void)endpoint.set_recv_timeout(std::chrono::milliseconds(10));
  while (!relay.stats().release_confirmed && Clock::now() < deadline) {
    relay.maintain(endpoint, Clock::now());
    auto got = endpoint.recv_from(buffer);
    // Only a receive that succeeded and yielded a datagram reaches unwrap. Its result is ignored,
    // since the loop looks only at release_confirmed.
    if (got && *got) {
      (void)relay.unwrap((*got)->from, std::span<const std::uint8_t>(buffer).first((*got)->size));
    }
  }
  return relay.stats().release_confirmed;
}

}  // namespace

int run_turn(Args args) {
  // Exactly three arguments (URL, user, password); anything else prints the usage and fails.
  if (args.size() != 3) {
    fmt::print(stderr, "usage: velantrix-diag turn URL USER PASS\n");
    return 1;
  }
  auto endpoint = net::UdpEndpoint::bind_media();
  if (!endpoint) {
    fmt::print(stderr, "{}\n", endpoint.error().display());
    return 1;
  }
  const auto start = Clock::now();
  auto relay =
      net::allocate_turn_relay(*endpoint, args[0], args[1], args[2], net::kTurnExchangeTimeout);
  if (!relay) {
    fmt::print(stderr, "{}\n", relay.error().display());
    return 1;
  }
  // Measures only the allocate call, since start is taken just before it.
  const auto took = since(start);
  const auto& allocation = (*relay)->allocation();
  fmt::print("relayed {}\n", allocation.relayed.to_string());
  fmt::print("lifetime {} s\n", allocation.lifetime.count());
  fmt::print("server {}, realm \"{}\", local port {}, allocated in {}\n",
             allocation.server.to_string(), allocation.realm, endpoint->local_port().value_or(0),
             milliseconds(took));

  (*relay)->release();
  if (await_release(*endpoint, **relay)) {
    fmt::print("released\n");
  } else {
    // Still returns 0: the allocation itself worked.
    fmt::print("release sent, not confirmed within {} ms (the server frees it when it expires)\n",
               net::kTurnExchangeTimeout.count());
  }
  return 0;
}

}  // namespace vx::diag
