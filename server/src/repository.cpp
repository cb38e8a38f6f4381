/*
 * Turns each storage operation the server needs into parameterised SQL and maps the result rows
 * onto users, devices, sessions, trust entries and lockout counters. Errors pass upward unchanged,
 * except where a constraint conflict is an expected answer and becomes false or host_busy. Lookups
 * answer nullopt when no row matches, and conditional updates use RETURNING so the caller learns
 * whether a row changed. heartbeat() takes one combined statement on PostgreSQL and separate
 * lookups on SQLite, and both paths give sessions and trust in the same order.
 */
#include "repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace vx::server {
namespace {

// The column order here is the index order session_from() reads; the joins add the viewer's e-mail
// and the host device's last_seen_ms as column 14.
constexpr std::string_view kSessionFields =
    "s.id, s.host_id, s.viewer_id, u.email, s.state, s.view_only, s.clipboard, s.files, "
    "s.trusted, s.media_key, s.host_candidates, s.viewer_candidates, s.created_ms, "
    "s.viewer_seen_ms, d.last_seen_ms ";
constexpr std::string_view kSessionFrom =
    "FROM sessions s JOIN users u ON u.id = s.viewer_id JOIN devices d ON d.id = s.host_id ";

// Reads a row laid out as kSessionFields; media_key and host_seen_ms stay empty when their column
// is NULL.
SessionRow session_from(const SqlRow& r) {
  SessionRow s;
  s.id = r.str(0);
  s.host_id = r.str(1);
  s.viewer_id = r.str(2);
  s.viewer_email = r.str(3);
  s.state = r.str(4);
  s.perms = Permissions{r.flag(5), r.flag(6), r.flag(7)};
  s.trusted = r.flag(8);
  if (!r.is_null(9)) s.media_key = r.str(9);
  s.host_candidates = r.str(10);
  s.viewer_candidates = r.str(11);
  s.created_ms = r.i64(12);
  s.viewer_seen_ms = r.i64(13);
  if (!r.is_null(14)) s.host_seen_ms = r.i64(14);
  return s;
}

// Expects id, owner_id, code, password_digest and last_seen_ms in that order, as every device
// query here selects them.
DeviceRow device_from(const SqlRow& r) {
  DeviceRow d{r.str(0), r.str(1), r.str(2), r.str(3), std::nullopt};
  if (!r.is_null(4)) d.last_seen_ms = r.i64(4);
  return d;
}

TrustRow trust_from(const SqlRow& r) {
  return TrustRow{r.str(0), r.str(1), r.flag(2), r.flag(3), r.flag(4)};
}

// Booleans are stored as the integers 0 and 1.
std::int64_t b(bool v) { return v ? 1 : 0; }

// Turns a failed statement into on_conflict when the database reports a constraint conflict, so a
// duplicate becomes an ordinary answer; any other error is passed on.
template <typename T>
DbResult<T> conflict_as(DbResult<SqlRows> r, T on_conflict, T on_success) {
  if (r) return on_success;
  if (r.error().conflict) return on_conflict;
  return std::unexpected(r.error());
}

}  // namespace

// Answers false, not an error, when the insert conflicts with an existing row.
DbResult<bool> Repository::create_user(const std::string& id, const std::string& email,
                                       const std::string& email_key,
                                       const std::string& password_hash, std::int64_t now) {
  return conflict_as(q("INSERT INTO users (id, email, email_key, password_hash, created_ms) "
                       "VALUES (?, ?, ?, ?, ?)",
                       {id, email, email_key, password_hash, now}),
                     false, true);
}

DbResult<std::optional<UserRow>> Repository::user_by_email(const std::string& email_key) {
  auto r = q("SELECT id, email, password_hash FROM users WHERE email_key = ?", {email_key});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::nullopt;
  const auto& row = r->front();
  return UserRow{row.str(0), row.str(1), row.str(2)};
}

