#pragma once
// Pure decisions of the control plane, kept apart from HTTP and storage so that
// they can be checked on their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "repository.hpp"
#include "vx/server/config.hpp"

namespace vx::server {

struct Transition {
  std::string state;  // "ended" or "denied"
  std::int64_t at_ms = 0;
};

// What time has done to a pending or connected session by `now`: the earliest of
// host silence, viewer silence and (while pending) the acceptance deadline.
std::optional<Transition> due_transition(const SessionRow& s, std::int64_t now, const Timings& t);

bool host_online(const std::optional<std::int64_t>& last_seen_ms, std::int64_t now,
                 const Timings& t);

// "a.b.c.d:port" with four decimal octets 0-255 and a port 1-65535.
bool valid_ipv4_endpoint(std::string_view text);

// A candidates list as posted: at most 8 objects, each with a known `kind` and
// an IPv4 `addr`. Answers the normalised array or the reason it was refused.
std::expected<nlohmann::json, std::string> validate_candidates(const nlohmann::json& list);

// ASCII case folding only: e-mail addresses differ by case in no system we talk to.
std::string email_key(std::string_view email);

}  // namespace vx::server
