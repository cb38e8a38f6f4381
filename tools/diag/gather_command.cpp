/*
 * Runs the gather check: it parses options, chooses the ICE server list, binds the media socket,
 * gathers candidates with a TURN relay allocator, and prints the server list, each step and each
 * candidate. --stun takes priority over --server, which takes priority over the built-in default,
 * and --turn is laid over whichever list was chosen. A relay that cannot be allocated is reported
 * through the allocator's callback without failing the command, so it returns 0 once the socket is
 * bound.
 */
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "vx/control/ice.hpp"
#include "vx/net/gather.hpp"
#include "vx/net/turn_relay.hpp"

namespace vx::diag {
namespace {

using Clock = std::chrono::steady_clock;

struct GatherOptions {
  std::vector<std::string> stun;                   // --stun URL, in the order given
  std::optional<std::string> server;               // --server BASE: a control plane to ask
  std::optional<std::array<std::string, 3>> turn;  // --turn URL USER PASS
};

constexpr const char* kUsage =
    "usage: velantrix-diag gather [--server BASE] [--stun URL]... [--turn URL USER PASS]\n";

struct IceSource {
  IceServers servers;
  std::string described;
};

// A flag without enough values after it falls through to the error branch; a repeated --server or
// --turn keeps the last one given.
std::optional<GatherOptions> parse_options(Args args) {
  GatherOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--stun" && i + 1 < args.size()) {
      options.stun.emplace_back(args[++i]);
    } else if (args[i] == "--server" && i + 1 < args.size()) {
      options.server = std::string(args[++i]);
    } else if (args[i] == "--turn" && i + 3 < args.size()) {
      options.turn = {std::string(args[i + 1]), std::string(args[i + 2]), std::string(args[i + 3])};
      i += 3;
    } else {
      fmt::print(stderr, "unexpected argument: {}\n{}", args[i], kUsage);
      return std::nullopt;
    }
  }
  return options;
}

// Replaces any TURN entry the chosen source supplied and marks it usable, noting this in the
// description.
IceSource with_turn(IceSource source, const GatherOptions& options) {
  if (options.turn) {
    source.servers.turn_ok = true;
    source.servers.turn_url = (*options.turn)[0];
    source.servers.turn_user = (*options.turn)[1];
    source.servers.turn_pass = (*options.turn)[2];
    source.described += ", turn from the command line";
  }
  return source;
}

// The one place that decides where the server list comes from.
IceSource ice_servers_for(const GatherOptions& options) {
  // An explicit STUN list replaces the whole server list, so it has no TURN unless --turn adds
  // one.
  if (!options.stun.empty()) {
    IceServers servers;
    servers.stun = options.stun;
    return {servers, "from the command line"};
  }
  if (options.server) {
    // As a session does it: a control plane that cannot say yields the default.
    const ControlPlaneClient client{*options.server, "", ""};
    auto servers = request_ice_servers(client);
    // The error message goes into the description, so the printout shows why the default was used.
    if (!servers) {
      return {default_ice_servers(),
              fmt::format("built-in default; {}: {}", *options.server, servers.error().message)};
    }
    return {std::move(*servers), fmt::format("from {}", *options.server)};
  }
  return {default_ice_servers(), "built-in default"};
}

void print_servers(const IceSource& source) {
  fmt::print("ice servers ({}):\n", source.described);
  for (const auto& url : source.servers.stun) {
    fmt::print("  stun   {}\n", url);
  }
  if (source.servers.turn_url) {
    fmt::print("  turn   {} ({})\n", *source.servers.turn_url,
               source.servers.turn_usable() ? "allowed" : "not allowed");
  } else {
    fmt::print("  turn   none\n");
  }
}

void print_result(const net::GatherResult& result) {
  fmt::print("steps:\n");
  for (const auto& step : result.steps) {
    // Fixed widths keep the durations, step names and outcomes in aligned columns.
    fmt::print("  {:>9}  {:<40} {}\n", milliseconds(step.took), step.what, step.outcome);
  }
  fmt::print("candidates, in publishing order:\n");
  for (const auto& candidate : result.candidates) {
    fmt::print("  {:<6} {}\n", candidate.kind, candidate.addr);
  }
}

std::chrono::microseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

}  // namespace

int run_gather(Args args) {
  auto options = parse_options(args);
  if (!options) {
    return 1;
  }
  const auto source = with_turn(ice_servers_for(*options), *options);
  print_servers(source);

  // The bind time printed below covers only binding the socket; gathering is timed on its own from
  // gather_start.
  const auto start = Clock::now();
  auto endpoint = net::UdpEndpoint::bind_media();
  if (!endpoint) {
    fmt::print(stderr, "{}\n", endpoint.error().display());
    return 1;
  }
  const auto sizes = endpoint->buffer_sizes();
  fmt::print("media socket 0.0.0.0:{} bound in {}\n", endpoint->local_port().value_or(0),
             milliseconds(since(start)));
  // The system may grant buffer sizes other than those asked for, so both are shown.
  fmt::print("  buffers granted: receive {} bytes, send {} bytes (asked {} each)\n", sizes.receive,
             sizes.send, net::kMediaSocketBuffer);

  const auto gather_start = Clock::now();
  std::optional<net::NetError> relay_error;
  const auto allocator =
      net::turn_relay_allocator([&](const net::NetError& error) { relay_error = error; });
  const auto result = net::gather_candidates(*endpoint, source.servers, allocator);
  print_result(result);
  if (relay_error) {
    fmt::print("relay not allocated: {}\n", relay_error->display());
  }
  fmt::print("gathering took {}\n", milliseconds(since(gather_start)));
  // Success once the socket is bound, whatever candidates were found.
  return 0;
}

}  // namespace vx::diag