DbResult<void> Repository::add_token(const std::string& digest, const std::string& user_id,
                                     std::int64_t expires_ms) {
  auto r = q("INSERT INTO tokens (digest, user_id, expires_ms) VALUES (?, ?, ?)",
             {digest, user_id, expires_ms});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Only tokens whose expiry lies strictly after now count, so a token expiring at exactly now is
// already refused; the password hash is left empty.
DbResult<std::optional<UserRow>> Repository::user_by_token(const std::string& digest,
                                                           std::int64_t now) {
  auto r =
      q("SELECT u.id, u.email FROM tokens t JOIN users u ON u.id = t.user_id "
        "WHERE t.digest = ? AND t.expires_ms > ?",
        {digest, now});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::nullopt;
  return UserRow{r->front().str(0), r->front().str(1), {}};
}

DbResult<std::optional<DeviceRow>> Repository::device_by_id(const std::string& id) {
  auto r =
      q("SELECT id, owner_id, code, password_digest, last_seen_ms FROM devices WHERE id = ?", {id});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::nullopt;
  return device_from(r->front());
}

DbResult<std::optional<DeviceRow>> Repository::device_by_token(const std::string& digest) {
  auto r =
      q("SELECT id, owner_id, code, password_digest, last_seen_ms FROM devices "
        "WHERE token_digest = ?",
        {digest});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::nullopt;
  return device_from(r->front());
}

DbResult<std::optional<DeviceRow>> Repository::device_by_code(const std::string& code) {
  auto r =
      q("SELECT id, owner_id, code, password_digest, last_seen_ms FROM devices "
        "WHERE code = ?",
        {code});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::nullopt;
  return device_from(r->front());
}

// last_seen_ms starts as NULL, which heartbeat() treats as due for storing.
DbResult<bool> Repository::insert_device(const std::string& id, const std::string& owner_id,
                                         const std::string& name, const std::string& code,
                                         const std::string& token_digest,
                                         const std::string& password_digest, std::int64_t now) {
  return conflict_as(q("INSERT INTO devices (id, owner_id, name, code, token_digest, "
                       "password_digest, last_seen_ms, created_ms) VALUES (?, ?, ?, ?, ?, ?, "
                       "NULL, ?)",
                       {id, owner_id, name, code, token_digest, password_digest, now}),
                     false, true);
}

DbResult<void> Repository::renew_device(const std::string& id, const std::string& name,
                                        const std::string& token_digest,
                                        const std::string& password_digest) {
  auto r = q("UPDATE devices SET name = ?, token_digest = ?, password_digest = ? WHERE id = ?",
             {name, token_digest, password_digest, id});
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// A heartbeat's three kinds of rows in one result, told apart by the first
// column: the device (0), its open sessions (1) and its trusted viewers (2). The
// other columns are text so that the branches agree on types in both engines.
constexpr std::string_view kHostViewDevice =
    "WITH d AS (SELECT id, owner_id, code, password_digest, last_seen_ms FROM devices "
    "WHERE token_digest = ?) ";
// Stores the heartbeat time only when none is stored or the stored one is at or before
// stored_before, so frequent heartbeats do not each write. Nothing reads w: PostgreSQL runs a
// data-modifying WITH regardless, and the other branches see the table as it was before the
// update, so d still carries the earlier last_seen_ms, as on the SQLite path.
constexpr std::string_view kHostViewStore =
    ", w AS (UPDATE devices SET last_seen_ms = ? WHERE id IN (SELECT id FROM d) "
    "AND (last_seen_ms IS NULL OR last_seen_ms <= ?) RETURNING id) ";
// Each branch fills sixteen columns, padded with NULL, because UNION ALL needs equal width. Once
// the kind column is dropped, session rows match kSessionFields and trust rows carry created_ms at
// index 5.
constexpr std::string_view kHostViewRows =
    "SELECT 0, d.id, d.owner_id, d.code, d.password_digest, CAST(d.last_seen_ms AS TEXT), "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM d "
    "UNION ALL SELECT 1, s.id, s.host_id, s.viewer_id, u.email, s.state, "
    "CAST(s.view_only AS TEXT), CAST(s.clipboard AS TEXT), CAST(s.files AS TEXT), "
    "CAST(s.trusted AS TEXT), s.media_key, s.host_candidates, s.viewer_candidates, "
    "CAST(s.created_ms AS TEXT), CAST(s.viewer_seen_ms AS TEXT), CAST(d.last_seen_ms AS TEXT) "
    "FROM d JOIN sessions s ON s.host_id = d.id JOIN users u ON u.id = s.viewer_id "
    "WHERE s.state IN ('pending', 'connected') "
    "UNION ALL SELECT 2, t.viewer_id, u.email, CAST(t.allow_control AS TEXT), "
    "CAST(t.allow_clipboard AS TEXT), CAST(t.allow_files AS TEXT), CAST(t.created_ms AS TEXT), "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL "
    "FROM d JOIN trust t ON t.host_id = d.id JOIN users u ON u.id = t.viewer_id";

// Rows of a UNION come in no promised order.
std::optional<HostView> host_view_from(SqlRows rows) {
  std::optional<DeviceRow> device;
  HostView view;
  std::vector<std::pair<std::int64_t, TrustRow>> trust;
  for (auto& row : rows) {
    // Drops the kind column from each row so the readers written for single-kind queries apply.
    // With no kind 0 row, the token matched no device and the result is nullopt.
    const auto kind = row.i64(0);
    row.cells.erase(row.cells.begin());
    if (kind == 0) {
      device = device_from(row);
    } else if (kind == 1) {
      view.sessions.push_back(session_from(row));
    } else {
      trust.emplace_back(row.i64(5), trust_from(row));
    }
  }
  if (!device) return std::nullopt;
  view.device = std::move(*device);
  // Sorts into the order the SQLite path gets from ORDER BY: sessions by created_ms then id, and
  // trust by created_ms then viewer_id. For trust, created_ms travels beside the row only for this
  // sort, since TrustRow has no place for it.
  std::sort(view.sessions.begin(), view.sessions.end(), [](const auto& a, const auto& b) {
    return std::tie(a.created_ms, a.id) < std::tie(b.created_ms, b.id);
  });
  std::sort(trust.begin(), trust.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.viewer_id) < std::tie(b.first, b.second.viewer_id);
  });
  for (auto& entry : trust) view.trust.push_back(std::move(entry.second));
  return view;
}

