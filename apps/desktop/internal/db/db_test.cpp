/*
 * Exercises handles, transactions, result sets and value binding against real SQLite files in a
 * temporary directory. The fixture opens a write handle with one table `t`, and tests that need a
 * second view of the file add a read-only handle. Since the write handle has a single connection,
 * a test must end its transaction or result set before using that handle again on the same thread;
 * many of the inner blocks exist for that. The last tests open their own databases to check paths,
 * closing and log syncs.
 */
#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/context.h"
#include "internal/db/synccount_testutil.h"
#include "internal/db/test_helpers.h"

namespace varlo::db {
namespace {

using dbtest::Bg;
using dbtest::TempDir;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::unique_ptr<DB> MustConnect(const std::string& path, Mode mode) {
  auto db = Connect(path, mode);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
  return std::move(*db);
}

// The table has a column for each storage kind, and `u` is UNIQUE so that a test can provoke a
// constraint failure.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("mail.db");
    w_ = MustConnect(path_, Mode::kWrite);
    ASSERT_TRUE(
        w_->Exec(Bg(),
                 "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, n INTEGER, b BLOB, d REAL, "
                 "u TEXT UNIQUE)"));
  }
  // Members are destroyed in reverse order, so the handle closes its database before the directory
  // object goes away.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> w_;
};

TEST_F(DBTest, CommitHookSeesEachCommitOnceItIsInTheLog) {
  int commits = 0;
  int64_t rows_seen = -1;
  // The hook needs a handle of its own: it runs on the committing thread while that thread still
  // holds the writer's only connection, so a query through `w_` would be refused.
  auto reader = MustConnect(path_, Mode::kReadOnly);
  w_->OnCommit([&] {
    ++commits;
    // Another connection already reads what was committed.
    (void)reader->QueryRow(Bg(), "SELECT COUNT(*) FROM t").Scan(rows_seen);
  });
  ASSERT_TRUE(w_->Exec(Bg(), "INSERT INTO t (s) VALUES ('one')"));
  // A statement outside a transaction commits by itself, so it counts as one.
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(rows_seen, 1);
  {
    auto tx = w_->Begin(Bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO t (s) VALUES ('two')"));
    ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO t (s) VALUES ('three')"));
    ASSERT_TRUE(tx->Commit());
  }
  // Two inserts in one transaction raise the count by one, from 1 to 2, while the reader sees all
  // three rows.
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(rows_seen, 3);
  {
    auto tx = w_->Begin(Bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Bg(), "INSERT INTO t (s) VALUES ('four')"));
    ASSERT_TRUE(tx->Rollback());
  }
  ASSERT_TRUE(
      w_->QueryRow(Bg(), "SELECT COUNT(*) FROM t").Scan(rows_seen));  // reads commit nothing
  EXPECT_EQ(commits, 2);
  // The hook captures locals of this test by reference, and `w_` outlives them, so it is removed
  // before they go.
  w_->OnCommit(nullptr);
  ASSERT_TRUE(w_->Exec(Bg(), "INSERT INTO t (s) VALUES ('five')"));
  EXPECT_EQ(commits, 2);
}

