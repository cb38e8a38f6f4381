#pragma once
// Session signalling with the control plane: the viewer's connect and poll, the
// host's heartbeat, both sides' candidate exchange, and the host panel's accept
// and forget. Every call blocks the calling thread for one request (or two, for
// nothing here) and uses the caller's own client copy; no state is kept between
// calls. Answers are read leniently: malformed elements are skipped one by one.
//
// What a side does with an answer (shared flags, media key, path) is the session
// loop's business; these calls only speak and read.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vx/control/client.hpp"
#include "vx/control/session_records.hpp"
#include "vx/core/candidate.hpp"

namespace vx {

// What the control plane granted a session; each flag false unless the answer
// says true.
struct Permissions {
  bool view_only = false;
  bool clipboard = false;
  bool files = false;

  friend bool operator==(const Permissions&, const Permissions&) = default;
};

enum class SessionSide { viewer, host };

// The viewer's connect answer.
struct SessionOpening {
  std::string session_id;
  std::string state;  // "pending" when the answer names none
  Permissions permissions;
  // The key as sent (hex text); the caller decodes it and treats a refusal as
  // "no key". Absent when the answer carries no string.
  std::optional<std::string> media_key;
};

// One read of a session. Each side reads only its peer's candidates.
struct SessionSnapshot {
  std::optional<std::string> state;
  Permissions permissions;
  std::optional<std::string> media_key;
  std::vector<Candidate> remote_candidates;  // empty when absent
};

// The first "connected" session of a heartbeat, the one the host serves.
struct ServedSession {
  std::string session_id;  // may be empty; the host then posts and reads nothing
  Permissions permissions;
  std::optional<std::string> media_key;
};

struct HeartbeatAnswer {
  // Absent when "sessions" is not an array: nothing is replaced at this beat.
  std::optional<std::vector<SessionRecord>> sessions;
  // Absent when "trust" is not an array (or "sessions" was not one).
  std::optional<std::vector<TrustRecord>> trust;
  // Absent when no element is "connected" (and when "sessions" is not an array).
  std::optional<ServedSession> served;
};

// POST /api/v1/sessions/connect with the bearer token. Errors: the request's text,
// or "no session" when the answer has no string "session_id".
Result<SessionOpening> connect_session(const ControlPlaneClient& client,
                                       std::string_view device_code, std::string_view password);

// GET /api/v1/sessions/{id}; the viewer sends its bearer token, the host its device
// token. remote_candidates holds "host_candidates" for the viewer and
// "viewer_candidates" for the host.
Result<SessionSnapshot> read_session(const ControlPlaneClient& client, std::string_view session_id,
                                     SessionSide side);

// POST /api/v1/sessions/{id}/candidates with role "viewer" or "host", in the
// order given. The answer is not read.
Result<void> publish_candidates(const ControlPlaneClient& client, std::string_view session_id,
                                SessionSide side, const std::vector<Candidate>& candidates);

// POST /api/v1/host/heartbeat with the device token and no body.
Result<HeartbeatAnswer> send_heartbeat(const ControlPlaneClient& client);

// POST /api/v1/sessions/{id}/accept with the device token only (a bearer token in
// client is not sent); control, clipboard and files are always offered. The answer is not read.
Result<void> accept_session(const ControlPlaneClient& client, std::string_view session_id,
                            bool remember);

// Reasons a side gives when it ends a session itself.
inline constexpr std::string_view kKeyExchangeFailed = "key_exchange_failed";

// POST /api/v1/sessions/{id}/end: the viewer with its bearer token, the host with
// its device token only. A non-empty reason goes in the body as "reason"; the
// host's kKeyExchangeFailed counts as a wrong connection password against the
// viewer. Ending a session that has already ended succeeds. The answer is not read.
Result<void> end_session(const ControlPlaneClient& client, std::string_view session_id,
                         SessionSide side, std::string_view reason = {});

// POST /api/v1/host/trust/revoke with the device token only. The answer is not read.
Result<void> revoke_trust(const ControlPlaneClient& client, std::string_view viewer_user_id);

// The lenient readers behind the calls above; anything that is not an array
// yields an empty list.
std::vector<Candidate> parse_candidates(const nlohmann::json& list);
std::vector<SessionRecord> parse_session_records(const nlohmann::json& list);
std::vector<TrustRecord> parse_trust_records(const nlohmann::json& list);
Permissions parse_permissions(const nlohmann::json& object);

}  // namespace vx
