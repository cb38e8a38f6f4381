#include <sqlite3.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

#include "sql.hpp"
#include "sql_engines.hpp"

namespace vx::server {

const std::string& SqlRow::str(std::size_t i) const {
  static const std::string empty;
  const auto& c = cells.at(i);
  return c ? *c : empty;
}

std::int64_t SqlRow::i64(std::size_t i) const {
  const auto& c = cells.at(i);
  if (!c) return 0;
  std::int64_t v = 0;
  std::from_chars(c->data(), c->data() + c->size(), v);
  return v;
}

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

DbError sqlite_error(sqlite3* db, int rc) {
  const bool conflict = (rc & 0xff) == SQLITE_CONSTRAINT;
  return DbError{conflict, fmt::format("sqlite: {}", sqlite3_errmsg(db))};
}

class SqliteConnection final : public SqlConnection {
 public:
  explicit SqliteConnection(DbHandle db) : db_(std::move(db)) {}

  DbResult<SqlRows> query(std::string_view sql, std::span<const SqlValue> params) override {
    auto stmt = prepared(sql);
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* s = *stmt;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        sqlite3_bind_int64(s, at, *n);
      } else if (const auto* t = std::get_if<std::string>(&params[i])) {
        sqlite3_bind_text(s, at, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_null(s, at);
      }
    }
    SqlRows rows;
    const int columns = sqlite3_column_count(s);
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        auto err = sqlite_error(db_.get(), sqlite3_extended_errcode(db_.get()));
        sqlite3_reset(s);
        return std::unexpected(err);
      }
      SqlRow row;
      row.cells.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_NULL) {
          row.cells.emplace_back();
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          row.cells.emplace_back(
              std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(s);
    return rows;
  }

  DbResult<void> script(std::string_view sql) override {
    const std::string text(sql);
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_.get(), rc));
    return {};
  }

  DbResult<void> begin() override { return run("BEGIN IMMEDIATE"); }
  DbResult<void> commit() override { return run("COMMIT"); }
  void rollback() override { (void)run("ROLLBACK"); }

 private:
  DbResult<void> run(std::string_view sql) {
    auto r = query(sql, {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  DbResult<sqlite3_stmt*> prepared(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) return it->second.get();
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_.get(), rc));
    auto* s = stmt.get();
    cache_.emplace(std::string(sql), std::move(stmt));
    return s;
  }

  DbHandle db_;
  std::unordered_map<std::string, StmtHandle> cache_;
};

class SqliteDatabase final : public SqlDatabase {
 public:
  explicit SqliteDatabase(std::unique_ptr<SqliteConnection> conn) : conn_(std::move(conn)) {}

  Lease acquire() override {
    lock_.lock();
    return Lease(this, conn_.get(), 0);
  }
  std::string_view engine() const override { return "sqlite"; }

 protected:
  void release(std::size_t) override { lock_.unlock(); }

 private:
  std::mutex lock_;
  std::unique_ptr<SqliteConnection> conn_;
};

}  // namespace

DbResult<std::unique_ptr<SqlDatabase>> open_sqlite(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        DbError{false, fmt::format("sqlite: cannot open {}: {}", path,
                                   raw ? sqlite3_errmsg(raw) : "out of memory")});
  }
  // WAL with synchronous=NORMAL: a crash may lose the last few commits (heartbeat
  // times, session states that are re-derived anyway) but never corrupts the file.
  // Exclusive locking: this process is the file's only user, and it spares the
  // file-lock system calls SQLite otherwise makes around every statement. It also
  // keeps a second server from opening the same file by mistake.
  const char* pragmas =
      "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "PRAGMA busy_timeout=2000; PRAGMA temp_store=MEMORY;";
  if (sqlite3_exec(db.get(), pragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db.get(), sqlite3_errcode(db.get())));
  }
  auto conn = std::make_unique<SqliteConnection>(std::move(db));
  return std::make_unique<SqliteDatabase>(std::move(conn));
}

}  // namespace vx::server
