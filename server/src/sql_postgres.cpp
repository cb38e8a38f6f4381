#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "sql.hpp"
#include "sql_engines.hpp"

namespace vx::server {
namespace {

// Deleters for unique_ptr, so a connection is finished and a result cleared on every return path,
// early error returns included.
struct PgCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgHandle = std::unique_ptr<PGconn, PgCloser>;
using PgResult = std::unique_ptr<PGresult, ResultClearer>;

// "?" placeholders become "$1", "$2", ...; our statements hold no "?" in literals.
std::string numbered_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  // Numbers count up from 1 across the whole text: "a = ? AND b = ?" becomes "a = $1 AND b = $2",
  // matching the order of the params span in query().
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += fmt::format("${}", ++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Builds the DbError for a failed call. With a result, its SQLSTATE sets the conflict flag and its
// message is used; with res null only the connection's message is available and conflict stays
// false. Trailing newlines and spaces from libpq's message are trimmed.
DbError pg_error(PGconn* conn, const PGresult* res) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  // 23505: unique_violation.
  const bool conflict = state != nullptr && std::string_view(state) == "23505";
  const char* msg = res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
  std::string text = msg ? msg : "unknown error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return DbError{conflict, "postgresql: " + text};
}

// One libpq connection with its own cache of prepared statement names; PgDatabase hands it to one
// acquirer at a time through its free list.
class PgConnection final : public SqlConnection {
 public:
  explicit PgConnection(PgHandle conn) : conn_(std::move(conn)) {}

  std::string_view engine() const override { return "postgresql"; }

