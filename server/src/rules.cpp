/*
 * Pure decisions from stored millisecond timestamps and posted values: session expiry, host
 * liveness, IPv4 candidate validation and the e-mail lookup key. Nothing here reads storage or the
 * clock; callers pass `now` and the Timings.
 */
#include "rules.hpp"

#include <charconv>

namespace vx::server {

bool host_online(const std::optional<std::int64_t>& last_seen_ms, std::int64_t now,
                 const Timings& t) {
  // A missing heartbeat is never online. Example: silence 30000, write slack 5000, last seen 1000:
  // online through now 36000, offline from 36001.
  return last_seen_ms && now - *last_seen_ms <= t.host_silence_ms + t.heartbeat_write_ms;
}

std::optional<Transition> due_transition(const SessionRow& s, std::int64_t now, const Timings& t) {
  const bool pending = s.state == "pending";
  if (!pending && s.state != "connected") return std::nullopt;
  // Only a deadline already passed is kept, and the earliest wins. On a tie the strict < keeps the
  // earlier candidate, so host silence beats viewer silence and both beat denial.
  std::optional<Transition> due;
  auto consider = [&](std::int64_t deadline, const char* state) {
    if (now > deadline && (!due || deadline < due->at_ms)) due = Transition{state, deadline};
  };
  // With no host heartbeat on record the deadline is created_ms, so the session ends as soon as
  // `now` passes its creation. Example: host_seen 1000, silence 30000, slack 5000 gives 36000; at
  // now 40000 the session ends with at_ms 36000, not 40000.
  const std::int64_t host_deadline =
      s.host_seen_ms ? *s.host_seen_ms + t.host_silence_ms + t.heartbeat_write_ms : s.created_ms;
  consider(host_deadline, "ended");
  consider(s.viewer_seen_ms + t.viewer_silence_ms + t.heartbeat_write_ms, "ended");
  if (pending) consider(s.created_ms + t.pending_ms, "denied");
  return due;
}

bool valid_ipv4_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view part, int max) -> bool {
    if (part.empty() || part.size() > 5) return false;
    int v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    return ec == std::errc{} && end == part.data() + part.size() && v >= 0 && v <= max;
  };
  std::string_view port = text.substr(colon + 1);
  if (!number(port, 65535) || port == "0" || port.front() == '0') return false;
  std::string_view addr = text.substr(0, colon);
  for (int i = 0; i < 4; ++i) {
    const auto dot = addr.find('.');
    const std::string_view octet = i < 3 ? addr.substr(0, dot) : addr;
    // The first three octets need a dot after them and the fourth must have none. "1.2.3" fails at
    // i=2 and "1.2.3.4.5" fails at i=3.
    if ((i < 3) == (dot == std::string_view::npos)) return false;
    if (!number(octet, 255) || octet.size() > 3 || (octet.size() > 1 && octet.front() == '0')) {
      return false;
    }
    if (i < 3) addr.remove_prefix(dot + 1);
  }
  return true;
}

std::expected<nlohmann::json, std::string> validate_candidates(const nlohmann::json& list) {
  if (!list.is_array()) return std::unexpected("candidates must be an array");
  if (list.size() > 8) return std::unexpected("at most 8 candidates");
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : list) {
    if (!c.is_object()) return std::unexpected("a candidate must be an object");
    const auto kind = c.find("kind");
    const auto addr = c.find("addr");
    if (kind == c.end() || !kind->is_string() || addr == c.end() || !addr->is_string()) {
      return std::unexpected("a candidate needs kind and addr strings");
    }
    const auto& k = kind->get_ref<const std::string&>();
    if (k != "host" && k != "srflx" && k != "relay") {
      return std::unexpected("candidate kind must be host, srflx or relay");
    }
    const auto& a = addr->get_ref<const std::string&>();
    if (!valid_ipv4_endpoint(a)) return std::unexpected("candidate addr must be IPv4 address:port");
    // Each candidate is rebuilt from kind and addr alone, so extra fields are dropped. The first
    // bad entry refuses the whole list.
    out.push_back({{"kind", k}, {"addr", a}});
  }
  return out;
}

std::string email_key(std::string_view email) {
  std::string key(email);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace vx::server
