// Handles on the local SQLite database.
//
// The program opens its database file twice: the write handle (Open), the
// only one that changes the database, holds a single connection, so every
// write in the process is serialised; the read-only handle (OpenReadOnly)
// holds up to four connections with query_only set and serves lists and
// search beside a running write.
//
// Querier is "whatever runs statements": a handle or an open transaction.
// Stores take a Querier&, so code already inside a transaction passes the
// transaction and never waits for the connection that transaction holds.
// Begin on a Querier opens a transaction on a handle and a savepoint inside a
// transaction, so a store's multi-statement operation is atomic either way.
//
// Every operation takes a context; a context that ends interrupts a running
// statement (through SQLite's progress handler) and a wait for a connection,
// and the operation fails with the context's error.
//
// Durability: the write handle syncs its log at every commit (synchronous =
// FULL), so a commit has reached the disk when it returns and what the user
// did survives a power cut. A transaction that only stores what a server can
// give again (fetched mail) may ask for kRelaxed: its commit is as atomic and
// survives a crash of the program, but a power cut may undo it (never corrupt
// the file); the next synced commit or checkpoint makes it durable too.
//
// Errors: SQLite's failures carry its message ("UNIQUE constraint failed:
// accounts.email") and a SqliteError payload (As<SqliteError>).
//
// A store's operation, written once for both kinds of Querier:
//
//   base::Status Accounts::Rename(const base::Context& ctx, const std::string& id,
//                                 const std::string& name) {
//     return db::WithTx(ctx, q_, [&](db::Tx& tx) -> base::Status {
//       TRY(tx.Exec(ctx, "UPDATE accounts SET display_name = ? WHERE id = ?", name, id));
//       ...
//       return base::Ok();
//     });
//   }
//
// Thread-safety: DB is safe for concurrent use. Tx and Rows belong to one
// thread at a time; a Tx must outlive the Rows and savepoints made from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/syserr.h"
#include "internal/db/rows.h"
#include "internal/db/value.h"

namespace varlo::db {

// The payload of every error SQLite reports (the log's classes read it too).
using SqliteError = base::SqliteError;

// True when `err` (or what it wraps) is a refused constraint: CHECK, NOT NULL,
// UNIQUE, PRIMARY KEY or FOREIGN KEY.
bool IsConstraint(const base::Error& err);

// True when `err` (or what it wraps) is SQLite finding a damaged database or
// index (SQLITE_CORRUPT, SQLITE_NOTADB).
bool IsCorrupt(const base::Error& err);

// A statement on a handle that has been closed.
inline const base::Error ErrClosed = base::Error::New("sql: database is closed");

// A statement on a Tx that has already been committed or rolled back.
inline const base::Error ErrTxDone =
    base::Error::New("sql: transaction has already been committed or rolled back");

// A statement on a handle whose every connection the calling thread already
// holds (an open transaction or result set): waiting would never end. Run the
// statement through the transaction, or close the result set first.
inline const base::Error ErrConnectionHeld =
    base::Error::New("db: the calling thread already holds every connection of this handle");

// Whether this SQLite can set FTS5's persistent secure-delete option
// (SQLite 3.42 and later). Where it cannot, deleted index rows leave their
// terms in the index segments until the index is rebuilt or optimised.
bool HasFTS5SecureDelete();

struct ExecResult {
  int64_t rows_affected = 0;   // rows changed by the last statement
  int64_t last_insert_id = 0;  // rowid of the connection's last insert
};

// How a transaction's commit meets a power cut (see the top of this file).
enum class Durability {
  kSynced,   // the handle's own setting: every commit synced
  kRelaxed,  // synchronous = NORMAL for this transaction only
};

class Tx;

class Querier {
 public:
  virtual ~Querier() = default;

  // Runs every statement in `sql` in turn (a script may hold several); the
  // arguments are consumed in order by their "?" marks. A count of arguments
  // that differs from the marks is an error.
  template <class... T>
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, const T&... args) {
    return ExecArgs(ctx, sql, Args(args...));
  }

