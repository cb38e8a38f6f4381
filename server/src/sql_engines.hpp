/*
 * Declares the two engine openers; each gives a ready SqlDatabase or the DbError that stopped it.
 */
#pragma once
#include <fmt/format.h>

#include <memory>
#include <string>

#include "sql.hpp"

namespace vx::server {

DbResult<std::unique_ptr<SqlDatabase>> open_sqlite(const std::string& path);
DbResult<std::unique_ptr<SqlDatabase>> open_postgres(const std::string& url, std::size_t pool_size);

}  // namespace vx::server
