// Session signalling: connect, poll, candidates, heartbeat, accept, end, trust.
#include <fmt/format.h>

#include <array>
#include <limits>

#include "rules.hpp"
#include "service.hpp"
#include "vx/core/device_code.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"
#include "vx/core/uuid.hpp"

namespace vx::server {

using nlohmann::json;

namespace {

std::string new_media_key() {
  // 32 random bytes give 64 hex characters. A fresh key is made for each session that becomes
  // connected.
  std::array<std::uint8_t, 32> key{};
  random_bytes(key);
  return to_hex(key);
}

json candidates_of(const std::string& stored) {
  // Parsing with exceptions off turns stored text that is malformed or not an array into an empty
  // list rather than an error.
  json list = json::parse(stored, nullptr, false);
  return list.is_array() ? list : json::array();
}

// Polls and connect replies use this full form with both candidate lists. heartbeat sends only
// session_json.
json full_session_json(const SessionRow& s) {
  json j = session_json(s);
  j["host_candidates"] = candidates_of(s.host_candidates);
  j["viewer_candidates"] = candidates_of(s.viewer_candidates);
  return j;
}

// Laid out as connect and accept build Permissions: the first field is the inverse of
// allow_control, then clipboard, then files. So this grants all three.
const Permissions kFullAccess{false, true, true};

// The reason a host gives when the peers' own key exchange failed: as good as a
// wrong connection password.
constexpr std::string_view kKeyExchangeFailedReason = "key_exchange_failed";

// The wrong-password scopes of a connect: the viewer, where it connects from, and
// the host's code when the typed text is one.
std::vector<std::string> connect_limit_keys(const std::string& viewer_id,
                                            std::string_view viewer_addr,
                                            const std::optional<std::string>& host_code) {
  // Example: viewer "v" connecting from address "a" with text whose digits are "123456789" yields
  // "user:v", "addr:a" and "code:123456789". Without an address or readable digits, those keys are
  // dropped.
  std::vector<std::string> keys{"user:" + viewer_id};
  if (!viewer_addr.empty()) keys.push_back(fmt::format("addr:{}", viewer_addr));
  if (host_code) keys.push_back("code:" + *host_code);
  return keys;
}

// Any other state counts as finished, which stops end_session's retry loop.
bool open_state(const std::string& state) { return state == "pending" || state == "connected"; }

}  // namespace

ApiReply Service::connect(const ApiRequest& req) {
  auto lease = db_->acquire();
  Repository repo(*lease);
  auto viewer = require_user(repo, req);
  if (!viewer) return viewer.error();
  auto obj = parse_object(req.body, false);
  if (!obj) return obj.error();
  auto code_text = opt_string(*obj, "device_code");
  if (!code_text) return code_text.error();
  auto password = opt_string(*obj, "password");
  if (!password) return password.error();
  // A present but empty password passes here. It asks for stored trust or the host's approval
  // below.
  if (!*code_text || !*password) return error_reply(400, "device_code and password are required");

  const auto now = clock_();
  const auto digits = device_code_digits(**code_text);
  const auto limit_keys = connect_limit_keys(viewer->id, req.remote_addr, digits);
  auto locked = locked_out(repo, limit_keys, now);
  if (!locked) return locked.error();
  // The lockout check runs before the host lookup, so a locked caller learns nothing about whether
  // the code exists.
  if (*locked) return too_many_failures();

  std::optional<DeviceRow> host;
  if (digits) {
    auto found = repo.device_by_code(*digits);
    if (!found) return storage_failure(found.error());
    host = std::move(*found);
  }
  // Text with no readable digits, an unknown code and an offline host all get this same 404.
  if (!host || !host_online(host->last_seen_ms, now, config_.timings)) {
    return error_reply(404, "host not found or offline");
  }

  auto trust = repo.trust(host->id, viewer->id);
  if (!trust) return storage_failure(trust.error());
  SessionRow s;
  s.id = Uuid::random_v4().to_string();
  s.host_id = host->id;
  s.viewer_id = viewer->id;
  s.viewer_email = viewer->email;
  s.created_ms = now;
  s.viewer_seen_ms = now;
  s.host_seen_ms = host->last_seen_ms;
  s.trusted = trust->has_value();
  // With an empty password, a trust row connects at once with its stored permissions. Without one,
  // the session waits as pending for the host's accept.
  if ((*password)->empty()) {
    if (*trust) {
      s.state = "connected";
      s.perms =
          Permissions{!(*trust)->allow_control, (*trust)->allow_clipboard, (*trust)->allow_files};
    } else {
      s.state = "pending";
    }
  } else if (same_digest(connect_password_digest(key_, host->id, **password),
                         host->password_digest)) {
    s.state = "connected";
    s.perms = kFullAccess;
  } else {
    // Only a wrong non-empty password counts against the scopes; an empty one never does.
    if (auto r = count_failure(repo, limit_keys, now); !r) return r.error();
    return error_reply(403, "wrong connection password");
  }

  // Pending sessions get their media key later, in accept. Settling first ends expired connected
  // sessions, so they do not make the insert below refuse.
  if (s.state == "connected") {
    s.media_key = new_media_key();
    // A connected session whose time is up must not block this one.
    auto open = repo.active_sessions_of_host(host->id);
    if (!open) return storage_failure(open.error());
    if (auto settled = settle(repo, std::move(*open), now); !settled) return settled.error();
  }
  auto inserted = repo.insert_session(s, std::string(req.remote_addr));
  if (!inserted) return storage_failure(inserted.error());
  // A false insert means the host still holds a connected session.
  if (!*inserted) return error_reply(409, "host already has a connected session");
  return ApiReply{200, full_session_json(s), {}};
}

Service::Outcome<Service::SessionParty> Service::session_party(Repository& repo,
                                                               const ApiRequest& req,
                                                               const std::string& id) {
  std::optional<std::string> user_digest;
  // Digests are made only for tokens of the issued form. Anything else goes to the lookup as
  // absent and cannot match a caller.
  if (const auto token = bearer_token(req.authorization); token && plausible_token(*token)) {
    user_digest = token_digest(*token);
  }
  std::optional<std::string> device_digest;
  if (plausible_token(req.device_token)) device_digest = token_digest(req.device_token);
  auto found = repo.session_with_callers(id, user_digest, device_digest, clock_());
  if (!found) return std::unexpected(storage_failure(found.error()));
  if (!*found) return std::unexpected(error_reply(404, "session not found"));
  auto& callers = **found;
  SessionParty party{std::move(callers.session)};
  // Both flags can be true when one caller holds both the viewer's account token and the host's
  // device token.
  party.is_host = callers.device_id == party.session.host_id;
  party.is_viewer = callers.user_id == party.session.viewer_id;
  if (!party.is_host && !party.is_viewer) {
    return std::unexpected(error_reply(404, "session not found"));
  }
  return party;
}

ApiReply Service::get_session(const ApiRequest& req, const std::string& id) {
  auto lease = db_->acquire();
  Repository repo(*lease);
  auto party = session_party(repo, req, id);
  if (!party) return party.error();
  const bool is_host = party->is_host;
  const bool is_viewer = party->is_viewer;

  const auto now = clock_();
  std::vector<SessionRow> one;
  one.push_back(std::move(party->session));
  // Settling the single row first means the reply shows the state the time rules give, not a stale
  // stored one.
  auto settled = settle(repo, std::move(one), now);
  if (!settled) return settled.error();
  const SessionRow& s = settled->front();
  // The host's own reads do not keep a session alive; only its viewer's do.
  const bool open = s.state == "pending" || s.state == "connected";
  // Writes are throttled: with heartbeat_write_ms at 5000 and viewer_seen_ms at 10000, a poll at
  // 14000 writes nothing, and one at 15000 stores 15000.
  if (is_viewer && !is_host && open &&
      now - s.viewer_seen_ms >= config_.timings.heartbeat_write_ms) {
    if (auto r = repo.touch_viewer(s.id, now); !r) return storage_failure(r.error());
  }
  return ApiReply{200, full_session_json(s), {}};
}

ApiReply Service::post_candidates(const ApiRequest& req, const std::string& id) {
  // The body is checked before a lease is taken, so a malformed request uses no connection. An
  // absent role also fails the test below with 400.
  auto obj = parse_object(req.body, false);
  if (!obj) return obj.error();
  auto role = opt_string(*obj, "role");
  if (!role) return role.error();
  if (*role != "viewer" && *role != "host") {
    return error_reply(400, "role must be viewer or host");
  }
  const auto list = obj->find("candidates");
  if (list == obj->end()) return error_reply(400, "candidates are required");
  auto candidates = validate_candidates(*list);
  if (!candidates) return error_reply(400, candidates.error());

  auto lease = db_->acquire();
  Repository repo(*lease);
  auto party = session_party(repo, req, id);
  if (!party) return party.error();
  const bool host_side = *role == "host";
  // Strangers already got 404 from session_party. A real party posting under the other side's role
  // gets 403.
  if (host_side ? !party->is_host : !party->is_viewer) {
    return error_reply(403, "role does not match the caller");
  }
  // Stored as JSON text and read back through candidates_of.
  if (auto r = repo.set_candidates(id, host_side, candidates->dump()); !r) {
    return storage_failure(r.error());
  }
  return ApiReply{200, json{{"ok", true}}, {}};
}

ApiReply Service::heartbeat(const ApiRequest& req) {
  if (!plausible_token(req.device_token)) return error_reply(401, "device token required");
  auto lease = db_->acquire();
  Repository repo(*lease);
  const auto now = clock_();
  const auto every = config_.timings.heartbeat_write_ms;
  // With no interval every heartbeat is stored, even one whose clock went back.
  const auto stored_before = every == 0 ? std::numeric_limits<std::int64_t>::max() : now - every;
  auto view = repo.heartbeat(token_digest(req.device_token), now, stored_before);
  if (!view) return storage_failure(view.error());
  if (!*view) return error_reply(401, "device token required");
  // The rows are marked seen now before settling, so the time rules judge them by this heartbeat
  // even when its write was skipped.
  for (auto& s : (*view)->sessions) s.host_seen_ms = now;
  auto settled = settle(repo, std::move((*view)->sessions), now);
  if (!settled) return settled.error();
  json sessions = json::array();
  for (const auto& s : *settled) {
    if (s.state == "pending" || s.state == "connected") sessions.push_back(session_json(s));
  }
  json trusted = json::array();
  for (const auto& t : (*view)->trust) {
    trusted.push_back({{"viewer_user_id", t.viewer_id},
                       {"viewer_email", t.viewer_email},
                       {"allow_control", t.allow_control},
                       {"allow_clipboard", t.allow_clipboard},
                       {"allow_files", t.allow_files}});
  }
  return ApiReply{200, json{{"sessions", sessions}, {"trust", trusted}}, {}};
}

ApiReply Service::accept(const ApiRequest& req, const std::string& id) {
  auto obj = parse_object(req.body, true);
  if (!obj) return obj.error();
  // Defaults in the order of names: remember off, every permission on. An empty body therefore
  // accepts with full access and stores no trust.
  std::array<bool, 4> flags{false, true, true, true};
  const std::array<const char*, 4> names{"remember", "allow_control", "allow_clipboard",
                                         "allow_files"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto v = opt_bool(*obj, names[i]);
    if (!v) return v.error();
    if (*v) flags[i] = **v;
  }
  const auto [remember, allow_control, allow_clipboard, allow_files] = flags;

  auto lease = db_->acquire();
  Repository repo(*lease);
  auto host = require_device(repo, req);
  if (!host) return host.error();
  auto found = repo.session(id);
  if (!found) return storage_failure(found.error());
  // Another host's session gets the same 404 as a missing one.
  if (!*found || (*found)->host_id != host->id) return error_reply(404, "session not found");

  const auto now = clock_();
  auto open = repo.active_sessions_of_host(host->id);
  if (!open) return storage_failure(open.error());
  // Settling first ends an expired connected session of this host, so it does not turn the accept
  // into host_busy.
  if (auto settled = settle(repo, std::move(*open), now); !settled) return settled.error();

  const Permissions perms{!allow_control, allow_clipboard, allow_files};
  // A session that was already trusted stays trusted even without remember.
  const bool trusted = remember || (*found)->trusted;
  auto outcome = repo.accept_session(id, perms, trusted, new_media_key());
  if (!outcome) return storage_failure(outcome.error());
  if (*outcome == Repository::AcceptOutcome::host_busy) {
    return error_reply(409, "host already has a connected session");
  }
  if (*outcome == Repository::AcceptOutcome::not_pending) {
    return error_reply(409, "session is not pending");
  }
  // Trust is stored only after the accept went through, so a refused accept leaves no trust
  // behind.
  if (remember) {
    TrustRow allow{(*found)->viewer_id, {}, allow_control, allow_clipboard, allow_files};
    if (auto r = repo.put_trust(host->id, (*found)->viewer_id, allow, now); !r) {
      return storage_failure(r.error());
    }
  }
  return ApiReply{200, json{{"ok", true}, {"session_id", id}, {"state", "connected"}}, {}};
}

ApiReply Service::end_session(const ApiRequest& req, const std::string& id) {
  auto obj = parse_object(req.body, true);
  if (!obj) return obj.error();
  auto reason = opt_string(*obj, "reason");
  if (!reason) return reason.error();

  auto lease = db_->acquire();
  Repository repo(*lease);
  auto party = session_party(repo, req, id);
  if (!party) return party.error();
  const bool by_host = party->is_host;
  const auto now = clock_();
  std::vector<SessionRow> one;
  one.push_back(std::move(party->session));
  // Settling first lets the loop start from the current state. A session the time rules have
  // already closed skips the loop, and its state is returned as it is.
  auto settled = settle(repo, std::move(one), now);
  if (!settled) return settled.error();
  std::string state = settled->front().state;
  // An accept may move the session on between the read and the write; the end
  // then applies to the state it moved to.
  for (int attempt = 0; attempt < 3 && open_state(state); ++attempt) {
    // The move is conditional on the state read. If it fails, the row is read again, and a row
    // that has vanished counts as ended. The loop gives up after three tries.
    auto moved = repo.end_session(id, state, "ended", now);
    if (!moved) return storage_failure(moved.error());
    if (*moved) {
      // Counted only when this call itself ended the session, so a repeated end with the same
      // reason counts nothing. An absent reason never matches.
      if (by_host && *reason == kKeyExchangeFailedReason) {
        if (auto r = count_exchange_failure(repo, id, now); !r) return r.error();
      }
      state = "ended";
      break;
    }
    auto stored = repo.session(id);
    if (!stored) return storage_failure(stored.error());
    state = *stored ? (*stored)->state : "ended";
  }
  return ApiReply{200, json{{"ok", true}, {"session_id", id}, {"state", state}}, {}};
}

auto Service::count_exchange_failure(Repository& repo, const std::string& session_id,
                                     std::int64_t now) -> Outcome<void> {
  auto origin = repo.session_origin(session_id);
  if (!origin) return std::unexpected(storage_failure(origin.error()));
  // With no origin stored for the session, nothing is counted and the end still succeeds.
  if (!*origin) return {};
  const auto& o = **origin;
  // The keys are rebuilt from what connect stored, so they match the scopes that connect's
  // password was checked against.
  return count_failure(repo, connect_limit_keys(o.viewer_id, o.viewer_addr, o.host_code), now);
}

ApiReply Service::revoke_trust(const ApiRequest& req) {
  auto obj = parse_object(req.body, false);
  if (!obj) return obj.error();
  auto viewer = opt_string(*obj, "viewer_user_id");
  if (!viewer) return viewer.error();
  if (!*viewer) return error_reply(400, "viewer_user_id is required");
  auto lease = db_->acquire();
  Repository repo(*lease);
  auto host = require_device(repo, req);
  if (!host) return host.error();
  auto removed = repo.remove_trust(host->id, **viewer);
  if (!removed) return storage_failure(removed.error());
  // removed tells the host whether a trust row for that viewer existed. A missing row is still a
  // 200.
  return ApiReply{200, json{{"ok", true}, {"removed", *removed}}, {}};
}

}  // namespace vx::server
