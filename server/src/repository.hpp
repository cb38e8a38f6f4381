#pragma once
// The control plane's records and every statement it runs on them, written once
// for both engines. A Repository wraps one leased connection for the length of a
// request step; it is not shared between threads.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql.hpp"

namespace vx::server {

struct UserRow {
  std::string id;
  std::string email;
  std::string password_hash;
};

struct DeviceRow {
  std::string id;
  std::string owner_id;
  std::string code;
  std::string password_digest;
  std::optional<std::int64_t> last_seen_ms;
};

struct Permissions {
  bool view_only = false;
  bool clipboard = false;
  bool files = false;
};

struct SessionRow {
  std::string id;
  std::string host_id;
  std::string viewer_id;
  std::string viewer_email;
  std::string state;
  Permissions perms;
  bool trusted = false;
  std::optional<std::string> media_key;
  std::string host_candidates;    // JSON array text
  std::string viewer_candidates;  // JSON array text
  std::int64_t created_ms = 0;
  std::int64_t viewer_seen_ms = 0;
  std::optional<std::int64_t> host_seen_ms;  // the host device's last heartbeat
};

struct TrustRow {
  std::string viewer_id;
  std::string viewer_email;
  bool allow_control = true;
  bool allow_clipboard = true;
  bool allow_files = true;
};

// Everything a heartbeat answers with.
struct HostView {
  DeviceRow device;
  std::vector<SessionRow> sessions;  // pending and connected, oldest first
  std::vector<TrustRow> trust;       // oldest first
};

// What a session's connect was checked against for wrong passwords.
struct SessionOrigin {
  std::string viewer_id;
  std::string viewer_addr;  // empty for a session stored before addresses were
  std::string host_code;
};

// A session together with who the request's credentials name.
struct SessionCallers {
  SessionRow session;
  std::optional<std::string> user_id;    // the bearer token's account
  std::optional<std::string> device_id;  // the device token's device
};

class Repository {
 public:
  explicit Repository(SqlConnection& conn) : db_(conn) {}

  // Accounts. create_user answers false when the e-mail is taken.
  DbResult<bool> create_user(const std::string& id, const std::string& email,
                             const std::string& email_key, const std::string& password_hash,
                             std::int64_t now);
  DbResult<std::optional<UserRow>> user_by_email(const std::string& email_key);
  DbResult<void> add_token(const std::string& digest, const std::string& user_id,
                           std::int64_t expires_ms);
  DbResult<std::optional<UserRow>> user_by_token(const std::string& digest, std::int64_t now);

  // Devices. insert_device answers false when the id or the code is taken.
  DbResult<std::optional<DeviceRow>> device_by_id(const std::string& id);
  DbResult<std::optional<DeviceRow>> device_by_token(const std::string& digest);
  DbResult<std::optional<DeviceRow>> device_by_code(const std::string& code);
  DbResult<bool> insert_device(const std::string& id, const std::string& owner_id,
                               const std::string& name, const std::string& code,
                               const std::string& token_digest, const std::string& password_digest,
                               std::int64_t now);
  DbResult<void> renew_device(const std::string& id, const std::string& name,
                              const std::string& token_digest, const std::string& password_digest);

  // The device of a token with its open sessions and trusted viewers; stores
  // `now` as its heartbeat time when the stored one is at or before
  // `stored_before` (or missing). One statement on PostgreSQL, where each round
  // trip costs more than the work.
  DbResult<std::optional<HostView>> heartbeat(const std::string& digest, std::int64_t now,
                                              std::int64_t stored_before);

  // Sessions. insert_session answers false when the host already has a connected
  // session (the database enforces one). viewer_addr: where the connect came from.
  DbResult<bool> insert_session(const SessionRow& s, const std::string& viewer_addr);
  DbResult<std::optional<SessionOrigin>> session_origin(const std::string& id);
  DbResult<std::optional<SessionRow>> session(const std::string& id);
  // A session and the callers its tokens' digests name, in one statement; an
  // absent digest names nobody.
  DbResult<std::optional<SessionCallers>> session_with_callers(
      const std::string& id, const std::optional<std::string>& user_digest,
      const std::optional<std::string>& device_digest, std::int64_t now);
  DbResult<std::vector<SessionRow>> active_sessions_of_host(const std::string& host_id);
  DbResult<std::vector<SessionRow>> all_active_sessions();
  // Moves a session on from `from` only; answers whether it did.
  DbResult<bool> end_session(const std::string& id, const std::string& from, const std::string& to,
                             std::int64_t at);
  enum class AcceptOutcome { accepted, not_pending, host_busy };
  DbResult<AcceptOutcome> accept_session(const std::string& id, const Permissions& perms,
                                         bool trusted, const std::string& media_key);
  DbResult<void> touch_viewer(const std::string& id, std::int64_t now);
  DbResult<void> set_candidates(const std::string& id, bool host_side, const std::string& json);
  DbResult<void> prune(std::int64_t now, std::int64_t ended_before, std::int64_t failures_before);

  // Trust.
  DbResult<std::optional<TrustRow>> trust(const std::string& host_id, const std::string& viewer_id);
  DbResult<std::vector<TrustRow>> trust_of_host(const std::string& host_id);
  DbResult<void> put_trust(const std::string& host_id, const std::string& viewer_id,
                           const TrustRow& allow, std::int64_t now);
  DbResult<bool> remove_trust(const std::string& host_id, const std::string& viewer_id);

  // Sessions per state and lockouts in force, for the metrics.
  DbResult<std::vector<std::pair<std::string, std::int64_t>>> session_counts();
  DbResult<std::int64_t> lockout_count(std::int64_t now);

  // Wrong-password limits. Keys name a device code, a viewer or an address.
  DbResult<bool> locked(const std::vector<std::string>& keys, std::int64_t now);
  DbResult<void> record_failure(const std::vector<std::string>& keys, std::int64_t now,
                                std::int64_t window_ms, int limit, std::int64_t lockout_ms);

 private:
  DbResult<SqlRows> q(std::string_view sql, std::initializer_list<SqlValue> params) {
    return db_.query(sql, std::span<const SqlValue>(params.begin(), params.size()));
  }
  DbResult<std::vector<SessionRow>> sessions_where(std::string_view sql,
                                                   std::initializer_list<SqlValue> params);

  SqlConnection& db_;
};

}  // namespace vx::server