TEST_F(DBTest, BindsAndScansEveryKind) {
  std::optional<std::string> none;
  // The "é" takes two bytes in UTF-8, so length 7 covers "héllo" (6 bytes) and the NUL but not the
  // "x": the text must be bound by length, not up to a terminator. The integer, 2 to the power 40,
  // does not fit in 32 bits.
  auto r = w_->Exec(Bg(), "INSERT INTO t (s, n, b, d, u) VALUES (?, ?, ?, ?, ?)",
                    std::string_view("héllo\0x", 7), int64_t{1} << 40,
                    Blob{std::string("\0\1\2", 3)}, 2.5, none);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);
  // Both rows now hold NULL in the UNIQUE column, which SQLite permits because NULLs count as
  // distinct.
  ASSERT_TRUE(w_->Exec(Bg(), "INSERT INTO t (s, n, u) VALUES (?, ?, ?)", "x", true, nullptr));

  std::string s;
  int64_t n = 0;
  Blob b;
  double d = 0;
  // It starts with a value so that the later check shows a scanned NULL clears the destination,
  // not just leaves it alone.
  std::optional<std::string> u = "set";
  ASSERT_TRUE(w_->QueryRow(Bg(), "SELECT s, n, b, d, u FROM t WHERE id = 1").Scan(s, n, b, d, u));
  EXPECT_EQ(s, std::string("héllo\0x", 7));
  EXPECT_EQ(n, int64_t{1} << 40);
  EXPECT_EQ(b.bytes, std::string("\0\1\2", 3));
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(u.has_value());

  bool flag = false;
  int small = 0;
  // One stored 1 is read twice, as a bool and as an int, to cover both conversions.
  ASSERT_TRUE(w_->QueryRow(Bg(), "SELECT n, n FROM t WHERE id = 2").Scan(flag, small));
  EXPECT_TRUE(flag);
  EXPECT_EQ(small, 1);

  // NULL into a plain string, a wrong count of destinations, no row at all.
  auto null_err = w_->QueryRow(Bg(), "SELECT u FROM t WHERE id = 1").Scan(s);
  ASSERT_FALSE(null_err);
  EXPECT_EQ(
      null_err.error().text(),
      "sql: Scan error on column index 0, name \"u\": converting NULL to string is unsupported");
  auto count_err = w_->QueryRow(Bg(), "SELECT s, n FROM t WHERE id = 1").Scan(s);
  ASSERT_FALSE(count_err);
  EXPECT_EQ(count_err.error().text(), "sql: expected 2 destination arguments in Scan, not 1");
  // The query itself reports nothing; the missing row comes out of Scan as ErrNoRows.
  auto none_err = w_->QueryRow(Bg(), "SELECT s FROM t WHERE id = 99").Scan(s);
  ASSERT_FALSE(none_err);
  EXPECT_TRUE(base::Is(none_err.error(), ErrNoRows));
}

TEST_F(DBTest, ListsBindOneMarkPerIdInChunks) {
  std::vector<std::string> ids;
  // One transaction around the loop means one synced commit instead of 1203.
  Tx tx = *w_->Begin(Bg());
  for (int i = 0; i < 1203; ++i) {
    ids.push_back("m_" + std::to_string(i));
    ASSERT_TRUE(tx.Exec(Bg(), "INSERT INTO t (s) VALUES (?)", ids.back()));
  }
  ASSERT_TRUE(tx.Commit());
  auto chunks = Chunks(ids);
  // 1203 ids make three chunks; the last holds 203, which leaves 1000 for the first two.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].size(), 203u);
  int64_t total = 0;
  for (auto chunk : chunks) {
    int64_t n = 0;
    std::string marks;
    // Builds one mark per id without a leading comma: three ids give "?,?,?". The chunk is then
    // passed as a single argument that supplies one value per mark.
    for (size_t i = 0; i < chunk.size(); ++i) marks += i ? ",?" : "?";
    ASSERT_TRUE(
        w_->QueryRow(Bg(), "SELECT COUNT(*) FROM t WHERE s IN (" + marks + ")", chunk).Scan(n));
    total += n;
  }
  EXPECT_EQ(total, 1203);
  // No ids give no chunks, so a loop over them never builds an empty IN list.
  EXPECT_TRUE(Chunks(std::vector<int>{}).empty());
}

TEST_F(DBTest, ExecRunsEveryStatementAndChecksArgumentCount) {
  // Arguments run on across the statements: "a" goes to the first insert, "b" and 2 to the second.
  ASSERT_TRUE(w_->Exec(Bg(), "INSERT INTO t (s) VALUES (?); INSERT INTO t (s, n) VALUES (?, ?);",
                       "a", "b", 2));
  int64_t n = 0;
  ASSERT_TRUE(w_->QueryRow(Bg(), "SELECT COUNT(*) FROM t").Scan(n));
  EXPECT_EQ(n, 2);

  auto too_few = w_->Exec(Bg(), "INSERT INTO t (s, n) VALUES (?, ?)", "a");
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error().text(), "sql: expected 2 arguments, got 1");
  // A surplus argument is refused as well, and the next line checks that Query counts them too.
  EXPECT_FALSE(w_->Exec(Bg(), "INSERT INTO t (s) VALUES (?)", "a", "b"));
  EXPECT_FALSE(w_->Query(Bg(), "SELECT * FROM t WHERE s = ?"));
}

