/*
 * Wraps SQLite in three layers: a pool leases connections, a connection prepares and caches
 * statements, and a statement binds, steps and reads columns. Destroying a statement returns it to
 * its connection's cache or finalizes it, and destroying a lease returns the connection to the
 * pool. Statements must therefore be gone before their lease ends, and leases before the pool
 * does. Connections are opened without SQLite's own mutex, so one connection must not be used by
 * two threads at once. Lock conflicts between connections sharing a cache are waited out and
 * retried.
 */
#include "db/connection.h"

#include <sqlite3.h>

#include <utility>

namespace halcyra::db {
namespace {

// Waits until the connection that holds the shared-cache lock `db` met has
// finished its transaction. SQLITE_LOCKED means waiting would deadlock.
struct UnlockWait {
  std::mutex mu;
  std::condition_variable cv;
  // Guards against spurious wake-ups and against a callback that ran before the wait began.
  bool fired = false;
};

// SQLite may combine several waiters into one call, hence the array. Notifying happens with mu
// held because each UnlockWait lives on its waiter's stack: once mu is free and fired is set, the
// waiter may return and destroy it.
void UnlockFired(void** args, int count) {
  for (int i = 0; i < count; ++i) {
    auto* wait = static_cast<UnlockWait*>(args[i]);
    std::lock_guard<std::mutex> lock(wait->mu);
    wait->fired = true;
    wait->cv.notify_all();
  }
}

int WaitForUnlock(sqlite3* db) {
  UnlockWait wait;
  // SQLite may run the callback inside this call if the blocking transaction has already ended.
  // The callback locks mu, so mu must not be held here.
  int rc = sqlite3_unlock_notify(db, UnlockFired, &wait);
  if (rc == SQLITE_OK) {
    std::unique_lock<std::mutex> lock(wait.mu);
    wait.cv.wait(lock, [&] { return wait.fired; });
  }
  return rc;
}

// This is an extended result code. It is seen because Conn::Open turns extended codes on; with
// plain codes the retries would not take place.
bool IsSharedCacheLock(int rc) { return rc == SQLITE_LOCKED_SHAREDCACHE; }

// SQLite's message describes the latest call on the handle, so this has to run before a reset or
// another statement replaces it.
Error SqliteError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

}  // namespace

// ---------------------------------------------------------------- Stmt

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_in_use_(std::exchange(other.cache_in_use_, nullptr)),
      returned_row_(other.returned_row_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // Gives up the current statement first; otherwise a cached one would stay marked in use and an
    // uncached one would leak.
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_in_use_ = std::exchange(other.cache_in_use_, nullptr);
    returned_row_ = other.returned_row_;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (cache_in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    // A reset keeps bound values, so they are cleared here. The next user of the same SQL would
    // otherwise inherit them for parameters it leaves unbound.
    sqlite3_clear_bindings(stmt_);
    *cache_in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_in_use_ = nullptr;
}

// Parameters count from 1 and result columns from 0, as in SQLite. Each bind returns the statement
// so that calls can be chained.
Stmt& Stmt::Bind(int i, std::nullptr_t) {
  sqlite3_bind_null(stmt_, i);
  return *this;
}

Stmt& Stmt::BindInt64(int i, int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, double v) {
  sqlite3_bind_double(stmt_, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  // A non-null pointer so that an empty string binds '' rather than NULL.
  sqlite3_bind_text64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::Bind(int i, Blob v) {
  // A null pointer would bind NULL instead of an empty blob. SQLITE_TRANSIENT makes SQLite copy
  // the bytes, so the caller's buffer may go away before the statement runs.
  sqlite3_bind_blob64(stmt_, i, v.bytes.empty() ? "" : v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

// Converting to UTC first keeps the stored text independent of the zone t carries. The formatted
// text may end with this expression, which the copying text bind allows for.
Stmt& Stmt::Bind(int i, const Time& t) { return Bind(i, std::string_view(t.UTC().FormatStore())); }

// Returns true with a row ready to read, false when the statement is finished, and an error
// otherwise.
Result<bool> Stmt::Step() {
  sqlite3* db = sqlite3_db_handle(stmt_);
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      // From here on a lock is reported instead of retried: running again would start at the first
      // row and hand out rows twice.
      returned_row_ = true;
      return true;
    }
    if (rc == SQLITE_DONE) return false;
    // A table lock of another connection sharing the cache: wait for it and
    // run the statement again, unless rows were already handed out.
    if (IsSharedCacheLock(rc) && !returned_row_) {
      Error locked = SqliteError(db);
      if (WaitForUnlock(db) != SQLITE_OK) {
        sqlite3_reset(stmt_);
        return Fail(locked);
      }
      // The statement must be reset before it can run again; its bound values survive.
      sqlite3_reset(stmt_);
      continue;
    }
    Error err = SqliteError(db);
    sqlite3_reset(stmt_);
    return Fail(err);
  }
}

// Runs the statement to its end and discards any rows. The final reset releases it while keeping
// its bindings, so the caller can rebind some values and run it again.
Status Stmt::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
  }
  Reset();
  return {};
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  returned_row_ = false;
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its size. Using the length keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Stmt::BlobAt(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  // SQLite returns null for a zero-length blob as well as for NULL; IsNull tells them apart.
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Time Stmt::TimeAt(int col) const {
  if (IsNull(col)) return Time();
  auto t = Time::ParseStore(Text(col));
  return t ? *t : Time();
}

// Empty for NULL alone: text that does not parse gives a present but zero Time, through TimeAt.
std::optional<Time> Stmt::OptTimeAt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return TimeAt(col);
}

// ---------------------------------------------------------------- Conn

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails. It holds the message, so it is
    // read before the handle is closed; without a handle the text comes from the code.
    Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(err);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  // The cache owns these statements, including any still marked in use, so a Stmt that outlived
  // its connection would point to a finalized one.
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

Result<sqlite3_stmt*> Conn::PrepareRaw(std::string_view sql) {
  for (;;) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &tail);
    if (rc == SQLITE_OK) {
      // SQLite reports success with no statement for text that is empty or just a comment.
      if (stmt == nullptr) return Fail("empty statement");
      return stmt;
    }
    // Compiling reads the schema, which another connection on the same cache may have locked.
    if (IsSharedCacheLock(rc)) {
      Error locked = SqliteError(db_);
      if (WaitForUnlock(db_) != SQLITE_OK) return Fail(locked);
      continue;
    }
    return Fail(SqliteError(db_));
  }
}

// Hands out a cached statement when its text is known and free, and otherwise compiles one. A null
// flag marks a statement that its Stmt owns and finalizes; a non-null flag points into the cache
// entry, so entries must keep their address while in use.
Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (sql.size() > kCacheMaxSql) {
    auto raw = PrepareRaw(sql);
    if (!raw) return Fail(raw.error());
    return Stmt(*raw, nullptr);
  }
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (it->second.in_use) {
      // The same text is already running on this connection (a nested use):
      // give this caller a statement of its own.
      auto raw = PrepareRaw(sql);
      if (!raw) return Fail(raw.error());
      return Stmt(*raw, nullptr);
    }
    it->second.in_use = true;
    // Moves the entry to the front without invalidating iterators, so the one stored in the cache
    // entry stays valid.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return Stmt(it->second.stmt, &it->second.in_use);
  }
  // Compiled before making room, so SQL that fails does not evict anything.
  auto raw = PrepareRaw(sql);
  if (!raw) return Fail(raw.error());
  // Make room by dropping the least recently used statements not in use.
  for (auto it = lru_.end(); cache_.size() >= kCacheCapacity && it != lru_.begin();) {
    --it;
    auto entry = cache_.find(*it);
    if (entry->second.in_use) continue;
    sqlite3_finalize(entry->second.stmt);
    cache_.erase(entry);
    it = lru_.erase(it);
  }
  // Every cached statement is in use, so this one stays outside the cache and is finalized after
  // use.
  if (cache_.size() >= kCacheCapacity) return Stmt(*raw, nullptr);
  lru_.push_front(key);
  auto [it, inserted] = cache_.emplace(std::move(key), CacheEntry{*raw, true, lru_.begin()});
  return Stmt(*raw, &it->second.in_use);
}

