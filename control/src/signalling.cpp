/*
 * Session signalling with the control plane for both sides of a connection. A viewer opens a
 * session by device code and password, both sides read the session and publish their network
 * candidates, and the host sends heartbeats, accepts and ends sessions and revokes trust. The side
 * decides the credentials: host requests send the device token and viewer requests omit it, while
 * host actions that speak for the device go through device_only, which drops the bearer token. The
 * answer parsers skip malformed list entries and fill missing flags with defaults instead of
 * failing.
 */
#include "vx/control/signalling.hpp"

#include <fmt/format.h>

#include "vx/control/json_fields.hpp"

namespace vx {
namespace {

using nlohmann::json;

// Only the host side sends the device token; a viewer's request carries just whatever bearer token
// its client holds.
DeviceToken credentials_of(SessionSide side) {
  return side == SessionSide::host ? DeviceToken::send : DeviceToken::omit;
}

const char* role_of(SessionSide side) { return side == SessionSide::host ? "host" : "viewer"; }

// The id comes from the control plane and goes into a URL: "/", "?", "#" or a
// "." / ".." segment would turn it into a request for another endpoint (carrying
// the device token there). Ordinary ids (UUIDs) pass unchanged; anything else is
// percent-encoded, dots included, so the id stays one opaque segment.
std::string path_segment(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      // Every other byte, including each byte of a non-ASCII character, becomes "%" plus two
      // upper-case hex digits, so "a/b" becomes "a%2Fb" and ".." becomes "%2E%2E".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The tail is appended unencoded after the encoded id, so only fixed suffixes such as "/accept"
// belong there.
std::string session_path(std::string_view session_id, std::string_view tail = {}) {
  return fmt::format("/api/v1/sessions/{}{}", path_segment(session_id), tail);
}

// Null unless the object holds an array under the key; a value of any other type counts as absent.
const json* array_field(const json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

// The host panel acts for the device, not for the account logged in on this PC:
// its requests carry the device token and never the bearer token.
ControlPlaneClient device_only(const ControlPlaneClient& client) {
  // The base, device token and cancel switch are kept, and the bearer token is emptied, so
  // build_headers leaves out the Authorization header.
  return {client.base, std::string(), client.device_token, client.cancel};
}

// The first entry in state "connected" is served, and any later connected entries are ignored; a
// missing session_id gives an empty id rather than skipping the entry.
std::optional<ServedSession> first_connected(const json& sessions) {
  for (const json& element : sessions) {
    if (json_string(element, "state") == "connected") {
      return ServedSession{json_string_or_empty(element, "session_id"), parse_permissions(element),
                           json_string(element, "media_key")};
    }
  }
  return std::nullopt;
}

}  // namespace

// Each flag that is missing or not a boolean reads as false.
Permissions parse_permissions(const json& object) {
  return {json_bool(object, "view_only").value_or(false),
          json_bool(object, "clipboard").value_or(false),
          json_bool(object, "files").value_or(false)};
}

std::vector<Candidate> parse_candidates(const json& list) {
  std::vector<Candidate> out;
  if (!list.is_array()) {
    return out;
  }
  for (const json& element : list) {
    auto kind = json_string(element, "kind");
    auto addr = json_string(element, "addr");
    // An entry that lacks either string is dropped, not treated as an error.
    if (kind && addr) {
      out.push_back({std::move(*kind), std::move(*addr)});
    }
  }
  return out;
}

std::vector<SessionRecord> parse_session_records(const json& list) {
  std::vector<SessionRecord> out;
  if (!list.is_array()) {
    return out;
  }
  for (const json& element : list) {
    auto id = json_string(element, "session_id");
    auto state = json_string(element, "state");
    // Entries without a string id and state are skipped; the flags, trust and viewer id then
    // default to false or empty.
    if (!id || !state) {
      continue;
    }
    const Permissions p = parse_permissions(element);
    out.push_back({std::move(*id), std::move(*state), p.view_only, p.clipboard, p.files,
                   json_bool(element, "trusted").value_or(false),
                   json_string_or_empty(element, "viewer_user_id")});
  }
  return out;
}

std::vector<TrustRecord> parse_trust_records(const json& list) {
  std::vector<TrustRecord> out;
  if (!list.is_array()) {
    return out;
  }
  for (const json& element : list) {
    auto viewer = json_string(element, "viewer_user_id");
    if (!viewer) {
      continue;
    }
    // Unlike the session flags, a missing trust permission defaults to true.
    out.push_back({std::move(*viewer), json_string_or_empty(element, "viewer_email"),
                   json_bool(element, "allow_control").value_or(true),
                   json_bool(element, "allow_clipboard").value_or(true),
                   json_bool(element, "allow_files").value_or(true)});
  }
  return out;
}

Result<SessionOpening> connect_session(const ControlPlaneClient& client,
                                       std::string_view device_code, std::string_view password) {
  const json body{{"device_code", std::string(device_code)}, {"password", std::string(password)}};
  auto answer = request(client, "POST", "/api/v1/sessions/connect", body);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  auto id = json_string(*answer, "session_id");
  if (!id) {
    return fail("no session");
  }
  // A missing state reads as "pending"; only a missing session id fails the call.
  return SessionOpening{std::move(*id), json_string(*answer, "state").value_or("pending"),
                        parse_permissions(*answer), json_string(*answer, "media_key")};
}

Result<SessionSnapshot> read_session(const ControlPlaneClient& client, std::string_view session_id,
                                     SessionSide side) {
  auto answer =
      request(client, "GET", session_path(session_id), std::nullopt, credentials_of(side));
  if (!answer) {
    return std::unexpected(answer.error());
  }
  // Each side reads the other side's candidates, and a missing or non-array list gives no
  // candidates rather than a failure.
  const char* remote = side == SessionSide::host ? "viewer_candidates" : "host_candidates";
  const json* list = array_field(*answer, remote);
  return SessionSnapshot{json_string(*answer, "state"), parse_permissions(*answer),
                         json_string(*answer, "media_key"),
                         list != nullptr ? parse_candidates(*list) : std::vector<Candidate>{}};
}

Result<void> publish_candidates(const ControlPlaneClient& client, std::string_view session_id,
                                SessionSide side, const std::vector<Candidate>& candidates) {
  json list = json::array();
  for (const Candidate& c : candidates) {
    list.push_back({{"kind", c.kind}, {"addr", c.addr}});
  }
  // The role tells the server whose list the candidates join; the answer's content is ignored and
  // only success matters.
  const json body{{"role", role_of(side)}, {"candidates", std::move(list)}};
  auto answer =
      request(client, "POST", session_path(session_id, "/candidates"), body, credentials_of(side));
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return {};
}

Result<HeartbeatAnswer> send_heartbeat(const ControlPlaneClient& client) {
  auto answer = request(client, "POST", "/api/v1/host/heartbeat", std::nullopt, DeviceToken::send);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  HeartbeatAnswer beat;
  const json* sessions = array_field(*answer, "sessions");
  // Without a sessions array the heartbeat counts as empty, and trust and served stay unset even
  // if a trust array is present.
  if (sessions == nullptr) {
    return beat;
  }
  beat.sessions = parse_session_records(*sessions);
  if (const json* trust = array_field(*answer, "trust")) {
    beat.trust = parse_trust_records(*trust);
  }
  // served is picked from the raw array, not from the parsed records, so it can carry an entry
  // that parse_session_records skipped.
  beat.served = first_connected(*sessions);
  return beat;
}

Result<void> accept_session(const ControlPlaneClient& client, std::string_view session_id,
                            bool remember) {
  // The host always grants all three permissions; only remember varies between calls.
  const json body{{"remember", remember},
                  {"allow_control", true},
                  {"allow_clipboard", true},
                  {"allow_files", true}};
  auto answer = request(device_only(client), "POST", session_path(session_id, "/accept"), body,
                        DeviceToken::send);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return {};
}

Result<void> end_session(const ControlPlaneClient& client, std::string_view session_id,
                         SessionSide side, std::string_view reason) {
  json body = json::object();
  if (!reason.empty()) {
    body["reason"] = std::string(reason);
  }
  // Ending from the host side speaks for the device, so the bearer token is dropped, while a
  // viewer ends with its full client; an empty reason sends an empty object.
  const ControlPlaneClient& caller = side == SessionSide::host ? device_only(client) : client;
  auto answer =
      request(caller, "POST", session_path(session_id, "/end"), body, credentials_of(side));
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return {};
}

Result<void> revoke_trust(const ControlPlaneClient& client, std::string_view viewer_user_id) {
  const json body{{"viewer_user_id", std::string(viewer_user_id)}};
  // Revoking is a device action, so only the device token goes with it.
  auto answer =
      request(device_only(client), "POST", "/api/v1/host/trust/revoke", body, DeviceToken::send);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return {};
}

}  // namespace vx