TEST_F(DBTest, ConstraintErrorsCarrySqliteText) {
  ASSERT_TRUE(w_->Exec(Bg(), "INSERT INTO t (u) VALUES ('x')"));
  auto dup = w_->Exec(Bg(), "INSERT INTO t (u) VALUES ('x')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.u");
  EXPECT_TRUE(IsConstraint(dup.error()));
  // A syntax error also comes from SQLite but with another code, which shows that IsConstraint
  // looks at the code and not just at the kind of payload.
  auto syntax = w_->Exec(Bg(), "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(IsConstraint(syntax.error()));
}

TEST_F(DBTest, TransactionsCommitRollBackAndNest) {
  {
    Tx tx = *w_->Begin(Bg());
    ASSERT_TRUE(tx.Exec(Bg(), "INSERT INTO t (s) VALUES ('kept')"));
    {
      // A savepoint rolled back inside a committed transaction.
      Tx inner = *tx.Begin(Bg());
      ASSERT_TRUE(inner.Exec(Bg(), "INSERT INTO t (s) VALUES ('inner')"));
    }
    {
      Tx inner = *tx.Begin(Bg());
      ASSERT_TRUE(inner.Exec(Bg(), "INSERT INTO t (s) VALUES ('inner-kept')"));
      ASSERT_TRUE(inner.Commit());
    }
    ASSERT_TRUE(tx.Commit());
    // The Tx object still exists but is done, so both a statement and a second Commit are refused
    // before reaching SQLite.
    EXPECT_TRUE(base::Is(tx.Exec(Bg(), "SELECT 1").error(), ErrTxDone));
    EXPECT_TRUE(base::Is(tx.Commit().error(), ErrTxDone));
  }
  {
    // The block ends the transaction before the query below, which needs the same single
    // connection on the same thread.
    Tx tx = *w_->Begin(Bg());
    ASSERT_TRUE(tx.Exec(Bg(), "INSERT INTO t (s) VALUES ('dropped')"));
  }  // destroyed without Commit
  auto rows = w_->Query(Bg(), "SELECT s FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string s;
    ASSERT_TRUE(rows->Scan(s));
    got.push_back(s);
  }
  ASSERT_TRUE(rows->Err());
  EXPECT_EQ(got, (std::vector<std::string>{"kept", "inner-kept"}));
}

// Statements are kept prepared per connection and reused; a reused one must
// start with fresh bindings and no read snapshot, two open result sets of one
// text must not share a statement, and a transaction that ends with a result
// set still open must leave the connection usable.
TEST_F(DBTest, ReusedStatementsStartAfresh) {
  ASSERT_TRUE(w_->Exec(Bg(), "INSERT INTO t (n) VALUES (1), (2), (3)"));
  // Takes the Rows by value, so the result set dies with the call and its statement and connection
  // are given back before the next query.
  auto ns = [](Rows rows) {
    std::vector<int64_t> out;
    while (rows.Next()) {
      int64_t n = 0;
      EXPECT_TRUE(rows.Scan(n));
      out.push_back(n);
    }
    EXPECT_TRUE(rows.Err());
    return out;
  };
  constexpr std::string_view kAbove = "SELECT n FROM t WHERE n > ? ORDER BY n";
  // The order 0, 2, 1 should give {1,2,3}, {3} and {2,3}; a binding left over from the previous
  // round would show up as a wrong list.
  for (int64_t above : {0, 2, 1}) {
    std::vector<int64_t> want;
    for (int64_t n = above + 1; n <= 3; ++n) want.push_back(n);
    EXPECT_EQ(ns(*w_->Query(Bg(), kAbove, above)), want) << above;
  }

  {
    Tx tx = *w_->Begin(Bg());
    Rows outer = *tx.Query(Bg(), kAbove, 0);
    ASSERT_TRUE(outer.Next());
    // This runs the text of `outer` again while `outer` stands on 1. With a shared statement, the
    // second query would reset the first; instead `outer` goes on to 2 below.
    EXPECT_EQ(ns(*tx.Query(Bg(), kAbove, 1)), (std::vector<int64_t>{2, 3}));
    int64_t n = 0;
    ASSERT_TRUE(outer.Next());
    ASSERT_TRUE(outer.Scan(n));
    EXPECT_EQ(n, 2);
    ASSERT_TRUE(tx.Commit());  // with `outer` unfinished
    // Commit has finished the open result set, so Next returns false here and does not step a
    // statement the Tx no longer owns.
    EXPECT_FALSE(outer.Next());
  }
  EXPECT_EQ(ns(*w_->Query(Bg(), kAbove, 0)), (std::vector<int64_t>{1, 2, 3}));

  // A reader's abandoned result set holds no snapshot once given back.
  auto r = MustConnect(path_, Mode::kReadOnly);
  constexpr std::string_view kCount = "SELECT COUNT(*) FROM t";
  {
    Rows rows = *r->Query(Bg(), kCount);
    // Stepping to a row opens a read snapshot with three rows in it. The result set is then
    // dropped without being read to its end.
    ASSERT_TRUE(rows.Next());
  }
  ASSERT_TRUE(w_->Exec(Bg(), "INSERT INTO t (n) VALUES (4)"));
  int64_t count = 0;
  ASSERT_TRUE(r->QueryRow(Bg(), kCount).Scan(count));
  // The same text is asked again on the read handle; a snapshot still held from before the insert
  // would give 3.
  EXPECT_EQ(count, 4);

  // More texts than the cache keeps: each still runs.
  for (int i = 0; i < 100; ++i) {
    int64_t got = 0;
    ASSERT_TRUE(w_->QueryRow(Bg(), "SELECT " + std::to_string(i) + " + ?", 1).Scan(got));
    EXPECT_EQ(got, i + 1);
  }
}

TEST_F(DBTest, WithTxCommitsOrRollsBackOnTheFirstError) {
  const base::Error boom = base::Error::New("boom");
  // The insert comes before the failure, so a failed run has a row to undo. Taking a Querier lets
  // the same code run on the handle and inside a transaction.
  auto insert_then = [&](Querier& q, std::optional<base::Error> fail) {
    return WithTx(Bg(), q, [&](Tx& tx) -> base::Status {
      TRY(tx.Exec(Bg(), "INSERT INTO t (s) VALUES ('x')"));
      if (fail) return *fail;
      return base::Ok();
    });
  };
  ASSERT_TRUE(insert_then(*w_, std::nullopt));
  auto st = insert_then(*w_, boom);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), boom));
  {
    // Inside an open transaction the same code uses a savepoint.
    Tx outer = *w_->Begin(Bg());
    // Only the savepoint is undone; `outer` stays open and takes the next insert.
    ASSERT_FALSE(insert_then(outer, boom));
    ASSERT_TRUE(insert_then(outer, std::nullopt));
    ASSERT_TRUE(outer.Commit());
  }
  int64_t n = 0;
  ASSERT_TRUE(w_->QueryRow(Bg(), "SELECT COUNT(*) FROM t").Scan(n));
  // Four runs insert a row and two of them fail, leaving one row from the handle and one from the
  // outer transaction.
  EXPECT_EQ(n, 2);
}