// Maps an absent value to SQL NULL.
SqlValue optional_value(const std::optional<std::string>& v) {
  return v ? SqlValue(*v) : SqlValue(nullptr);
}

}  // namespace

DbResult<std::optional<HostView>> Repository::heartbeat(const std::string& digest, std::int64_t now,
                                                        std::int64_t stored_before) {
  // PostgreSQL reads and stores in one statement: there a round trip costs more
  // than the work. SQLite has no writing WITH, costs no round trip, and runs the
  // plain lookups faster than the union; it takes the write lock only when due.
  if (db_.engine() == "postgresql") {
    // Built once per process. Its parameters are, in order, the token digest, the time to store
    // and the threshold.
    static const std::string sql =
        fmt::format("{}{}{}", kHostViewDevice, kHostViewStore, kHostViewRows);
    auto r = q(sql, {digest, now, stored_before});
    if (!r) return std::unexpected(r.error());
    return host_view_from(std::move(*r));
  }
  auto device = device_by_token(digest);
  if (!device) return std::unexpected(device.error());
  if (!*device) return std::nullopt;
  HostView view{std::move(**device), {}, {}};
  const auto& seen = view.device.last_seen_ms;
  // With stored_before at now minus 60 000 ms, a device seen 30 s ago is not written and one seen
  // 90 s ago is; view.device keeps the value read before the write.
  if (!seen || *seen <= stored_before) {
    auto stored = q("UPDATE devices SET last_seen_ms = ? WHERE id = ?", {now, view.device.id});
    if (!stored) return std::unexpected(stored.error());
  }
  auto sessions = active_sessions_of_host(view.device.id);
  if (!sessions) return std::unexpected(sessions.error());
  view.sessions = std::move(*sessions);
  auto trust = trust_of_host(view.device.id);
  if (!trust) return std::unexpected(trust.error());
  view.trust = std::move(*trust);
  return view;
}

