#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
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

  std::string_view engine() const override { return "sqlite"; }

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

// Moves committed pages from the write-ahead log into the database file on its
// own connection and thread. Left to SQLite, the commit that crosses the log's
// size limit does that copy itself, and every request queued behind the write
// lock waits for it: that was the latency tail of heartbeats and polls.
class Checkpointer {
 public:
  explicit Checkpointer(DbHandle db) : db_(std::move(db)), thread_([this] { loop(); }) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  static constexpr auto kInterval = std::chrono::milliseconds(500);

  void loop() {
    std::unique_lock lock(lock_);
    while (!wake_.wait_for(lock, kInterval, [this] { return stopping_; })) {
      lock.unlock();
      // PASSIVE never waits for the writer; what it cannot copy now it copies next time.
      sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  DbHandle db_;
  std::mutex lock_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

struct FdCloser {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};
using FileLock = std::unique_ptr<int, FdCloser>;

class SqliteDatabase final : public SqlDatabase {
 public:
  SqliteDatabase(FileLock file_lock, std::unique_ptr<SqliteConnection> conn, DbHandle checkpoint)
      : conn_(std::move(conn)),
        checkpointer_(std::make_unique<Checkpointer>(std::move(checkpoint))),
        file_lock_(std::move(file_lock)) {}
  ~SqliteDatabase() override {
    // Connections first: the lock's descriptor is on the same file, and closing
    // it while SQLite still holds the file would drop SQLite's own locks.
    checkpointer_.reset();
    conn_.reset();
  }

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
  std::unique_ptr<Checkpointer> checkpointer_;
  FileLock file_lock_;
};

DbResult<DbHandle> open_handle(const std::string& path, const char* pragmas) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        DbError{false, fmt::format("sqlite: cannot open {}: {}", path,
                                   raw ? sqlite3_errmsg(raw) : "out of memory")});
  }
  if (sqlite3_exec(db.get(), pragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db.get(), sqlite3_errcode(db.get())));
  }
  return db;
}

// One server per file: a second one would run its time rules against the same
// sessions with a different clock and key.
DbResult<FileLock> lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        DbError{false, fmt::format("sqlite: cannot open {}: {}", path, std::strerror(errno))});
  }
  FileLock lock(new int(fd));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(
        DbError{false, fmt::format("sqlite: {} is in use by another server", path)});
  }
  return lock;
}

}  // namespace

DbResult<std::unique_ptr<SqlDatabase>> open_sqlite(const std::string& path) {
  auto file_lock = lock_file(path);
  if (!file_lock) return std::unexpected(file_lock.error());
  // WAL with synchronous=NORMAL: a crash may lose the last few commits (heartbeat
  // times, session states that are re-derived anyway) but never corrupts the file.
  // The request connection never checkpoints; the checkpointer's does.
  auto db = open_handle(path,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                        "PRAGMA wal_autocheckpoint=0; PRAGMA busy_timeout=2000;"
                        "PRAGMA temp_store=MEMORY;");
  if (!db) return std::unexpected(db.error());
  // The read makes this connection open the write-ahead log: a connection that
  // has never read does not know the file is in WAL mode, and its checkpoints
  // do nothing (so the log, and every lookup in it, grew for ever).
  auto checkpoint =
      open_handle(path, "PRAGMA busy_timeout=2000; SELECT COUNT(*) FROM sqlite_master;");
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto conn = std::make_unique<SqliteConnection>(std::move(*db));
  return std::make_unique<SqliteDatabase>(std::move(*file_lock), std::move(conn),
                                          std::move(*checkpoint));
}

}  // namespace vx::server
