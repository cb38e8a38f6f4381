/*
 * Serves the control plane's JSON API. handle routes each request by path segments to one handler.
 * Each handler leases a database connection, wraps it in a Repository and checks bearer or device
 * tokens through shared helpers. Storage errors become logged 503s, and settle applies due
 * timeouts to sessions before they are answered, both per request and in the periodic sweep.
 * Passwords hash at a cost taken from the config.
 */
#include "service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "rules.hpp"
#include "vx/core/uuid.hpp"

namespace vx::server {

using nlohmann::json;

std::int64_t system_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ApiReply error_reply(int status, std::string_view text) {
  // Every error the API returns has this shape: an object with one "error" string.
  return ApiReply{status, json{{"error", text}}, {}};
}

ApiReply storage_failure(const DbError& e) {
  // The database message goes only to stderr; the client sees a generic 503.
  std::fprintf(stderr, "velantrix-control: storage: %s\n", e.message.c_str());
  return error_reply(503, "storage unavailable");
}

std::expected<json, ApiReply> parse_object(std::string_view body, bool allow_empty) {
  if (body.empty() && allow_empty) return json::object();
  // Parsing without exceptions yields a discarded value on bad input, which turns into a 400
  // instead of reaching handle's catch.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(error_reply(400, "invalid JSON"));
  if (!value.is_object()) return std::unexpected(error_reply(400, "body must be a JSON object"));
  return value;
}

std::expected<std::optional<std::string>, ApiReply> opt_string(const json& obj, const char* key) {
  const auto it = obj.find(key);
  // An absent key is not an error; only a present key of the wrong type gives 400.
  if (it == obj.end()) return std::nullopt;
  if (!it->is_string()) {
    return std::unexpected(error_reply(400, fmt::format("{} must be a string", key)));
  }
  return it->get<std::string>();
}

std::expected<std::optional<bool>, ApiReply> opt_bool(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (!it->is_boolean()) {
    return std::unexpected(error_reply(400, fmt::format("{} must be true or false", key)));
  }
  return it->get<bool>();
}

json session_json(const SessionRow& s) {
  json j{{"session_id", s.id},
         {"state", s.state},
         {"view_only", s.perms.view_only},
         {"clipboard", s.perms.clipboard},
         {"files", s.perms.files},
         {"trusted", s.trusted},
         {"viewer_user_id", s.viewer_id},
         {"viewer_email", s.viewer_email}};
  // The media key is exposed only while connected, so pending or ended sessions never carry it.
  if (s.state == "connected" && s.media_key) j["media_key"] = *s.media_key;
  return j;
}

namespace {

PasswordCost cost_of(const ServerConfig& c) {
  // The config gives memory in KiB; libsodium takes bytes.
  return PasswordCost{c.argon2_ops, c.argon2_mem_kib * 1024};
}

std::ptrdiff_t hashing_parallelism() {
  const auto n = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0 for unknown; that case falls back to 2, and the result is
  // kept within 1..256.
  return std::clamp<std::ptrdiff_t>(n == 0 ? 2 : n, 1, 256);
}

std::string make_dummy_hash(const PasswordCost& cost) {
  auto h = hash_password("velantrix-dummy", cost);
  // Empty when hashing fails, for example when the configured memory cannot be had.
  return h ? *h : std::string();
}

}  // namespace

bool plausible_token(std::string_view t) {
  // Matches new_token's form exactly, so malformed tokens are refused before any digest or lookup.
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string_view> bearer_token(std::string_view header) {
  constexpr std::string_view scheme = "bearer ";
  // The header must be longer than "bearer ", so a bare scheme yields nothing. The scheme compares
  // case-insensitively and extra spaces before the token are dropped. "Bearer  " therefore yields
  // an empty token, which plausible_token rejects.
  if (header.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = header[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) {
      return std::nullopt;
    }
  }
  auto token = header.substr(scheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  return token;
}

namespace {

// Empty segments are skipped: "/api//v1/health/" gives api, v1, health.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return parts;
}

}  // namespace

// cost_ reads config_ and dummy_hash_ reads cost_, the members rather than the moved-from
// arguments. This holds only while they are declared in that order.
Service::Service(std::unique_ptr<SqlDatabase> db, ServerKey key, ServerConfig config, Clock clock)
    : db_(std::move(db)),
      key_(key),
      config_(std::move(config)),
      clock_(std::move(clock)),
      cost_(cost_of(config_)),
      hashing_slots_(hashing_parallelism()),
      dummy_hash_(make_dummy_hash(cost_)) {}

ApiReply Service::handle(const ApiRequest& req) {
  // Only std::exception is caught; route itself reports errors as replies.
  try {
    return route(req);
  } catch (const std::exception& e) {
    // Nothing here should throw; if a library does, the client still gets JSON.
    std::fprintf(stderr, "velantrix-control: internal error: %s\n", e.what());
    return error_reply(500, "internal error");
  }
}

ApiReply Service::route(const ApiRequest& req) {
  const auto parts = split_path(req.path);
  // HEAD is served like GET.
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  // A known path with the wrong method answers 405 with the methods it does take in allow.
  auto only = [&](bool allowed, const char* methods, auto&& handler) -> ApiReply {
    if (allowed) return handler();
    ApiReply r = error_reply(405, "method not allowed");
    r.allow = methods;
    return r;
  };
  if (parts.size() < 3 || parts[0] != "api" || parts[1] != "v1") {
    return error_reply(404, "not found");
  }
  const auto& p = parts;
  const std::size_t n = p.size();
  if (n == 3 && p[2] == "health") return only(get, "GET", [&] { return health(); });
  if (n == 4 && p[2] == "auth" && p[3] == "register") {
    return only(post, "POST", [&] { return register_account(req); });
  }
  if (n == 4 && p[2] == "auth" && p[3] == "login") {
    return only(post, "POST", [&] { return log_in(req); });
  }
  if (n == 4 && p[2] == "devices" && p[3] == "register") {
    return only(post, "POST", [&] { return register_device(req); });
  }
  if (n == 4 && p[2] == "host" && p[3] == "heartbeat") {
    return only(post, "POST", [&] { return heartbeat(req); });
  }
  if (n == 5 && p[2] == "host" && p[3] == "trust" && p[4] == "revoke") {
    return only(post, "POST", [&] { return revoke_trust(req); });
  }
  if (n == 4 && p[2] == "media" && p[3] == "ice") {
    return only(get, "GET", [&] { return ice(req); });
  }
  if (p[2] == "sessions") {
    if (n == 4 && p[3] == "connect") return only(post, "POST", [&] { return connect(req); });
    // Any fourth segment other than "connect" is taken as a session id.
    const std::string id(n >= 4 ? p[3] : std::string_view());
    if (n == 4) return only(get, "GET", [&] { return get_session(req, id); });
    if (n == 5 && p[4] == "candidates") {
      return only(post, "POST", [&] { return post_candidates(req, id); });
    }
    if (n == 5 && p[4] == "accept") return only(post, "POST", [&] { return accept(req, id); });
    if (n == 5 && p[4] == "end") return only(post, "POST", [&] { return end_session(req, id); });
  }
  return error_reply(404, "not found");
}

// Maps a request to one label from a fixed set: ids collapse to {id} and unknown paths to "other".
// Metrics then never gain a label per path seen. The method is ignored.
std::string_view Service::route_label(std::string_view, std::string_view path) {
  if (path == "/metrics") return "/metrics";
  const auto parts = split_path(path);
  if (parts.size() < 3 || parts[0] != "api" || parts[1] != "v1") return "other";
  const auto n = parts.size();
  const auto& p = parts;
  if (n == 3 && p[2] == "health") return "/api/v1/health";
  if (n == 4 && p[2] == "auth" && p[3] == "register") return "/api/v1/auth/register";
  if (n == 4 && p[2] == "auth" && p[3] == "login") return "/api/v1/auth/login";
  if (n == 4 && p[2] == "devices" && p[3] == "register") return "/api/v1/devices/register";
  if (n == 4 && p[2] == "host" && p[3] == "heartbeat") return "/api/v1/host/heartbeat";
  if (n == 5 && p[2] == "host" && p[3] == "trust" && p[4] == "revoke") {
    return "/api/v1/host/trust/revoke";
  }
  if (n == 4 && p[2] == "media" && p[3] == "ice") return "/api/v1/media/ice";
  if (p[2] == "sessions") {
    if (n == 4 && p[3] == "connect") return "/api/v1/sessions/connect";
    if (n == 4) return "/api/v1/sessions/{id}";
    if (n == 5 && p[4] == "candidates") return "/api/v1/sessions/{id}/candidates";
    if (n == 5 && p[4] == "accept") return "/api/v1/sessions/{id}/accept";
    if (n == 5 && p[4] == "end") return "/api/v1/sessions/{id}/end";
  }
  return "other";
}

StoredCounts Service::stored_counts() {
  StoredCounts out;
  auto lease = db_->acquire();
  Repository repo(*lease);
  // Failed queries are skipped, leaving those counts at their defaults instead of failing the
  // metrics reply.
  if (auto states = repo.session_counts()) {
    for (auto& [state, n] : *states) out.sessions_by_state[state] = n;
  }
  if (auto locks = repo.lockout_count(clock_())) out.lockouts = *locks;
  return out;
}

ApiReply too_many_failures() {
  return error_reply(429, "too many wrong passwords; try again later");
}

auto Service::locked_out(Repository& repo, const std::vector<std::string>& keys, std::int64_t now)
    -> Outcome<bool> {
  auto locked = repo.locked(keys, now);
  if (!locked) return std::unexpected(storage_failure(locked.error()));
  return *locked;
}

auto Service::count_failure(Repository& repo, const std::vector<std::string>& keys,
                            std::int64_t now) -> Outcome<void> {
  const auto& t = config_.timings;
  auto recorded =
      repo.record_failure(keys, now, t.failure_window_ms, t.failure_limit, t.lockout_ms);
  if (!recorded) return std::unexpected(storage_failure(recorded.error()));
  return {};
}

ApiReply Service::health() { return ApiReply{200, json{{"ok", true}}, {}}; }

auto Service::bearer_user(Repository& repo, const ApiRequest& req)
    -> Outcome<std::optional<UserRow>> {
  const auto token = bearer_token(req.authorization);
  // A missing or malformed token means no user, not an error; only storage failures are errors.
  if (!token || !plausible_token(*token)) return std::nullopt;
  auto user = repo.user_by_token(token_digest(*token), clock_());
  if (!user) return std::unexpected(storage_failure(user.error()));
  return *user;
}

auto Service::token_device(Repository& repo, const ApiRequest& req)
    -> Outcome<std::optional<DeviceRow>> {
  if (!plausible_token(req.device_token)) return std::nullopt;
  auto device = repo.device_by_token(token_digest(req.device_token));
  if (!device) return std::unexpected(storage_failure(device.error()));
  return *device;
}

auto Service::require_user(Repository& repo, const ApiRequest& req) -> Outcome<UserRow> {
  auto user = bearer_user(repo, req);
  if (!user) return std::unexpected(user.error());
  // Turns an absent user into 401, keeping storage errors as they came.
  if (!*user) return std::unexpected(error_reply(401, "login required"));
  return std::move(**user);
}

auto Service::require_device(Repository& repo, const ApiRequest& req) -> Outcome<DeviceRow> {
  auto device = token_device(repo, req);
  if (!device) return std::unexpected(device.error());
  if (!*device) return std::unexpected(error_reply(401, "device token required"));
  return std::move(**device);
}

auto Service::settle(Repository& repo, std::vector<SessionRow> sessions, std::int64_t now)
    -> Outcome<std::vector<SessionRow>> {
  // Each session due for a timeout is moved only if it is still in the state read. Example: a
  // pending session past its acceptance deadline becomes denied at that deadline.
  for (auto& s : sessions) {
    const auto due = due_transition(s, now, config_.timings);
    if (!due) continue;
    auto moved = repo.end_session(s.id, s.state, due->state, due->at_ms);
    if (!moved) return std::unexpected(storage_failure(moved.error()));
    // Not moved means its stored state changed; the stored row replaces ours. If the row is gone,
    // the local verdict is still applied.
    if (!*moved) {
      // Another request moved the session first (an accept on another node, say);
      // answering with our stale verdict would end a viewer the host now serves.
      auto stored = repo.session(s.id);
      if (!stored) return std::unexpected(storage_failure(stored.error()));
      if (*stored) {
        s = std::move(**stored);
        continue;
      }
    }
    s.state = due->state;
    // A session moved by time loses its key here as well as in storage.
    s.media_key.reset();
  }
  return sessions;
}

auto Service::issue_token(Repository& repo, const std::string& user_id, std::int64_t now)
    -> Outcome<std::string> {
  auto token = new_token();
  // Only the digest is stored; the plain token exists just in this reply.
  auto r = repo.add_token(token_digest(token), user_id, now + config_.timings.token_lifetime_ms);
  if (!r) return std::unexpected(storage_failure(r.error()));
  return token;
}

ApiReply Service::ice(const ApiRequest& req) {
  const auto& ice = config_.ice;
  json reply{{"stun", ice.stun},
             {"turn_ok", false},
             {"turn_url", nullptr},
             {"turn_user", nullptr},
             {"turn_pass", nullptr}};
  // A shared secret mints per-subject credentials and wins over fixed ones when both are set.
  const bool minted = !ice.turn_secret.empty();
  const bool fixed = !ice.turn_user.empty() && !ice.turn_pass.empty();
  if (ice.turn_url.empty() || (!minted && !fixed)) return ApiReply{200, reply, {}};
  // Relay credentials only for our own users and devices: the relay is not an
  // open proxy for whoever can reach this address.
  std::string subject;
  {
    // The lease is scoped to this block, so the connection returns to the pool before the reply is
    // built.
    auto lease = db_->acquire();
    Repository repo(*lease);
    auto user = bearer_user(repo, req);
    if (!user) return user.error();
    if (*user) {
      subject = (*user)->id;
    } else {
      auto device = token_device(repo, req);
      if (!device) return device.error();
      if (*device) subject = (*device)->id;
    }
  }
  if (subject.empty()) return ApiReply{200, reply, {}};
  reply["turn_ok"] = true;
  reply["turn_url"] = ice.turn_url;
  if (minted) {
    // The clock is in milliseconds and the TURN expiry in seconds. Example: 5000000 ms and ttl
    // 3600 give 8600.
    const auto expiry = clock_() / 1000 + ice.turn_ttl_s;
    auto creds = turn_rest_credentials(ice.turn_secret, subject, expiry);
    reply["turn_user"] = creds.user;
    reply["turn_pass"] = creds.pass;
  } else {
    reply["turn_user"] = ice.turn_user;
    reply["turn_pass"] = ice.turn_pass;
  }
  return ApiReply{200, reply, {}};
}

// Times out every active session and prunes old data, independent of requests. Errors are logged
// only.
void Service::sweep() {
  const auto now = clock_();
  auto lease = db_->acquire();
  Repository repo(*lease);
  auto active = repo.all_active_sessions();
  if (!active) {
    storage_failure(active.error());
    return;
  }
  (void)settle(repo, std::move(*active), now);
  const auto& t = config_.timings;
  // Pruning drops data ended before now minus retention and failures before now minus the failure
  // window.
  if (auto r = repo.prune(now, now - t.retention_ms, now - t.failure_window_ms); !r) {
    storage_failure(r.error());
  }
}

}  // namespace vx::server
