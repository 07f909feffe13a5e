/*
 * Carries a statement from a handle or an open transaction down to the connection that runs it. A
 * handle leases a connection from its pool for each call; a transaction keeps one lease from BEGIN
 * until it ends, and savepoints borrow that connection without a lease of their own. Transaction
 * state moves one way, from open to done, and the done mark is set before the closing SQL runs, so
 * an ending is attempted once. Open result sets must be finished before that SQL, and the
 * connection is let go only after it.
 */
#include "internal/db/db.h"

#include <sqlite3.h>

#include "internal/base/format.h"
#include "internal/db/conn.h"

namespace varlo::db {

// The comparison is with the primary code (19), so it relies on the payload holding primary codes;
// an extended one such as SQLITE_CONSTRAINT_UNIQUE (2067) would not match.
bool IsConstraint(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  return e && e->code == SQLITE_CONSTRAINT;
}

// Ties the base package's own copies of these codes to sqlite3.h: if one differs, the build stops
// instead of errors being classed wrongly.
static_assert(base::kSqliteReadOnly == SQLITE_READONLY && base::kSqliteCorrupt == SQLITE_CORRUPT &&
              base::kSqliteFull == SQLITE_FULL && base::kSqliteNotADatabase == SQLITE_NOTADB);

bool IsCorrupt(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  return e && (e->code == SQLITE_CORRUPT || e->code == SQLITE_NOTADB);
}

// SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so 3.42.0 is 3042000. The
// call asks the library in use at run time, not the header.
bool HasFTS5SecureDelete() { return sqlite3_libversion_number() >= 3042000; }

// Failures are not returned here but stored in the Row, so a caller meets them, ErrNoRows
// included, when it scans.
Row Querier::QueryRowArgs(const base::Context& ctx, std::string_view sql, const Args& args) {
  auto rows = QueryArgs(ctx, sql, args);
  if (!rows) return Row(rows.error());
  if (!rows->Next()) {
    // Next is false both at the end of the rows and on a failure; only Err tells an empty result
    // from an interrupted or broken one.
    if (auto st = rows->Err(); !st) return Row(st.error());
    return Row(ErrNoRows);
  }
  std::vector<Value> values;
  std::vector<std::string> names;
  for (int i = 0; i < rows->ColumnCount(); ++i) {
    values.push_back(rows->Column(i));
    names.push_back(rows->ColumnName(i));
  }
  rows->Close();
  return Row(std::move(values), std::move(names));
}

base::Result<Tx> Querier::Begin(const base::Context& ctx) {
  return Begin(ctx, Durability::kSynced);
}

// ---- Tx ----

Tx::Tx(std::unique_ptr<internal::TxState> state) : state_(std::move(state)) {}
Tx::Tx(Tx&&) noexcept = default;

Tx::~Tx() {
  // A moved-from Tx has a null state and must not roll back what its new owner now holds.
  if (state_ && !state_->done) (void)Rollback();
}

base::Status Tx::Commit() {
  if (!state_ || state_->done) return ErrTxDone;
  internal::TxState& s = *state_;
  s.done = true;
  // Result sets still open have to hand back their statements while this transaction still has the
  // connection.
  s.FinishOpenRows();
  const auto bg = base::Context::Background();
  if (!s.savepoint.empty()) {
    auto r = internal::ExecOn(s.conn, bg, "RELEASE " + s.savepoint, Args());
    // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so the second
    // RELEASE is needed to remove it. The first error is the one reported.
    if (!r) {
      (void)internal::ExecOn(s.conn, bg, "ROLLBACK TO " + s.savepoint + "; RELEASE " + s.savepoint,
                             Args());
      return r.error();
    }
    return base::Ok();
  }
  auto r = internal::ExecOn(s.conn, bg, "COMMIT", Args());
  if (!r && !sqlite3_get_autocommit(s.conn->raw())) {
    // A failed COMMIT leaves the transaction open; the connection must not go
    // back to the handle that way.
    (void)internal::ExecOn(s.conn, bg, "ROLLBACK", Args());
  }
  // This comes after COMMIT or ROLLBACK because a relaxed transaction's synchronous level can only
  // be restored outside a transaction.
  s.ReleaseConnection();
  if (!r) return r.error();
  return base::Ok();
}

base::Status Tx::Rollback() {
  if (!state_ || state_->done) return ErrTxDone;
  internal::TxState& s = *state_;
  s.done = true;
  s.FinishOpenRows();
  const auto bg = base::Context::Background();
  base::Result<ExecResult> r;
  if (!s.savepoint.empty()) {
    r = internal::ExecOn(s.conn, bg, "ROLLBACK TO " + s.savepoint + "; RELEASE " + s.savepoint,
                         Args());
  } else if (!sqlite3_get_autocommit(s.conn->raw())) {
    // (An interrupted write may already have rolled the transaction back.)
    r = internal::ExecOn(s.conn, bg, "ROLLBACK", Args());
  }
  s.ReleaseConnection();
  if (!r) return r.error();
  return base::Ok();
}

base::Result<ExecResult> Tx::ExecArgs(const base::Context& ctx, std::string_view sql,
                                      const Args& args) {
  if (!state_ || state_->done) return ErrTxDone;
  return internal::ExecOn(state_->conn, ctx, sql, args);
}

base::Result<Rows> Tx::QueryArgs(const base::Context& ctx, std::string_view sql, const Args& args) {
  if (!state_ || state_->done) return ErrTxDone;
  // The empty lease marks a borrowed connection. The registered owner is the heap-held state,
  // whose address stays the same when the Tx itself is moved.
  return internal::QueryOn(state_->conn, internal::Lease(), state_.get(), ctx, sql, args);
}

base::Result<Tx> Tx::Begin(const base::Context& ctx, Durability) {
  if (!state_ || state_->done) return ErrTxDone;
  auto child = std::make_unique<internal::TxState>();
  child->conn = state_->conn;
  child->depth = state_->depth + 1;
  // Names follow nesting depth: the first level is varlo_sp_1, one inside it varlo_sp_2. Siblings
  // reuse a name, which works because the earlier one was released first.
  child->savepoint = base::Sprintf("varlo_sp_%d", child->depth);
  TRY(internal::ExecOn(child->conn, ctx, "SAVEPOINT " + child->savepoint, Args()));
  return Tx(std::move(child));
}

base::Status WithTx(const base::Context& ctx, Querier& q, Durability durability,
                    const std::function<base::Status(Tx& tx)>& fn) {
  Tx tx = TRY(q.Begin(ctx, durability));
  if (auto st = fn(tx); !st) {
    (void)tx.Rollback();
    return st;
  }
  // If `fn` has already ended the transaction itself and returned success, this yields ErrTxDone.
  return tx.Commit();
}

// ---- DB ----

DB::DB(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
DB::~DB() { (void)Close(); }

base::Status DB::Close() { return pool_->Close(); }

Mode DB::mode() const { return pool_->mode(); }

void DB::OnCommit(std::function<void()> fn) { pool_->SetCommitHook(std::move(fn)); }

base::Result<ExecResult> DB::ExecArgs(const base::Context& ctx, std::string_view sql,
                                      const Args& args) {
  internal::Lease lease = TRY(pool_->Acquire(ctx));
  return internal::ExecOn(lease.conn(), ctx, sql, args);
}

base::Result<Rows> DB::QueryArgs(const base::Context& ctx, std::string_view sql, const Args& args) {
  internal::Lease lease = TRY(pool_->Acquire(ctx));
  // The pointer is read before the lease is moved: arguments are evaluated in no fixed order, and
  // a moved-from lease has no connection.
  internal::Conn* conn = lease.conn();
  return internal::QueryOn(conn, std::move(lease), nullptr, ctx, sql, args);
}

base::Result<Tx> DB::Begin(const base::Context& ctx, Durability durability) {
  auto state = std::make_unique<internal::TxState>();
  state->lease = TRY(pool_->Acquire(ctx));
  state->conn = state->lease.conn();
  // The level can only change outside a transaction; the state puts it back
  // when it lets the connection go, on every path from here.
  if (durability == Durability::kRelaxed && mode() == Mode::kWrite) TRY(state->Relax(ctx));
  // The write handle's transactions take the write lock at once, so one
  // never has to upgrade a read lock (and wait) halfway through.
  const char* begin = mode() == Mode::kWrite ? "BEGIN IMMEDIATE" : "BEGIN";
  TRY(internal::ExecOn(state->conn, ctx, begin, Args()));
  return Tx(std::move(state));
}

base::Result<std::unique_ptr<DB>> Connect(std::string_view path, Mode mode) {
  auto pool =
      std::make_shared<internal::Pool>(std::string(path), mode, mode == Mode::kWrite ? 1 : 4);
  TRY(pool->Warm());
  return std::make_unique<DB>(std::move(pool));
}

}  // namespace varlo::db
