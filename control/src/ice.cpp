/*
 * Turns the control plane's ICE answer into an IceServers list, with a fixed pair of public STUN
 * servers as the fallback. parse_ice_servers demands an object holding a string array "stun" and a
 * boolean "turn_ok", and it rejects the whole answer on any malformed field. request_ice_servers
 * fetches and parses the answer, and fetch_ice_servers swaps any failure for the default.
 */
#include "vx/control/ice.hpp"

namespace vx {
namespace {

using nlohmann::json;

// A TURN field: absent or null reads as absent; any other non-string spoils the
// whole answer.
bool read_optional_text(const json& answer, const char* key, std::optional<std::string>& out) {
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

IceServers default_ice_servers() {
  IceServers servers;
  servers.stun = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
  return servers;
}

std::optional<IceServers> parse_ice_servers(const json& answer) {
  if (!answer.is_object()) {
    return std::nullopt;
  }
  auto stun = answer.find("stun");
  auto turn_ok = answer.find("turn_ok");
  if (stun == answer.end() || !stun->is_array() || turn_ok == answer.end() ||
      !turn_ok->is_boolean()) {
    return std::nullopt;
  }
  IceServers servers;
  // One non-string entry rejects the whole answer instead of being skipped; an empty array is
  // accepted and stays empty.
  for (const json& url : *stun) {
    if (!url.is_string()) {
      return std::nullopt;
    }
    servers.stun.push_back(url.get<std::string>());
  }
  servers.turn_ok = turn_ok->get<bool>();
  // Each TURN field is left unset when it is absent or null, whatever turn_ok says.
  if (!read_optional_text(answer, "turn_url", servers.turn_url) ||
      !read_optional_text(answer, "turn_user", servers.turn_user) ||
      !read_optional_text(answer, "turn_pass", servers.turn_pass)) {
    return std::nullopt;
  }
  return servers;
}

Result<IceServers> request_ice_servers(const ControlPlaneClient& client) {
  auto answer = request(client, "GET", "/api/v1/media/ice");
  if (!answer) {
    return std::unexpected(answer.error());
  }
  auto servers = parse_ice_servers(*answer);
  if (!servers) {
    return fail("unusable ice list");
  }
  return std::move(*servers);
}

IceServers fetch_ice_servers(const ControlPlaneClient& client) {
  // Any failure (transport, status or shape) yields the default, which has turn_ok false and no
  // TURN fields.
  return request_ice_servers(client).value_or(default_ice_servers());
}

}  // namespace vx
