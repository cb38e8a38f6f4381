#pragma once
// The STUN and TURN servers a session loop gathers with, as the control plane
// names them. Fetched once per loop and never stored.
#include <nlohmann/json.hpp>

#include <optional>

#include "vx/control/client.hpp"
#include "vx/core/candidate.hpp"

namespace vx {

// Two public STUN servers on port 19302 and no TURN: what a side uses when the
// control plane cannot say.
IceServers default_ice_servers();

// GET /api/v1/media/ice (the bearer token goes with it when the client holds one).
// Never fails: any request or decoding failure yields default_ice_servers().
IceServers fetch_ice_servers(const ControlPlaneClient& client);

// The same request, saying why it gave no list: the request's error text, or
// "unusable ice list" for an answer that does not decode. For diagnostics.
Result<IceServers> request_ice_servers(const ControlPlaneClient& client);

// The answer as a record, or nullopt when "stun" (an array of strings) or
// "turn_ok" (a boolean) is missing, or any field has the wrong JSON type. The
// TURN fields may be missing or null.
std::optional<IceServers> parse_ice_servers(const nlohmann::json& answer);

}  // namespace vx