// Takes the write lock at once, so a conflict with another writer shows up here rather than at the
// first write.
Status Conn::Begin() { return Exec("BEGIN IMMEDIATE"); }

Status Conn::Commit() { return Exec("COMMIT"); }

Status Conn::Rollback() {
  // SQLite ends a transaction by itself on some errors, and ROLLBACK outside one would fail.
  if (!InTransaction()) return {};
  return Exec("ROLLBACK");
}

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

int64_t Conn::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

Error Conn::LastError() const { return SqliteError(db_); }

// ---------------------------------------------------------------- Pool

Lease::~Lease() {
  // A lease that was moved from holds no connection and returns nothing.
  if (pool_ != nullptr && conn_) pool_->Release(std::move(conn_));
}

Pool::Pool(std::string uri, Setup setup, int max_open, int max_idle)
    : uri_(std::move(uri)), setup_(std::move(setup)), max_open_(max_open), max_idle_(max_idle) {}

Pool::~Pool() { (void)Close(); }

// Prefers the most recently returned idle connection, then opens a new one while below max_open_,
// and otherwise waits without a time limit. Each wake-up checks everything again from the start.
Result<Lease> Pool::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closing_) return Fail(ClosedError());
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      ++in_use_;
      return Lease(this, std::move(conn));
    }
    if (open_ < max_open_) {
      // The slot is reserved before unlocking, so others cannot exceed the limit while this
      // connection opens. Counting it as in use also makes Close wait for it.
      ++open_;
      ++in_use_;
      lock.unlock();
      auto conn = Conn::Open(uri_);
      Status ready = conn ? (setup_ ? setup_(**conn) : Status{}) : Status(Fail(conn.error()));
      if (!ready) {
        std::unique_ptr<Conn> failed = conn ? std::move(*conn) : nullptr;
        failed.reset();
        lock.lock();
        // Gives the reserved slot back and wakes the waiters, one of which may now open a
        // connection.
        --open_;
        --in_use_;
        cv_.notify_all();
        return Fail(ready.error());
      }
      return Lease(this, std::move(*conn));
    }
    cv_.wait(lock);
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  // A transaction left open by a holder must not leak into the next lease.
  if (conn->InTransaction()) (void)conn->Rollback();
  // If the rollback did not end the transaction, the connection is closed rather than reused.
  bool reusable = !conn->InTransaction();
  std::unique_ptr<Conn> to_close;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --in_use_;
    // With max_idle_ at 2 and two already idle, a third returned connection is closed and open_
    // drops by one.
    if (!closing_ && reusable && static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      to_close = std::move(conn);
    }
    // Callers of Acquire and Close wait on the same condition variable, so waking just one might
    // miss the one that can proceed.
    cv_.notify_all();
  }
  to_close.reset();
}

// Blocks until each lease is returned, so a thread that calls it while holding a lease waits for
// itself. The destructor goes through here too.
Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Set before waiting, so that connections returned meanwhile are closed by Release instead of
    // becoming idle again.
    closing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return in_use_ == 0; });
    idle = std::move(idle_);
    idle_.clear();
    open_ -= static_cast<int>(idle.size());
  }
  idle.clear();
  return {};
}

bool Pool::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closing_;
}

Pool::Stats Pool::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Read under one lock, so open equals idle plus in use; connections still being opened count as
  // in use.
  return Stats{open_, static_cast<int>(idle_.size()), in_use_};
}

}  // namespace halcyra::db