TEST_F(DBTest, WriteHandleLeasesItsOneConnection) {
  Tx tx = *w_->Begin(Bg());
  // The same thread asking the handle would wait for itself: refused at once.
  auto self = w_->Exec(Bg(), "INSERT INTO t (s) VALUES ('x')");
  ASSERT_FALSE(self);
  EXPECT_TRUE(base::Is(self.error(), ErrConnectionHeld));

  // Another thread waits for the connection until its context ends...
  std::atomic<bool> timed_out{false};
  // The wait happens on another thread because this one would be refused at once. The context ends
  // after 30 ms while `tx` still holds the connection, so the acquire fails with the deadline
  // error.
  std::thread([&] {
    auto [ctx, cancel] = base::Context::WithTimeout(Bg(), 30ms);
    auto r = w_->Exec(ctx, "INSERT INTO t (s) VALUES ('y')");
    timed_out = !r && base::Is(r.error(), base::ErrDeadlineExceeded);
    cancel();
  }).join();
  EXPECT_TRUE(timed_out);

  // ...or until the transaction lets it go.
  std::thread waiter([&] { EXPECT_TRUE(w_->Exec(Bg(), "INSERT INTO t (s) VALUES ('z')")); });
  // Gives the waiter time to block on the connection. The outcome does not depend on it: a waiter
  // that starts late finds the connection free.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.Commit());
  waiter.join();

  // An open result set holds the connection too; closing it frees it.
  auto rows = w_->Query(Bg(), "SELECT s FROM t");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  // Even a statement that reads nothing needs the connection, and the open result set on this
  // thread holds the only one.
  EXPECT_FALSE(w_->Exec(Bg(), "SELECT 1"));
  rows->Close();
  EXPECT_TRUE(w_->Exec(Bg(), "SELECT 1"));
}