  // Prepares or reuses the statement, sends every parameter as text and copies each result cell
  // into a string, keeping SQL NULL as an empty cell.
  DbResult<SqlRows> query(std::string_view sql, std::span<const SqlValue> params) override {
    auto name = prepared(sql);
    if (!name) return std::unexpected(name.error());
    // texts is sized up front and never grows, so the c_str() pointers kept in values stay valid
    // until PQexecPrepared; string parameters point straight into params, and any other
    // alternative stays nullptr, which libpq sends as NULL.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        texts[i] = std::to_string(*n);
        values[i] = texts[i].c_str();
      } else if (const auto* t = std::get_if<std::string>(&params[i])) {
        values[i] = t->c_str();
      }
    }
    // Null lengths and formats make every parameter text, and result format 0 asks for text
    // results, so integers come back as decimal strings for SqlRow::i64 to parse.
    PgResult res(PQexecPrepared(conn_.get(), name->c_str(), static_cast<int>(params.size()),
                                values.data(), nullptr, nullptr, 0));
    // A null result, where libpq could not build one at all, is treated as a fatal error.
    const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      auto err = pg_error(conn_.get(), res.get());
      // The error is built before recovery because PQreset may replace the connection's message.
      recover_if_broken();
      return std::unexpected(err);
    }
    SqlRows rows;
    const int nrows = PQntuples(res.get());
    const int ncols = PQnfields(res.get());
    rows.reserve(static_cast<std::size_t>(nrows));
    for (int r = 0; r < nrows; ++r) {
      SqlRow row;
      row.cells.reserve(static_cast<std::size_t>(ncols));
      for (int c = 0; c < ncols; ++c) {
        // NULL is checked first because PQgetvalue gives an empty string for it, which would read
        // as ''.
        if (PQgetisnull(res.get(), r, c)) {
          row.cells.emplace_back();
        } else {
          // The length comes from PQgetlength instead of the terminating zero.
          row.cells.emplace_back(std::string(
              PQgetvalue(res.get(), r, c), static_cast<std::size_t>(PQgetlength(res.get(), r, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Runs text without parameters or preparation through PQexec, which accepts several
  // semicolon-separated statements in one call.
  DbResult<void> script(std::string_view sql) override {
    PgResult res(PQexec(conn_.get(), std::string(sql).c_str()));
    const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      auto err = pg_error(conn_.get(), res.get());
      recover_if_broken();
      return std::unexpected(err);
    }
    return {};
  }

  // A transaction lives on this connection, so the caller must keep the same lease from begin to
  // commit or rollback.
  DbResult<void> begin() override { return script("BEGIN"); }
  DbResult<void> commit() override { return script("COMMIT"); }
  // A rollback failure is not reported; a broken connection is still reset inside script.
  void rollback() override { (void)script("ROLLBACK"); }

 private:
  // Maps SQL text to a server-side statement name. Names come from the cache size, so the first
  // three distinct statements become vx0, vx1 and vx2; a failed prepare is not cached, and the
  // next call retries with the same name. After recover_if_broken clears the cache, names restart
  // at vx0 on the fresh connection, where none exist yet.
  DbResult<std::string> prepared(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) return it->second;
    std::string name = fmt::format("vx{}", cache_.size());
    PgResult res(
        PQprepare(conn_.get(), name.c_str(), numbered_placeholders(sql).c_str(), 0, nullptr));
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      auto err = pg_error(conn_.get(), res.get());
      recover_if_broken();
      return std::unexpected(err);
    }
    cache_.emplace(std::string(sql), name);
    return name;
  }

  // A dropped server connection is re-opened for the next request; the
  // statements prepared on it died with it.
  void recover_if_broken() {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      PQreset(conn_.get());
      cache_.clear();
    }
  }

  PgHandle conn_;
  // Keys are the SQL as the caller wrote it, with ? placeholders; values name statements prepared
  // on this connection only.
  std::unordered_map<std::string, std::string> cache_;
};

// Opens one connection; PQconnectdb returns null only when it cannot allocate, hence the message,
// and a connection object that failed is still freed by PgHandle.
DbResult<std::unique_ptr<PgConnection>> connect(const std::string& url) {
  PgHandle conn(PQconnectdb(url.c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    std::string msg = conn ? PQerrorMessage(conn.get()) : "out of memory";
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return std::unexpected(DbError{false, "postgresql: " + msg});
  }
  // "already exists, skipping" notices of the schema statements are not news.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return std::make_unique<PgConnection>(std::move(conn));
}

// Connections are opened on demand up to the pool size; a request waits for a
// free one rather than opening more.
class PgDatabase final : public SqlDatabase {
 public:
  // Starts with the connection open_postgres already made, placed in slot 0 and marked free.
  PgDatabase(std::string url, std::size_t size, std::unique_ptr<PgConnection> first)
      : url_(std::move(url)), size_(size) {
    conns_.push_back(std::move(first));
    free_.push_back(0);
  }

  // Gives a free slot if there is one, otherwise opens a new connection while the pool is below
  // size_, otherwise waits for release. Each wake-up goes back round the loop, so spurious
  // wake-ups and lost races simply re-check.
  Lease acquire() override {
    std::unique_lock lock(lock_);
    for (;;) {
      if (!free_.empty()) {
        // free_ is a stack: the most recently released connection is reused first.
        const std::size_t slot = free_.back();
        free_.pop_back();
        return Lease(this, conns_[slot].get(), slot);
      }
      // Opens in progress run with the lock dropped, so opening_ counts them against size_: with
      // size_ 4, three connections and one opening, 3 + 1 is not below 4 and the caller waits.
      if (conns_.size() + opening_ < size_) {
        // Opening takes a server round trip or three; others keep being served.
        ++opening_;
        lock.unlock();
        auto conn = connect(url_);
        lock.lock();
        --opening_;
        if (conn) {
          // Growing the vector may move the unique_ptrs but not the PgConnection objects, so raw
          // pointers held by earlier leases stay valid; the new slot is the last index.
          conns_.push_back(std::move(*conn));
          return Lease(this, conns_.back().get(), conns_.size() - 1);
        }
        // conns_ always holds at least the first connection, so after a failed open the loop
        // starts over, where a free slot, another open attempt or a wait follows.
        if (!conns_.empty()) continue;
      }
      freed_.wait(lock);
    }
  }
  std::string_view engine() const override { return "postgresql"; }

 protected:
  // Puts the slot back on free_ and wakes one waiter; the notify comes after the lock is released
  // so the woken thread can take it at once.
  void release(std::size_t slot) override {
    {
      std::lock_guard lock(lock_);
      free_.push_back(slot);
    }
    freed_.notify_one();
  }

 private:
  std::string url_;
  std::size_t size_;
  std::mutex lock_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConnection>> conns_;  // guarded by lock_; never shrinks
  std::vector<std::size_t> free_;                     // guarded by lock_
  std::size_t opening_ = 0;                           // guarded by lock_
};

}  // namespace

// Connects once up front, so a bad URL or an unreachable server fails here; a pool size of 0 is
// raised to 1.
DbResult<std::unique_ptr<SqlDatabase>> open_postgres(const std::string& url,
                                                     std::size_t pool_size) {
  auto first = connect(url);
  if (!first) return std::unexpected(first.error());
  return std::make_unique<PgDatabase>(url, pool_size < 1 ? 1 : pool_size, std::move(*first));
}

DbResult<std::unique_ptr<SqlDatabase>> open_database(std::string_view url, std::size_t pool_size) {
  if (url.starts_with("sqlite:")) return open_sqlite(std::string(url.substr(7)));
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return open_postgres(std::string(url), pool_size);
  }
  return std::unexpected(
      DbError{false, "database address must start with sqlite: or postgresql://"});
}

}  // namespace vx::server