DbResult<std::optional<SessionCallers>> Repository::session_with_callers(
    const std::string& id, const std::optional<std::string>& user_digest,
    const std::optional<std::string>& device_digest, std::int64_t now) {
  // One round trip fetches the session and resolves both caller tokens. Each scalar subquery
  // yields the matching user or device id, or NULL, and a NULL digest matches nothing because a
  // comparison with NULL is never true. The two subquery columns follow the fifteen session
  // fields, at indexes 15 and 16.
  static const std::string sql = fmt::format(
      "SELECT {}, (SELECT tu.id FROM tokens t JOIN users tu ON tu.id = t.user_id "
      "WHERE t.digest = ? AND t.expires_ms > ?), "
      "(SELECT td.id FROM devices td WHERE td.token_digest = ?) {}WHERE s.id = ?",
      kSessionFields, kSessionFrom);
  // The parameters follow the placeholder order: user digest, now, device digest, then the session
  // id.
  auto r = q(sql, {optional_value(user_digest), now, optional_value(device_digest), id});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::nullopt;
  const auto& row = r->front();
  SessionCallers out{session_from(row), std::nullopt, std::nullopt};
  if (!row.is_null(15)) out.user_id = row.str(15);
  if (!row.is_null(16)) out.device_id = row.str(16);
  return out;
}

DbResult<bool> Repository::insert_session(const SessionRow& s, const std::string& viewer_addr) {
  // A session without a media key stores NULL; both candidate lists start as empty JSON arrays and
  // ended_ms as NULL.
  SqlValue key = s.media_key ? SqlValue(*s.media_key) : SqlValue(nullptr);
  return conflict_as(
      q("INSERT INTO sessions (id, host_id, viewer_id, state, view_only, clipboard, files, "
        "trusted, media_key, host_candidates, viewer_candidates, created_ms, viewer_seen_ms, "
        "ended_ms, viewer_addr) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', '[]', ?, ?, NULL, ?)",
        {s.id, s.host_id, s.viewer_id, s.state, b(s.perms.view_only), b(s.perms.clipboard),
         b(s.perms.files), b(s.trusted), key, s.created_ms, s.viewer_seen_ms, viewer_addr}),
      false, true);
}

DbResult<std::optional<SessionOrigin>> Repository::session_origin(const std::string& id) {
  auto r =
      q("SELECT s.viewer_id, s.viewer_addr, d.code FROM sessions s "
        "JOIN devices d ON d.id = s.host_id WHERE s.id = ?",
        {id});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::nullopt;
  const auto& row = r->front();
  // A NULL viewer_addr comes back as an empty string.
  return SessionOrigin{row.str(0), row.is_null(1) ? std::string() : row.str(1), row.str(2)};
}

// The where text is pasted into the SQL verbatim, so only fixed clauses with ? placeholders belong
// in it; values travel through params, which are passed to db_.query as a span.
DbResult<std::vector<SessionRow>> Repository::sessions_where(
    std::string_view where, std::initializer_list<SqlValue> params) {
  const std::string sql = fmt::format("SELECT {}{}{}", kSessionFields, kSessionFrom, where);
  auto r = db_.query(sql, std::span<const SqlValue>(params.begin(), params.size()));
  if (!r) return std::unexpected(r.error());
  std::vector<SessionRow> out;
  out.reserve(r->size());
  for (const auto& row : *r) out.push_back(session_from(row));
  return out;
}

DbResult<std::optional<SessionRow>> Repository::session(const std::string& id) {
  auto r = sessions_where("WHERE s.id = ?", {id});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::nullopt;
  return std::move(r->front());
}

// Ordered by created_ms then id, the same order host_view_from() sorts into.
DbResult<std::vector<SessionRow>> Repository::active_sessions_of_host(const std::string& host_id) {
  return sessions_where(
      "WHERE s.host_id = ? AND s.state IN ('pending', 'connected') ORDER BY s.created_ms, s.id",
      {host_id});
}

