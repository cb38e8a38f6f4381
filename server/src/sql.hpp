#pragma once
// The small SQL surface the repository needs, with one engine per database kind.
// Statements use "?" placeholders; values are always bound, never spliced into text.
// A connection is used by one thread at a time (a Lease guarantees that); engines
// cache prepared statements per connection.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vx::server {

struct DbError {
  bool conflict = false;  // a UNIQUE or PRIMARY KEY constraint refused the write
  std::string message;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// One result row; cells are text as both engines can render them.
struct SqlRow {
  std::vector<std::optional<std::string>> cells;

  bool is_null(std::size_t i) const { return !cells.at(i).has_value(); }
  const std::string& str(std::size_t i) const;
  std::int64_t i64(std::size_t i) const;
  bool flag(std::size_t i) const { return i64(i) != 0; }
};

using SqlRows = std::vector<SqlRow>;

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // "sqlite" or "postgresql", for the few statements the two engines spell differently.
  virtual std::string_view engine() const = 0;
  virtual DbResult<SqlRows> query(std::string_view sql, std::span<const SqlValue> params) = 0;
  // Several statements without parameters (the schema).
  virtual DbResult<void> script(std::string_view sql) = 0;
  virtual DbResult<void> begin() = 0;
  virtual DbResult<void> commit() = 0;
  virtual void rollback() = 0;
};

// Hands out connections. A Lease returns its connection when it goes away.
class SqlDatabase {
 public:
  class Lease {
   public:
    Lease(SqlDatabase* owner, SqlConnection* conn, std::size_t slot)
        : owner_(owner), conn_(conn), slot_(slot) {}
    Lease(Lease&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), conn_(other.conn_), slot_(other.slot_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ != nullptr) owner_->release(slot_);
    }
    SqlConnection& operator*() const { return *conn_; }
    SqlConnection* operator->() const { return conn_; }

   private:
    SqlDatabase* owner_;
    SqlConnection* conn_;
    std::size_t slot_;
  };

  virtual ~SqlDatabase() = default;
  virtual Lease acquire() = 0;
  virtual std::string_view engine() const = 0;

 protected:
  virtual void release(std::size_t slot) = 0;
};

// "sqlite:PATH" (WAL, one connection shared under a lock: SQLite serialises
// writers anyway, and a lock is cheaper than its busy-wait) or "postgresql://..."
// / "postgres://..." (a pool of pool_size connections).
DbResult<std::unique_ptr<SqlDatabase>> open_database(std::string_view url, std::size_t pool_size);

// Runs the statements of one transaction; rolls back unless commit() was reached.
class Transaction {
 public:
  explicit Transaction(SqlConnection& conn) : conn_(conn) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) conn_.rollback();
  }
  DbResult<void> begin() {
    auto r = conn_.begin();
    open_ = r.has_value();
    return r;
  }
  DbResult<void> commit() {
    open_ = false;
    return conn_.commit();
  }

 private:
  SqlConnection& conn_;
  bool open_ = false;
};

}  // namespace vx::server
