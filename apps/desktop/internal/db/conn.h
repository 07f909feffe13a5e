// Connections and the connection pool behind a DB handle. Internal to the
// package: stores use db.h.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/db/value.h"

namespace varlo::db::internal {

// SQLite's error of `rc` on `db` (its message, or the code's text without a
// connection) with a SqliteError payload.
base::Error SqliteErr(sqlite3* db, int rc);

// One SQLite connection with the handle's settings applied. While a
// statement steps, `active` points at its context so the progress handler can
// stop it.
//
// The connection keeps its recently used single statements prepared, keyed by
// their SQL text: the stores run the same few statements over and over, and
// preparing one costs more than running it. A statement is taken out of the
// cache while in use (so two open result sets of one text get two
// statements) and put back reset and cleared of its bindings, so a cached
// statement never holds a read snapshot or a pointer to a caller's value.
class Conn {
 public:
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path, Mode mode);
  ~Conn();

  sqlite3* raw() const { return db_; }

  // Runs `hook` after every commit on this connection (null: none); the
  // automatic checkpoint keeps its size.
  void SetCommitHook(std::shared_ptr<std::function<void()>> hook);

  // At most this many statements stay prepared per connection.
  static constexpr size_t kStatementCacheSize = 64;

  // A prepared statement of exactly one statement `sql` (none for text that
  // holds no statement; `tail` then receives the rest), from the cache when
  // it holds one. Text with several statements is prepared as usual: `tail`
  // points after the first, and the statement is not cached.
  base::Result<sqlite3_stmt*> Prepare(std::string_view sql, const char** tail);
  // Gives back a statement from Prepare: reset, cleared and cached when it
  // was the whole of its text; finalized otherwise or when the cache is full.
  void Recycle(sqlite3_stmt* st);

  // Marks `ctx` as the context of the statements stepped until the guard dies.
  class ActiveGuard {
   public:
    ActiveGuard(Conn* c, const base::Context* ctx) : c_(c), prev_(c->active_) { c->active_ = ctx; }
    ~ActiveGuard() { c_->active_ = prev_; }

   private:
    Conn* c_;
    const base::Context* prev_;
  };

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  static int OnProgress(void* self);
  struct Cached {
    sqlite3_stmt* stmt;
    uint64_t last_use;
  };
  static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages);
  sqlite3* db_;
  std::shared_ptr<std::function<void()>> commit_hook_;
  const base::Context* active_ = nullptr;
  std::unordered_map<std::string, Cached> cache_;         // idle statements by SQL text
  std::unordered_map<sqlite3_stmt*, std::string> owned_;  // statements out, by their text
  uint64_t uses_ = 0;
};

class Pool;

// Exclusive use of one pooled connection; gives it back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();
  Conn* conn() const { return conn_.get(); }
  void Release();
  // Closes the connection instead of giving it back, for one whose settings
  // could not be restored.
  void Discard();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string path, Mode mode, int max_open)
      : path_(std::move(path)), mode_(mode), max_open_(max_open) {}

  Mode mode() const { return mode_; }
  const std::string& path() const { return path_; }

  // Opens the first connection now so that a bad path fails at once.
  base::Status Warm();

  // See DB::OnCommit.
  void SetCommitHook(std::function<void()> fn);

  // An idle connection, a new one while fewer than max_open exist, or the
  // next one given back. Fails when the context ends, the pool is closed,
  // or every connection is held by the calling thread itself (it would wait
  // for itself forever).
  base::Result<Lease> Acquire(const base::Context& ctx);
  void Return(std::unique_ptr<Conn> conn);
  void Discard(std::unique_ptr<Conn> conn);
  base::Status Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::string path_;
  const Mode mode_;
  const int max_open_;
  int open_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::vector<std::pair<Conn*, std::thread::id>> holders_;
  // Shared with the connections' SQLite hooks, which outlive no connection.
  std::shared_ptr<std::function<void()>> commit_hook_;
};

// What a Tx holds: the leased connection (a transaction on a handle) or just
// the parent's connection (a savepoint).
struct RowsState;
struct TxState {
  ~TxState();
  // Finishes the result sets still open on this transaction, so their
  // statements go back to the connection while this transaction holds it.
  void FinishOpenRows();
  // Lowers the connection's synchronous level to NORMAL (if it is higher)
  // until ReleaseConnection; only before the transaction begins.
  base::Status Relax(const base::Context& ctx);
  // Restores what Relax changed and gives the connection back (closes it
  // when the setting cannot be restored, so no later commit inherits it).
  void ReleaseConnection();
  Lease lease;  // empty for a savepoint
  Conn* conn = nullptr;
  std::string savepoint;  // "" for a transaction
  int depth = 0;
  bool done = false;
  std::vector<RowsState*> open_rows;
  int64_t restore_synchronous = -1;  // the level Relax replaced, or -1
};

// What a Rows holds: the statement, its context, and the lease when the
// result set was opened on a handle, or the transaction it was opened on.
struct RowsState {
  ~RowsState();
  void Finish();
  sqlite3_stmt* stmt = nullptr;
  Conn* conn = nullptr;
  Lease lease;
  TxState* owner = nullptr;
  base::Context ctx = base::Context::Background();
  std::optional<base::Error> err;
  std::vector<std::string> names;
  bool on_row = false;
};

// Runs every statement of `sql` on `conn`.
base::Result<ExecResult> ExecOn(Conn* conn, const base::Context& ctx, std::string_view sql,
                                const Args& args);
// Prepares and binds the one statement of `sql`; the Rows takes `lease`
// (a query on a handle) or registers with `owner` (a query in a transaction).
base::Result<Rows> QueryOn(Conn* conn, Lease lease, TxState* owner, const base::Context& ctx,
                           std::string_view sql, const Args& args);

}  // namespace varlo::db::internal