DbResult<std::vector<SessionRow>> Repository::all_active_sessions() {
  return sessions_where("WHERE s.state IN ('pending', 'connected')", {});
}

// A compare-and-set: the row moves to `to` only if it is still in `from`, and RETURNING tells the
// caller whether it did. False means the id is unknown or another call changed the state first.
// media_key is cleared on every ending.
DbResult<bool> Repository::end_session(const std::string& id, const std::string& from,
                                       const std::string& to, std::int64_t at) {
  auto r =
      q("UPDATE sessions SET state = ?, ended_ms = ?, media_key = NULL "
        "WHERE id = ? AND state = ? RETURNING id",
        {to, at, id, from});
  if (!r) return std::unexpected(r.error());
  return !r->empty();
}

DbResult<Repository::AcceptOutcome> Repository::accept_session(const std::string& id,
                                                               const Permissions& perms,
                                                               bool trusted,
                                                               const std::string& media_key) {
  auto r =
      q("UPDATE sessions SET state = 'connected', view_only = ?, clipboard = ?, files = ?, "
        "trusted = ?, media_key = ? WHERE id = ? AND state = 'pending' RETURNING id",
        {b(perms.view_only), b(perms.clipboard), b(perms.files), b(trusted), media_key, id});
  // A constraint conflict on this update is reported as host_busy; no row updated means the
  // session is missing or no longer pending.
  if (!r) {
    if (r.error().conflict) return AcceptOutcome::host_busy;
    return std::unexpected(r.error());
  }
  return r->empty() ? AcceptOutcome::not_pending : AcceptOutcome::accepted;
}

DbResult<void> Repository::touch_viewer(const std::string& id, std::int64_t now) {
  auto r = q("UPDATE sessions SET viewer_seen_ms = ? WHERE id = ?", {now, id});
  if (!r) return std::unexpected(r.error());
  return {};
}

DbResult<void> Repository::set_candidates(const std::string& id, bool host_side,
                                          const std::string& json) {
  // Column names cannot be bound parameters, so each side has its own fixed statement.
  auto r = host_side ? q("UPDATE sessions SET host_candidates = ? WHERE id = ?", {json, id})
                     : q("UPDATE sessions SET viewer_candidates = ? WHERE id = ?", {json, id});
  if (!r) return std::unexpected(r.error());
  return {};
}

