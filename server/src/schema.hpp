#pragma once
// Versions of the database schema. Migration i (counting from 1) turns a
// version i-1 database into version i; the version is kept in the database
// itself, so a server upgrades an older database when it opens it and refuses
// one written by a newer server. Migrations only ever get appended.
#include <span>
#include <string_view>

#include "sql.hpp"

namespace vx::server {

std::span<const std::string_view> schema_migrations();

// Runs the migrations the database has not had yet, each in one transaction
// with its version record. On PostgreSQL, nodes starting together take turns.
DbResult<void> migrate_schema(SqlConnection& conn, std::string_view engine,
                              std::span<const std::string_view> migrations);

}  // namespace vx::server