  // Runs one statement and returns its result set.
  template <class... T>
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const T&... args) {
    return QueryArgs(ctx, sql, Args(args...));
  }

  // Runs one statement and keeps its first row; the statement is finished
  // (and its connection released) before this returns.
  template <class... T>
  Row QueryRow(const base::Context& ctx, std::string_view sql, const T&... args) {
    return QueryRowArgs(ctx, sql, Args(args...));
  }

  virtual base::Result<ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                            const Args& args) = 0;
  virtual base::Result<Rows> QueryArgs(const base::Context& ctx, std::string_view sql,
                                       const Args& args) = 0;
  Row QueryRowArgs(const base::Context& ctx, std::string_view sql, const Args& args);

  // A transaction (on a handle) or a savepoint (inside a transaction). It is
  // rolled back when destroyed without Commit. A savepoint commits with its
  // transaction, whatever durability it asks for; the read-only handle
  // ignores it.
  base::Result<Tx> Begin(const base::Context& ctx);
  virtual base::Result<Tx> Begin(const base::Context& ctx, Durability durability) = 0;
};

namespace internal {
class Pool;
struct TxState;
}  // namespace internal

class Tx final : public Querier {
 public:
  explicit Tx(std::unique_ptr<internal::TxState> state);
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;  // rolls back unless committed or rolled back

  // Ends the transaction. After either (successful or not) the Tx is done:
  // its connection goes back to the handle, and further statements fail.
  base::Status Commit();
  base::Status Rollback();

  base::Result<ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                    const Args& args) override;
  base::Result<Rows> QueryArgs(const base::Context& ctx, std::string_view sql,
                               const Args& args) override;
  using Querier::Begin;
  base::Result<Tx> Begin(const base::Context& ctx, Durability durability) override;

 private:
  std::unique_ptr<internal::TxState> state_;
};

// Runs `fn` in a transaction of `q` (a savepoint when `q` is a transaction)
// and commits when it succeeds; on its first error everything is rolled back
// and that error returned unchanged.
base::Status WithTx(const base::Context& ctx, Querier& q, Durability durability,
                    const std::function<base::Status(Tx& tx)>& fn);
inline base::Status WithTx(const base::Context& ctx, Querier& q,
                           const std::function<base::Status(Tx& tx)>& fn) {
  return WithTx(ctx, q, Durability::kSynced, fn);
}

// Which per-connection settings a handle applies.
enum class Mode {
  kWrite,     // one connection; foreign keys, WAL, synchronous FULL, secure_delete, busy 5000 ms
  kReadOnly,  // up to four connections; foreign keys, query_only, busy 5000 ms
};

class DB final : public Querier {
 public:
  explicit DB(std::shared_ptr<internal::Pool> pool);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB() override;  // Close()

  // Closes the idle connections now and each leased one when its holder
  // (a Rows or Tx) lets it go. Later calls fail. Safe to call twice.
  base::Status Close();

  Mode mode() const;

  // Runs `fn` on the committing thread right after each commit of this
  // handle reaches the log (a null `fn` removes it). For tests that stop a
  // process at a chosen commit; set it while no connection is in use.
  void OnCommit(std::function<void()> fn);

  base::Result<ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                    const Args& args) override;
  base::Result<Rows> QueryArgs(const base::Context& ctx, std::string_view sql,
                               const Args& args) override;
  using Querier::Begin;
  base::Result<Tx> Begin(const base::Context& ctx, Durability durability) override;

 private:
  std::shared_ptr<internal::Pool> pool_;
};

// Opens a handle on `path` with the settings of `mode` and runs nothing else:
// no file preparation, no migration. The path is a plain file path (never
// URI text; '?' and '#' are ordinary characters) or ":memory:" for a private
// in-memory database. A write handle creates a missing file; a read-only
// handle requires it. One connection is opened at once, so a file that cannot
// be opened fails here.
base::Result<std::unique_ptr<DB>> Connect(std::string_view path, Mode mode);

// The snippet function of mail content, (plain text, HTML) -> snippet; the
// migrations that recompute stored snippets call it.
using SnippetFunc = std::function<std::string(std::string_view text, std::string_view html)>;

// The program's write handle: refuses a symbolic link and creates the file
// privately, connects, applies every pending migration and makes the database
// files private. Errors: "prepare database: %w", the driver's error, a
// migration error, "harden database: %w".
base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, std::string_view path,
                                       SnippetFunc snippet);

// The program's read-only handle on a database that Open has prepared.
base::Result<std::unique_ptr<DB>> OpenReadOnly(std::string_view path);

}  // namespace varlo::db