TEST_F(DBTest, ConnectionSettingsOfBothHandles) {
  auto r = MustConnect(path_, Mode::kReadOnly);
  // Values are scanned as text, so numeric and named settings share one comparison. A negative
  // cache_size is in KiB: -65536 is 64 MiB for the writer, -32768 is 32 MiB for a reader.
  struct Case {
    DB* db;
    const char* pragma;
    std::string want;
  } cases[] = {
      {w_.get(), "PRAGMA foreign_keys", "1"},    {w_.get(), "PRAGMA journal_mode", "wal"},
      {w_.get(), "PRAGMA secure_delete", "1"},   {w_.get(), "PRAGMA busy_timeout", "5000"},
      {w_.get(), "PRAGMA query_only", "0"},      {w_.get(), "PRAGMA synchronous", "2"},
      {w_.get(), "PRAGMA cache_size", "-65536"}, {w_.get(), "PRAGMA wal_autocheckpoint", "50000"},
      {r.get(), "PRAGMA cache_size", "-32768"},  {r.get(), "PRAGMA mmap_size", "0"},
      {r.get(), "PRAGMA foreign_keys", "1"},     {r.get(), "PRAGMA query_only", "1"},
      {r.get(), "PRAGMA busy_timeout", "5000"},
  };
  for (const Case& c : cases) {
    std::string got;
    ASSERT_TRUE(c.db->QueryRow(Bg(), c.pragma).Scan(got)) << c.pragma;
    EXPECT_EQ(got, c.want) << c.pragma;
  }
}

TEST_F(DBTest, ReadHandleReadsBesideTheWriterAndNeverWrites) {
  ASSERT_TRUE(w_->Exec(Bg(), "INSERT INTO t (s) VALUES ('a')"));
  auto r = MustConnect(path_, Mode::kReadOnly);
  auto write = r->Exec(Bg(), "INSERT INTO t (s) VALUES ('b')");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "attempt to write a readonly database");

  // Four result sets open at once on the read handle while a write runs.
  std::vector<Rows> open;
  // Four is the read handle's limit. Each result set is stepped to a row so that it really has a
  // read in progress during the write.
  for (int i = 0; i < 4; ++i) {
    auto rows = r->Query(Bg(), "SELECT s FROM t");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    open.push_back(std::move(*rows));
  }
  ASSERT_TRUE(w_->Exec(Bg(), "INSERT INTO t (s) VALUES ('c')"));
  // This thread holds all four connections until here; without the clear, the count below would
  // fail with ErrConnectionHeld.
  open.clear();
  int64_t n = 0;
  ASSERT_TRUE(r->QueryRow(Bg(), "SELECT COUNT(*) FROM t").Scan(n));
  // The two rows are 'a' and 'c'; the insert of 'b' was refused.
  EXPECT_EQ(n, 2);
}

TEST_F(DBTest, EndedContextInterruptsALongStatement) {
  auto [ctx, cancel] = base::Context::WithTimeout(Bg(), 20ms);
  auto r = w_->Exec(
      ctx,
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
      "SELECT COUNT(*) FROM c");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().text();
  EXPECT_TRUE(w_->Exec(Bg(), "SELECT 1"));  // the connection is fine afterwards
}

TEST(ConnectTest, PathsAreFilePathsNeverURIs) {
  TempDir dir;
  const std::string cwd = fs::current_path().string();
  // In a URI, "?" would start the parameters and "#" a fragment, cutting the name short, and a
  // leading "file:" would make SQLite parse the text as one.
  for (const std::string name : {"odd?name#x.db", "file:plain.db"}) {
    const std::string path = name.starts_with("file:") ? name : dir.File(name);
    // The name must begin with "file:" to be a real test, so it has to be a relative path; the
    // working directory moves into the temporary one for that round and is put back at its end.
    if (name.starts_with("file:")) ASSERT_EQ(chdir(dir.File("").c_str()), 0);
    auto db = MustConnect(path, Mode::kWrite);
    ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE x (a)"));
    EXPECT_TRUE(fs::exists(dir.File(name))) << name;
    ASSERT_EQ(chdir(cwd.c_str()), 0);
  }
  auto missing = Connect(dir.File("absent.db"), Mode::kReadOnly);
  EXPECT_FALSE(missing);
  // The failed read-only open must not have left an empty file behind.
  EXPECT_FALSE(fs::exists(dir.File("absent.db")));
}

TEST(ConnectTest, ClosedHandleRefusesStatements) {
  auto db = MustConnect(":memory:", Mode::kWrite);
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(base::Is(db->Exec(Bg(), "SELECT 1").error(), ErrClosed));
}

