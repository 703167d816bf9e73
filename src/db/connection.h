// Conn, Stmt and Pool: the store's thin layer over the sqlite3 C API.
//
// A Pool opens connections to one database file on demand (at most
// `max_open` at once) and keeps up to `max_idle` of them for reuse. Each
// connection is used by one thread at a time: whoever holds a Lease owns it
// until the lease is destroyed. Pool is thread-safe; Conn and Stmt are not
// (they belong to the lease holder).
//
// Every value reaches SQL through Bind: statement texts are fixed strings of
// the store. Points in time are bound as the store's text form in UTC, so that
// stored times compare correctly as text.
//
// The file is opened in shared-cache mode, where a statement can meet a table
// lock held by another connection of this process (SQLITE_LOCKED_SHAREDCACHE).
// Step and Prepare then wait for that connection to release it
// (sqlite3_unlock_notify) and retry; only a lock cycle fails the statement.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halcyra::db {

// The text of every call made on a closed store.
inline constexpr std::string_view kDatabaseClosed = "sql: database is closed";
inline Error ClosedError() { return Error(std::string(kDatabaseClosed), ErrorKind::kClosed); }

// Bytes bound as a blob (a string_view binds as text).
struct Blob {
  std::string_view bytes;
};

class Conn;

// One prepared statement of one connection. Move-only. Destroying it resets
// the statement (and hands a cached one back to its connection's cache).
// REQUIRES: destroyed before its connection's lease ends.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds parameter `i` (1-based).
  Stmt& Bind(int i, std::nullptr_t);
  template <std::integral T>
  Stmt& Bind(int i, T v) {
    return BindInt64(i, static_cast<int64_t>(v));
  }
  Stmt& Bind(int i, double v);
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, Blob v);
  // A time as its store text in UTC ("2006-01-02 15:04:05.999999999+00:00").
  Stmt& Bind(int i, const Time& t);
  // An empty optional binds NULL.
  template <typename T>
  Stmt& Bind(int i, const std::optional<T>& v) {
    if (!v) return Bind(i, nullptr);
    return Bind(i, *v);
  }

  // Binds the arguments to parameters 1, 2, ... in order.
  template <typename... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Runs the statement one step: true when a row is ready to read, false when
  // the statement has finished. A failure carries SQLite's message.
  Result<bool> Step();
  // Runs the statement to its end, ignoring any rows.
  Status Exec();
  // Makes the statement ready to run again; bindings are kept.
  void Reset();

  // Columns of the current row, 0-based. NULL reads as 0, "" or the zero time.
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  double Double(int col) const;
  std::string Text(int col) const;
  std::string BlobAt(int col) const;
  // A stored time; text that is not one of the store's forms reads as zero.
  Time TimeAt(int col) const;
  // NULL reads as no time.
  std::optional<Time> OptTimeAt(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* stmt, bool* cache_in_use) : stmt_(stmt), cache_in_use_(cache_in_use) {}
  Stmt& BindInt64(int i, int64_t v);
  void Release();

  sqlite3_stmt* stmt_ = nullptr;
  // The in-use flag of the connection's cache entry, or null for a statement
  // of its own that is finalized when released.
  bool* cache_in_use_ = nullptr;
  bool returned_row_ = false;
};

// One open SQLite connection with a small cache of prepared statements.
// Owned by a Pool; used through a Lease or the callbacks of DB.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens `uri` (an SQLite URI filename) for reading and writing.
  static Result<std::unique_ptr<Conn>> Open(const std::string& uri);

  // Prepares one statement; statements are cached per connection by text.
  Result<Stmt> Prepare(std::string_view sql);
  // Prepares, binds the arguments in order and runs one statement.
  template <typename... Args>
  Status Exec(std::string_view sql, const Args&... args) {
    auto stmt = Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->BindAll(args...);
    return stmt->Exec();
  }

  // Transactions. Begin takes the write lock at once (BEGIN IMMEDIATE), so
  // that two writers queue instead of failing on a lock cycle.
  Status Begin();
  Status Commit();
  Status Rollback();
  bool InTransaction() const;

  int64_t LastInsertRowId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  sqlite3* handle() const { return db_; }

  // The error of the last failed call on this connection.
  Error LastError() const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> PrepareRaw(std::string_view sql);

  struct CacheEntry {
    sqlite3_stmt* stmt;
    bool in_use;
    std::list<std::string>::iterator lru;
  };
  static constexpr size_t kCacheCapacity = 64;
  // Statements longer than this are prepared afresh each time.
  static constexpr size_t kCacheMaxSql = 8 * 1024;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::list<std::string> lru_;  // most recently used first
};

class Pool;

// Exclusive use of one pooled connection; hands it back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) { other.pool_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// A bounded pool of connections to one file. Thread-safe.
class Pool {
 public:
  // `setup` runs on each connection right after it is opened; a failure
  // closes that connection and fails the Acquire.
  using Setup = std::function<Status(Conn&)>;
  Pool(std::string uri, Setup setup, int max_open, int max_idle);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, a new one while fewer than max_open are open, or
  // waits for one to be handed back. Fails with "sql: database is closed"
  // once Close has begun.
  Result<Lease> Acquire();

  // Refuses new leases, waits until every lease has been handed back, then
  // closes all connections. Idempotent; every call waits for the end.
  // REQUIRES: the caller holds no lease of this pool.
  Status Close();
  bool closed() const;

  struct Stats {
    int open;
    int idle;
    int in_use;
  };
  Stats stats() const;

 private:
  friend class Lease;
  void Release(std::unique_ptr<Conn> conn);

  const std::string uri_;
  const Setup setup_;
  const int max_open_;
  const int max_idle_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;       // connections open or being opened
  int in_use_ = 0;     // leases out
  bool closing_ = false;
};

// Runs a query with the arguments bound in order and calls on_row(stmt) for
// each row.
template <typename OnRow, typename... Args>
Status ForEachRow(Conn& conn, std::string_view sql, OnRow&& on_row, const Args&... args) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  stmt->BindAll(args...);
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
    on_row(*stmt);
  }
}

// Runs a query and calls on_row(stmt) for its first row only. Answers whether
// there was a row.
template <typename OnRow, typename... Args>
Result<bool> FirstRow(Conn& conn, std::string_view sql, OnRow&& on_row, const Args&... args) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  stmt->BindAll(args...);
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return false;
  on_row(*stmt);
  return true;
}

}  // namespace halcyra::db
