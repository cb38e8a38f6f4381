/*
 * Holds the ordered schema migrations and applies the ones a database lacks. Everything runs in
 * one transaction, serialised on PostgreSQL by an advisory lock. A single-row schema_version table
 * records the highest version applied. A database newer than the list is refused, not touched.
 */
#include "schema.hpp"

#include <fmt/format.h>

#include <array>

namespace vx::server {
namespace {

// Version 1 is the schema from before versions were kept; its statements skip
// what exists, so an unversioned database of that time is adopted as version 1.
// Timestamps are Unix milliseconds; flags are 0/1 integers so that one schema
// serves both engines.
constexpr std::string_view kVersion1 = R"(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_ms BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  digest TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  expires_ms BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_expiry ON tokens (expires_ms);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL,
  name TEXT NOT NULL,
  code TEXT NOT NULL UNIQUE,
  token_digest TEXT NOT NULL UNIQUE,
  password_digest TEXT NOT NULL,
  last_seen_ms BIGINT,
  created_ms BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  viewer_id TEXT NOT NULL,
  state TEXT NOT NULL,
  view_only INTEGER NOT NULL,
  clipboard INTEGER NOT NULL,
  files INTEGER NOT NULL,
  trusted INTEGER NOT NULL,
  media_key TEXT,
  host_candidates TEXT NOT NULL,
  viewer_candidates TEXT NOT NULL,
  created_ms BIGINT NOT NULL,
  viewer_seen_ms BIGINT NOT NULL,
  ended_ms BIGINT);
CREATE INDEX IF NOT EXISTS sessions_host ON sessions (host_id, state);
CREATE INDEX IF NOT EXISTS sessions_state ON sessions (state, ended_ms);
CREATE UNIQUE INDEX IF NOT EXISTS sessions_one_connected ON sessions (host_id)
  WHERE state = 'connected';
CREATE TABLE IF NOT EXISTS trust (
  host_id TEXT NOT NULL,
  viewer_id TEXT NOT NULL,
  allow_control INTEGER NOT NULL,
  allow_clipboard INTEGER NOT NULL,
  allow_files INTEGER NOT NULL,
  created_ms BIGINT NOT NULL,
  PRIMARY KEY (host_id, viewer_id));
CREATE TABLE IF NOT EXISTS connect_failures (
  scope_key TEXT NOT NULL,
  at_ms BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS connect_failures_key ON connect_failures (scope_key, at_ms);
CREATE TABLE IF NOT EXISTS lockouts (
  scope_key TEXT PRIMARY KEY,
  until_ms BIGINT NOT NULL);
)";

// The address a session's connect came from, so that a failure the host reports
// later counts against the same wrong-password scopes as the connect did.
constexpr std::string_view kVersion2 = "ALTER TABLE sessions ADD COLUMN viewer_addr TEXT";

// Position is version: index i holds the migration that makes version i+1. A new migration has to
// go at the end, or stored versions would point at the wrong statements.
constexpr std::array<std::string_view, 2> kMigrations{kVersion1, kVersion2};

// Any fixed number: it names the lock nodes take while migrating.
constexpr std::int64_t kMigrationLock = 0x7678'6d69'6772;

// Answers 0 when no row comes back, otherwise the first column of the first row.
DbResult<std::int64_t> stored_version(SqlConnection& conn) {
  auto rows = conn.query("SELECT MAX(version) FROM schema_version", {});
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : rows->front().i64(0);
}

}  // namespace

// migrate_schema takes the list as an argument, so it can be given one other than this built-in
// list.
std::span<const std::string_view> schema_migrations() { return kMigrations; }

DbResult<void> migrate_schema(SqlConnection& conn, std::string_view engine,
                              std::span<const std::string_view> migrations) {
  Transaction tx(conn);
  if (auto r = tx.begin(); !r) return r;
  if (engine == "postgresql") {
    // pg_advisory_xact_lock holds until the transaction ends. A second node starting at the same
    // time blocks here, then sees the version the first one committed and runs nothing twice.
    const SqlValue lock[] = {kMigrationLock};
    if (auto r = conn.query("SELECT pg_advisory_xact_lock(?)", lock); !r) {
      return std::unexpected(r.error());
    }
  }
  // Created inside the transaction so that a database with no version table is read as version 0.
  if (auto r = conn.script("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
      !r) {
    return r;
  }
  auto version = stored_version(conn);
  if (!version) return std::unexpected(version.error());
  const auto known = static_cast<std::int64_t>(migrations.size());
  // Refused rather than downgraded. A newer server's tables may hold columns or constraints this
  // list knows nothing about.
  if (*version > known) {
    return std::unexpected(DbError{
        false, fmt::format("the database has schema version {}, newer than this server's {}; "
                           "run a newer velantrix-control",
                           *version, known)});
  }
  // Resumes at the stored version. Example: stored 1 and two known migrations run only
  // migrations[1], the viewer_addr column, then record 2. Any failure returns without reaching
  // commit.
  for (auto v = *version; v < known; ++v) {
    if (auto r = conn.script(migrations[static_cast<std::size_t>(v)]); !r) {
      return std::unexpected(
          DbError{false, fmt::format("schema migration {}: {}", v + 1, r.error().message)});
    }
  }
  if (*version < known) {
    // Delete then insert keeps exactly one version row. This is skipped when nothing ran, so an
    // up-to-date start writes nothing.
    if (auto r = conn.script("DELETE FROM schema_version"); !r) return r;
    const SqlValue v[] = {known};
    if (auto r = conn.query("INSERT INTO schema_version (version) VALUES (?)", v); !r) {
      return std::unexpected(r.error());
    }
  }
  return tx.commit();
}

}  // namespace vx::server
