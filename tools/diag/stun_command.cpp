/*
 * Sends one STUN binding request from the media UDP socket to the server named on the command
 * line. On success it prints the mapped public address, then the resolved server, the local port
 * and how long the answer took. Each failing step (bad URL, resolution, bind or binding) prints
 * its error to stderr and exits with 1.
 */
#include <fmt/format.h>

#include <chrono>

#include "commands.hpp"
#include "vx/net/gather.hpp"
#include "vx/net/stun.hpp"

namespace vx::diag {
namespace {

using Clock = std::chrono::steady_clock;

int fail(const net::NetError& error) {
  fmt::print(stderr, "{}\n", error.display());
  return 1;
}

}  // namespace

int run_stun(Args args) {
  if (args.size() != 1) {
    fmt::print(stderr, "usage: velantrix-diag stun URL\n");
    return 1;
  }
  auto host_port = net::server_host_port(args[0]);
  if (!host_port) {
    return fail({net::NetError::Kind::Stun, "bad stun url"});
  }
  auto server = net::resolve_host_port(*host_port, /*ipv4_only=*/true);
  if (!server) {
    return fail({net::NetError::Kind::Stun, fmt::format("stun resolve {}", *host_port)});
  }
  auto endpoint = net::UdpEndpoint::bind_media();
  if (!endpoint) {
    return fail(endpoint.error());
  }
  const auto start = Clock::now();
  auto mapped = net::stun_binding(*endpoint, *server, net::kStunGatherTimeout);
  // Only the binding exchange is timed; resolution and binding the socket happen before start.
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  if (!mapped) {
    return fail(mapped.error());
  }
  fmt::print("{}\n", mapped->to_string());
  fmt::print("server {}, local port {}, answered in {}\n", server->to_string(),
             endpoint->local_port().value_or(0), milliseconds(took));
  return 0;
}

}  // namespace vx::diag