// What the write handle commits reaches the disk (the log is synced) unless
// the transaction asked for kRelaxed; the level comes back after a relaxed
// transaction however it ended, and a handle set lower stays lower.
TEST(DurabilityTest, CommitsSyncTheLogUnlessTheTransactionIsRelaxed) {
  const dbtest::SyncCounts& syncs = dbtest::InstallSyncCounter();
  TempDir dir;
  std::unique_ptr<DB> w = MustConnect(dir.File("mail.db"), Mode::kWrite);
  ASSERT_TRUE(w->Exec(Bg(), "CREATE TABLE t (s TEXT)"));
  const base::Error boom = base::Error::New("boom");
  // The level belongs to a connection. Asked through a Tx, this reads the connection in the
  // transaction; asked through `w`, it reads the same one, as the write handle has no other.
  auto level = [](Querier& q) {
    int64_t n = -1;
    EXPECT_TRUE(q.QueryRow(Bg(), "PRAGMA synchronous").Scan(n));
    return n;
  };
  auto insert = [&](Querier& q) { return q.Exec(Bg(), "INSERT INTO t (s) VALUES ('x')"); };
  // Records the level seen inside the transaction before inserting, then ends it by commit or,
  // with `fail`, by rollback.
  auto tx = [&](Durability d, bool fail, int64_t* inside) {
    return WithTx(Bg(), *w, d, [&](Tx& t) -> base::Status {
      *inside = level(t);
      TRY(insert(t));
      if (fail) return boom;
      return base::Ok();
    });
  };

  // The cases run in order on one handle: each relaxed transaction is followed by a plain
  // statement, which must sync again.
  struct Case {
    const char* name;
    std::function<void(int64_t* inside)> write;
    int64_t want_inside;  // -1: not a transaction
    bool synced;
  } cases[] = {
      {"statement", [&](int64_t*) { ASSERT_TRUE(insert(*w)); }, -1, true},
      {"transaction", [&](int64_t* in) { ASSERT_TRUE(tx(Durability::kSynced, false, in)); }, 2,
       true},
      {"relaxed transaction",
       [&](int64_t* in) { ASSERT_TRUE(tx(Durability::kRelaxed, false, in)); }, 1, false},
      {"statement after it", [&](int64_t*) { ASSERT_TRUE(insert(*w)); }, -1, true},
      {"relaxed, rolled back",
       [&](int64_t* in) { ASSERT_FALSE(tx(Durability::kRelaxed, true, in)); }, 1, false},
      {"statement after that", [&](int64_t*) { ASSERT_TRUE(insert(*w)); }, -1, true},
  };
  for (const Case& c : cases) {
    int64_t before = syncs.log.load();
    int64_t inside = -1;
    c.write(&inside);
    EXPECT_EQ(inside, c.want_inside) << c.name;
    // Only whether the count grew is checked, so the test does not depend on how many syncs one
    // commit makes.
    EXPECT_EQ(syncs.log.load() > before, c.synced) << c.name;
    // 2 is FULL. It is read after each case, so a level left at NORMAL (1) is caught in the case
    // that caused it.
    EXPECT_EQ(level(*w), 2) << c.name;
  }

  // A savepoint commits with its transaction; the read-only handle has no
  // level of its own to change.
  {
    Tx outer = *w->Begin(Bg(), Durability::kRelaxed);
    int64_t inside = -1;
    ASSERT_TRUE(WithTx(Bg(), outer, Durability::kSynced, [&](Tx& t) -> base::Status {
      inside = level(t);
      return base::Ok();
    }));
    // The savepoint asked for kSynced but runs at the outer transaction's NORMAL, since Tx::Begin
    // ignores the durability it is given.
    EXPECT_EQ(inside, 1);
    ASSERT_TRUE(outer.Commit());
  }
  auto r = MustConnect(dir.File("mail.db"), Mode::kReadOnly);
  int64_t read_level = -1;
  ASSERT_TRUE(WithTx(Bg(), *r, Durability::kRelaxed, [&](Tx& t) -> base::Status {
    read_level = level(t);
    return base::Ok();
  }));
  // DB::Begin lowers the level on a write handle only, so the reader's stays at FULL.
  EXPECT_EQ(read_level, 2);

  // A handle set below NORMAL (as the tests' stores are) is never raised.
  ASSERT_TRUE(w->Exec(Bg(), "PRAGMA synchronous = OFF"));
  int64_t inside = -1;
  ASSERT_TRUE(tx(Durability::kRelaxed, false, &inside));
  // Lowering to NORMAL applies only to a higher level; from OFF (0) there is nothing to change,
  // and nothing to restore afterwards.
  EXPECT_EQ(inside, 0);
  EXPECT_EQ(level(*w), 0);
}

}  // namespace
}  // namespace varlo::db
