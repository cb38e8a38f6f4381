/*
 * Supplies a default ICE list of two public Google STUN servers and renders a microsecond duration
 * as milliseconds, so 1234 µs prints as "1.2 ms".
 */
#include <fmt/format.h>

#include <chrono>

#include "commands.hpp"

namespace vx::diag {

IceServers default_ice_servers() {
  IceServers servers;
  servers.stun = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
  return servers;
}

std::string milliseconds(std::chrono::microseconds took) {
  return fmt::format("{:.1f} ms", static_cast<double>(took.count()) / 1000.0);
}

}  // namespace vx::diag