DbResult<void> Repository::prune(std::int64_t now, std::int64_t ended_before,
                                 std::int64_t failures_before) {
  // All four deletes run while the list is built, before any result is checked, and the first
  // failure in list order is then returned. Ended and denied sessions go once ended_ms is before
  // ended_before; tokens and lockouts go once their time is at or before now.
  for (auto r : {q("DELETE FROM sessions WHERE state IN ('ended', 'denied') AND ended_ms < ?",
                   {ended_before}),
                 q("DELETE FROM tokens WHERE expires_ms <= ?", {now}),
                 q("DELETE FROM connect_failures WHERE at_ms <= ?", {failures_before}),
                 q("DELETE FROM lockouts WHERE until_ms <= ?", {now})}) {
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

DbResult<std::optional<TrustRow>> Repository::trust(const std::string& host_id,
                                                    const std::string& viewer_id) {
  auto r =
      q("SELECT t.viewer_id, u.email, t.allow_control, t.allow_clipboard, t.allow_files "
        "FROM trust t JOIN users u ON u.id = t.viewer_id "
        "WHERE t.host_id = ? AND t.viewer_id = ?",
        {host_id, viewer_id});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::nullopt;
  return trust_from(r->front());
}

DbResult<std::vector<TrustRow>> Repository::trust_of_host(const std::string& host_id) {
  auto r =
      q("SELECT t.viewer_id, u.email, t.allow_control, t.allow_clipboard, t.allow_files "
        "FROM trust t JOIN users u ON u.id = t.viewer_id "
        "WHERE t.host_id = ? ORDER BY t.created_ms, t.viewer_id",
        {host_id});
  if (!r) return std::unexpected(r.error());
  std::vector<TrustRow> out;
  for (const auto& row : *r) out.push_back(trust_from(row));
  return out;
}

// An upsert: an existing pair gets new permissions but keeps its created_ms, so its place in
// trust_of_host()'s order does not move.
DbResult<void> Repository::put_trust(const std::string& host_id, const std::string& viewer_id,
                                     const TrustRow& allow, std::int64_t now) {
  auto r =
      q("INSERT INTO trust (host_id, viewer_id, allow_control, allow_clipboard, allow_files, "
        "created_ms) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (host_id, viewer_id) DO UPDATE SET "
        "allow_control = excluded.allow_control, allow_clipboard = excluded.allow_clipboard, "
        "allow_files = excluded.allow_files",
        {host_id, viewer_id, b(allow.allow_control), b(allow.allow_clipboard), b(allow.allow_files),
         now});
  if (!r) return std::unexpected(r.error());
  return {};
}

// True only if a row was deleted.
DbResult<bool> Repository::remove_trust(const std::string& host_id, const std::string& viewer_id) {
  auto r = q("DELETE FROM trust WHERE host_id = ? AND viewer_id = ? RETURNING viewer_id",
             {host_id, viewer_id});
  if (!r) return std::unexpected(r.error());
  return !r->empty();
}

DbResult<std::vector<std::pair<std::string, std::int64_t>>> Repository::session_counts() {
  auto r = q("SELECT state, COUNT(*) FROM sessions GROUP BY state ORDER BY state", {});
  if (!r) return std::unexpected(r.error());
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& row : *r) out.emplace_back(row.str(0), row.i64(1));
  return out;
}

DbResult<std::int64_t> Repository::lockout_count(std::int64_t now) {
  auto r = q("SELECT COUNT(*) FROM lockouts WHERE until_ms > ?", {now});
  if (!r) return std::unexpected(r.error());
  // COUNT(*) without GROUP BY yields one row; the empty check still keeps a missing row at zero.
  return r->empty() ? 0 : r->front().i64(0);
}

// True as soon as any key has a lockout that has not yet run out; an empty key list is never
// locked.
DbResult<bool> Repository::locked(const std::vector<std::string>& keys, std::int64_t now) {
  for (const auto& key : keys) {
    auto r = q("SELECT 1 FROM lockouts WHERE scope_key = ? AND until_ms > ?", {key, now});
    if (!r) return std::unexpected(r.error());
    if (!r->empty()) return true;
  }
  return false;
}

DbResult<void> Repository::record_failure(const std::vector<std::string>& keys, std::int64_t now,
                                          std::int64_t window_ms, int limit,
                                          std::int64_t lockout_ms) {
  // Each key is counted on its own, and the new failure counts too. With limit 5 and a 60 000 ms
  // window, the fifth failure within the last minute locks the key until now plus lockout_ms,
  // overwriting any earlier lockout, and deletes that key's failures.
  for (const auto& key : keys) {
    auto ins = q("INSERT INTO connect_failures (scope_key, at_ms) VALUES (?, ?)", {key, now});
    if (!ins) return std::unexpected(ins.error());
    auto count = q("SELECT COUNT(*) FROM connect_failures WHERE scope_key = ? AND at_ms > ?",
                   {key, now - window_ms});
    if (!count) return std::unexpected(count.error());
    if (count->empty() || count->front().i64(0) < limit) continue;
    // The count starts afresh once the lockout is over.
    auto lock =
        q("INSERT INTO lockouts (scope_key, until_ms) VALUES (?, ?) "
          "ON CONFLICT (scope_key) DO UPDATE SET until_ms = excluded.until_ms",
          {key, now + lockout_ms});
    if (!lock) return std::unexpected(lock.error());
    auto clear = q("DELETE FROM connect_failures WHERE scope_key = ?", {key});
    if (!clear) return std::unexpected(clear.error());
  }
  return {};
}

}  // namespace vx::server
