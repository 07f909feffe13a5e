/*
 * Runs the migration code on real SQLite databases, partly with the embedded scripts and partly
 * with small sets written in the tests. The cases for single scripts stop one version short,
 * insert rows, apply the script and compare what is stored. The last three cases migrate a
 * prepared file in a child process, kill it after growing delays, then reopen the file and let the
 * migration finish. Helpers turn tables and query matches into lists of strings, so that a whole
 * state is compared in one assertion. The list of expected versions has to be kept in step with
 * the embedded scripts.
 */
#include "internal/db/migrate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>

#include "internal/db/db.h"
#include "internal/db/test_helpers.h"

namespace varlo::db {
namespace {

using dbtest::Bg;
using dbtest::Strings;
using dbtest::TempDir;

namespace fs = std::filesystem;

// A stand-in for the mail snippet function that shows what it was given.
std::string FakeSnippet(std::string_view text, std::string_view html) {
  // Both inputs appear in the result, so "text1" and "<p>1</p>" give "snip:text1|<p>1</p>" and a
  // test can see which body columns were passed, and in which order.
  return "snip:" + std::string(text) + "|" + std::string(html);
}

int64_t Count(Querier& q, const std::string& sql) {
  // COUNT(*) cannot return -1, so a query that fails does not pass for an expected count of 0.
  int64_t n = -1;
  auto st = q.QueryRow(Bg(), sql).Scan(n);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().text());
  return n;
}

// Relies on names starting with three digits; stoi reads base ten, so "013" gives 13.
int VersionOf(const Migration& m) { return std::stoi(std::string(m.name.substr(0, 3))); }

// The embedded scripts up to and including version `last`.
std::vector<Migration> Upto(int last) {
  // Copying a Migration copies two string views; the text itself stays with the embedded set.
  std::vector<Migration> out;
  for (const Migration& m : EmbeddedMigrations()) {
    if (VersionOf(m) <= last) out.push_back(m);
  }
  return out;
}

std::vector<std::string> AppliedVersions(Querier& q) {
  return Strings(q, "SELECT version FROM schema_migrations ORDER BY version");
}

// Versions 27 and 39 have no script, which leaves 49 of the 51 numbers. Adding a script means
// raising the upper bound here, or several tests fail on the comparison.
std::vector<std::string> ExpectedVersions() {
  std::vector<std::string> out;
  for (int v = 1; v <= 51; ++v) {
    if (v != 27 && v != 39) out.push_back(std::to_string(v));
  }
  return out;
}

// Opens the file without migrating it, unlike Open, so a test can decide how far to migrate or can
// lay out tables of its own.
std::unique_ptr<DB> Raw(const std::string& path) {
  auto db = Connect(path, Mode::kWrite);
  EXPECT_TRUE(db) << (db ? "" : db.error().text());
  return std::move(*db);
}

// A failed ASSERT returns from this helper only: the test is marked as failed, but its next lines
// still run.
void MustExec(Querier& q, const std::string& sql) {
  auto r = q.Exec(Bg(), sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

TEST(MigrateTest, EmbeddedSetIsSortedWithTwoScriptsOutsideTransactions) {
  auto all = EmbeddedMigrations();
  ASSERT_EQ(all.size(), ExpectedVersions().size());
  std::vector<std::string> outside;
  for (size_t i = 0; i < all.size(); ++i) {
    // Strictly less, so a name that occurs twice fails as well as a wrong order.
    if (i) EXPECT_LT(all[i - 1].name, all[i].name);
    EXPECT_NE(VersionOf(all[i]), 27);
    if (isNoTransaction(all[i].sql)) outside.emplace_back(all[i].name);
  }
  EXPECT_EQ(outside,
            (std::vector<std::string>{"013_imap_accounts.sql", "014_outlook_accounts.sql"}));
  // Blanks and the '\r' of a Windows line end are trimmed before the comparison, while the marker
  // on a second line does not count.
  EXPECT_TRUE(isNoTransaction("  -- varlo:no-transaction  \r\nSELECT 1;"));
  EXPECT_FALSE(isNoTransaction("SELECT 1;\n-- varlo:no-transaction\n"));
}

TEST(MigrateTest, FreshFileGetsEveryVersionOnceAndASecondOpenChangesNothing) {
  TempDir dir;
  const std::string path = dir.File("varlo.db");
  {
    auto db = Open(Bg(), path, FakeSnippet);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(AppliedVersions(**db), ExpectedVersions());
    // Rows that scripts 012 and 028/033 would rewrite if they ran again.
    MustExec(**db,
             "INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'imap', 'a@x');"
             "INSERT INTO threads (id, account_id, provider_id, last_message_at, snippet) "
             "  VALUES ('t_1', 'a_1', 'T', '', 'old');"
             "INSERT INTO messages (id, account_id, thread_id, provider_id, date, snippet) "
             "  VALUES ('m_1', 'a_1', 't_1', 'M', '', 'old');"
             "INSERT INTO message_bodies (message_id, text) VALUES ('m_1', 'body');"
             "INSERT INTO drafts (id, account_id, updated_at, pushed_at) VALUES ('d_1', 'a_1', "
             "'2', '1');");
    // Checked while the connection is open, because SQLite normally removes the -wal and -shm
    // files when the last connection closes.
    for (const std::string file : {path, path + "-wal", path + "-shm"}) {
      struct stat st;
      ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
  // The stored message has a body, so a repeated code step would call this function; a count of 0
  // shows that neither step ran again.
  int calls = 0;
  auto counting = [&](std::string_view t, std::string_view h) {
    ++calls;
    return FakeSnippet(t, h);
  };
  // Read through Raw, which does not migrate, so this is the state the second Open finds.
  auto before = Strings(
      *Raw(path), "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version");
  auto db = Open(Bg(), path, counting);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(
      Strings(**db, "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version"),
      before);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Strings(**db, "SELECT snippet FROM messages"), std::vector<std::string>{"old"});
  EXPECT_EQ(Strings(**db, "SELECT pushed_at FROM drafts"), std::vector<std::string>{"1"});
}

// The working directory is switched to an empty one while the database is opened. If ":memory:"
// were taken for a file name, the file would appear there and the is_empty check would fail.
TEST(MigrateTest, InMemoryDatabaseMigratesInItsOneConnection) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.File(""));
  auto db = Open(Bg(), ":memory:", FakeSnippet);
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // later tests in the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(AppliedVersions(**db), ExpectedVersions());
  EXPECT_EQ(Strings(**db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(Strings(**db, "PRAGMA secure_delete"), std::vector<std::string>{"1"});
  EXPECT_TRUE(fs::is_empty(dir.File("")));
  // The read handle on ":memory:" names a separate, empty database.
  auto r = OpenReadOnly(":memory:");
  ASSERT_TRUE(r);
  EXPECT_EQ(Count(**r, "SELECT COUNT(*) FROM sqlite_schema"), 0);
}

// The link points to an existing empty file. Its size staying 0, and no -wal file beside either
// name, show that the refusal comes before SQLite touches anything.
TEST(MigrateTest, SymbolicLinkAsDatabasePathIsRefusedBeforeOpening) {
  TempDir dir;
  const std::string target = dir.File("real.db");
  std::ofstream(target).close();
  fs::create_symlink(target, dir.File("link.db"));
  auto db = Open(Bg(), dir.File("link.db"), FakeSnippet);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "prepare database: refusing symbolic link");
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(fs::exists(dir.File("link.db-wal")));
  EXPECT_FALSE(fs::exists(dir.File("real.db-wal")));
}

TEST(MigrateTest, ReadHandleCannotWrite) {
  TempDir dir;
  const std::string path = dir.File("varlo.db");
  auto w = Open(Bg(), path, FakeSnippet);
  ASSERT_TRUE(w);
  auto r = OpenReadOnly(path);
  ASSERT_TRUE(r);
  // The statement names a real table and valid columns, so the error can come only from the handle
  // being read-only. The count afterwards shows that the same handle still reads.
  auto write = (*r)->Exec(Bg(), "INSERT INTO settings (key, value) VALUES ('k', 'v')");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "attempt to write a readonly database");
  EXPECT_EQ(Count(**r, "SELECT COUNT(*) FROM schema_migrations"),
            static_cast<int64_t>(ExpectedVersions().size()));
}

// A database at version 26 with IMAP-backed and API accounts.
TEST(MigrateTest, UpgradeFromVersion26RebuildsImapSnippets) {
  TempDir dir;
  const std::string path = dir.File("varlo.db");
  {
    auto raw = Raw(path);
    // Version 26 lies before both code steps, 28 and 33, so the Open further down runs them over
    // the rows inserted here.
    ASSERT_TRUE(migrate(Bg(), *raw, Upto(26), FakeSnippet));
    MustExec(
        *raw,
        "INSERT INTO accounts (id, kind, email, transport) VALUES ('a_imap', 'imap', 'i@x', 'api'),"
        "  ('a_gimap', 'gmail', 'g@x', 'imap'), ('a_api', 'gmail', 'api@x', 'api');"
        // t_1: its snippet copies m_1's old one, its list snippet does not.
        "INSERT INTO threads (id, account_id, provider_id, last_message_at, snippet, list_snippet) "
        "VALUES"
        "  ('t_1', 'a_imap', 'T1', '', 'old1', 'other'),"
        "  ('t_2', 'a_gimap', 'T2', '', 'edited', 'old2'),"
        "  ('t_3', 'a_api', 'T3', '', 'old3', 'old3'),"
        "  ('t_4', 'a_imap', 'T4', '', 'snip:same|', 'snip:same|');"
        "INSERT INTO messages (id, account_id, thread_id, provider_id, date, snippet) VALUES"
        "  ('m_1', 'a_imap', 't_1', 'M1', '', 'old1'),"
        "  ('m_2', 'a_gimap', 't_2', 'M2', '', 'old2'),"
        "  ('m_3', 'a_api', 't_3', 'M3', '', 'old3'),"
        "  ('m_4', 'a_imap', 't_4', 'M4', '', 'snip:same|'),"
        "  ('m_5', 'a_imap', 't_1', 'M5', '', 'no body');"
        "INSERT INTO message_bodies (message_id, text, html) VALUES"
        "  ('m_1', 'text1', '<p>1</p>'), ('m_2', '', '<p>2</p>'), ('m_3', 'text3', ''), ('m_4', "
        "'same', '');");
    // Versions are sorted as integers, so the last entry is the highest one applied.
    EXPECT_EQ(AppliedVersions(*raw).back(), "26");
  }
  auto db = Open(Bg(), path, FakeSnippet);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(AppliedVersions(**db), ExpectedVersions());
  // m_1 qualifies by its account's kind and m_2 by its account's transport. m_3 belongs to an API
  // account, m_4 already holds the computed text, and m_5 has no body row, so the join leaves it
  // out. The step runs at 28 and again at 33; the second pass computes the same text and changes
  // nothing.
  EXPECT_EQ(Strings(**db, "SELECT id || '=' || snippet FROM messages ORDER BY id"),
            (std::vector<std::string>{"m_1=snip:text1|<p>1</p>", "m_2=snip:|<p>2</p>", "m_3=old3",
                                      "m_4=snip:same|", "m_5=no body"}));
  // Each column follows its message only where it was a copy. In t_1 that is the snippet and in
  // t_2 the list snippet, so "other" and "edited" survive.
  EXPECT_EQ(
      Strings(**db, "SELECT id || '=' || snippet || '/' || list_snippet FROM threads ORDER BY id"),
      (std::vector<std::string>{"t_1=snip:text1|<p>1</p>/other", "t_2=edited/snip:|<p>2</p>",
                                "t_3=old3/old3", "t_4=snip:same|/snip:same|"}));
}

// Goes from version 12 to 14, across the two scripts that run outside a transaction. The accounts
// must read the same afterwards, and the rows that refer to them must all still be there.
TEST(MigrateTest, AccountRebuildsKeepEveryChildRow) {
  TempDir dir;
  const std::string path = dir.File("varlo.db");
  auto raw = Raw(path);
  ASSERT_TRUE(migrate(Bg(), *raw, Upto(12), FakeSnippet));
  MustExec(*raw,
           "INSERT INTO accounts (id, kind, email, display_name, color, keychain_ref, sync_token, "
           "status, created_at,"
           "  archive_backfilled, special_folders_backfilled, snoozed_folder_provider_id) VALUES"
           "  ('a_1', 'gmail', 'a@x', 'A', '#fff', 'ref1', 'tok', 'syncing', "
           "'2024-01-01T00:00:00Z', 1, 1, 'Snz'),"
           "  ('a_2', 'fastmail', 'b@x', 'B', '#000', 'ref2', '', 'ok', '2024-01-02T00:00:00Z', 0, "
           "0, '');");
  // Gives both accounts one row in each child table, with ids made from the account's, such as
  // "fa_1" for the folder of a_1. That is why every table is expected to hold 2 rows after the
  // migration.
  for (const char* a : {"a_1", "a_2"}) {
    const std::string id(a);
    MustExec(
        *raw,
        "INSERT INTO folders (id, account_id, provider_id, name) VALUES ('f" + id + "', '" + id +
            "', 'INBOX', 'Inbox');"
            "INSERT INTO threads (id, account_id, provider_id, last_message_at) VALUES ('t" +
            id + "', '" + id + "', 'T', '');" +
            "INSERT INTO messages (id, account_id, thread_id, provider_id, date) VALUES ('m" + id +
            "', '" + id + "', 't" + id + "', 'M', '');" +
            "INSERT INTO message_bodies (message_id) VALUES ('m" + id + "');" +
            "INSERT INTO message_folders VALUES ('m" + id + "', 'f" + id + "');" +
            "INSERT INTO attachments (id, message_id, provider_part_id, filename) VALUES ('at" +
            id + "', 'm" + id + "', '1', 'x');" +
            "INSERT INTO snoozes (account_id, thread_provider_id, wake_at) VALUES ('" + id +
            "', 'T', '');" + "INSERT INTO drafts (id, account_id) VALUES ('d" + id + "', '" + id +
            "');" + "INSERT INTO contacts (account_id, email) VALUES ('" + id + "', 'c@x');" +
            "INSERT INTO outbox_actions (id, account_id, kind) VALUES ('ob" + id + "', '" + id +
            "', 'archive');" +
            "INSERT INTO meeting_requests (message_id, account_id, uid, raw_ics) VALUES ('m" + id +
            "', '" + id + "', 'u', x'00');");
  }
  // Joins the columns into one string per account. In SQL a NULL operand makes the whole result
  // NULL, so a column that lost its value changes the string as surely as a wrong value does.
  const std::string accounts_sql =
      "SELECT id || kind || email || display_name || color || keychain_ref || sync_token || status "
      "|| created_at"
      " || archive_backfilled || special_folders_backfilled || snoozed_folder_provider_id FROM "
      "accounts ORDER BY id";
  auto accounts_before = Strings(*raw, accounts_sql);
  const char* children[] = {
      "folders", "threads", "messages", "message_bodies", "message_folders", "attachments",
      "snoozes", "drafts",  "contacts", "outbox_actions", "meeting_requests"};

  ASSERT_TRUE(migrate(Bg(), *raw, Upto(14), FakeSnippet));
  EXPECT_EQ(Strings(*raw, accounts_sql), accounts_before);
  // DISTINCT returns a single empty string only if both old accounts got the new column with an
  // empty value.
  EXPECT_EQ(Strings(*raw, "SELECT DISTINCT imap_settings FROM accounts"),
            std::vector<std::string>{""});
  for (const char* table : children)
    EXPECT_EQ(Count(*raw, std::string("SELECT COUNT(*) FROM ") + table), 2) << table;
  // Foreign keys are enforced again afterwards, and the widened kinds accepted.
  EXPECT_EQ(Strings(*raw, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  MustExec(*raw,
           "INSERT INTO accounts (id, kind, email) VALUES ('a_3', 'outlook', 'o@x'), ('a_4', "
           "'imap', 'i@x')");
  EXPECT_EQ(Strings(*raw, "PRAGMA foreign_key_check"), std::vector<std::string>{});
}

TEST(MigrateTest, FailuresStopTheRunAndKeepWhatWasApplied) {
  TempDir dir;
  auto db = Raw(dir.File("varlo.db"));
  // The first statement of 002 succeeds and its second fails, while 003 would insert a row of its
  // own. An empty t therefore shows both that 002 was undone and that the run stopped before 003.
  const Migration broken[] = {
      {"001_a.sql", "CREATE TABLE t (x INTEGER);"},
      {"002_b.sql", "INSERT INTO t VALUES (1); INSERT INTO missing VALUES (1);"},
      {"003_c.sql", "INSERT INTO t VALUES (3);"},
  };
  auto st = migrate(Bg(), *db, broken, FakeSnippet);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "apply 002_b.sql: no such table: missing");
  EXPECT_EQ(AppliedVersions(*db), std::vector<std::string>{"1"});
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM t"), 0);  // 002 rolled back whole

  // The next start retries 002; a version recorded without a script (a later
  // program's) does not stop the run.
  MustExec(*db, "INSERT INTO schema_migrations (version) VALUES (99)");
  // 001 is passed in again unchanged. Running it twice would fail, because table t already exists,
  // so success also shows that recorded scripts are skipped.
  const Migration fixed[] = {broken[0], {"002_b.sql", "INSERT INTO t VALUES (2);"}, broken[2]};
  ASSERT_TRUE(migrate(Bg(), *db, fixed, FakeSnippet));
  EXPECT_EQ(Strings(*db, "SELECT x FROM t ORDER BY x"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(AppliedVersions(*db), (std::vector<std::string>{"1", "2", "3", "99"}));

  const Migration bad_name[] = {{"abc_x.sql", "SELECT 1;"}};
  st = migrate(Bg(), *db, bad_name, FakeSnippet);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "bad migration name \"abc_x.sql\": strconv.Atoi: parsing \"abc\": invalid syntax");

  // A failing code step rolls its whole version back.
  const Migration code_step[] = {{"028_rebuild.sql", "CREATE TABLE marker (x); SELECT 1;"}};
  st = migrate(Bg(), *db, code_step, FakeSnippet);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "apply 028_rebuild.sql: select imap snippets: no such table: messages");
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'marker'"), 0);
}

// CREATE TABLE IF NOT EXISTS accepts whatever table has that name, so the wrong columns come to
// light only when the version is counted. The draft's pushed_at is older than its updated_at, and
// it would change if the script ran.
TEST(MigrateTest, UnreadableBookkeepingFailsInsteadOfRerunningScripts) {
  TempDir dir;
  auto db = Raw(dir.File("varlo.db"));
  // A bookkeeping table that cannot answer the count.
  MustExec(*db,
           "CREATE TABLE schema_migrations (v INTEGER);"
           "CREATE TABLE drafts (id TEXT, updated_at TEXT, pushed_at TEXT);"
           "INSERT INTO drafts VALUES ('d_1', '2024-02-01T00:00:00Z', '2024-01-01T00:00:00Z');");
  const Migration scripts[] = {{"012_draft_sync.sql", "UPDATE drafts SET pushed_at = updated_at;"}};
  auto st = migrate(Bg(), *db, scripts, FakeSnippet);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "count schema_migrations 012_draft_sync.sql: no such column: version");
  EXPECT_EQ(Strings(*db, "SELECT pushed_at FROM drafts"),
            std::vector<std::string>{"2024-01-01T00:00:00Z"});
}

TEST(MigrateTest, SecureDeleteStatementsNeedTheFeature) {
  // The guarded statement covers two lines and only the second ends in a semicolon, so both must
  // go along with the marker, and the DELETE after them must stay.
  const std::string script =
      "CREATE TABLE a (x);\n"
      "-- varlo:requires fts5-secure-delete\n"
      "INSERT INTO search_index (search_index, rank)\n"
      "  VALUES ('secure-delete', 1);\n"
      "DELETE FROM settings;\n";
  EXPECT_EQ(StripUnsupportedStatements(script, true), script);
  EXPECT_EQ(StripUnsupportedStatements(script, false),
            "CREATE TABLE a (x);\nDELETE FROM settings;\n");

  // Script 019 records its version either way; the option is set where it exists.
  auto db = Open(Bg(), ":memory:", FakeSnippet);
  ASSERT_TRUE(db);
  EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 19"), 1);
  EXPECT_EQ(Strings(**db, "SELECT v FROM search_index_config WHERE k = 'secure-delete'"),
            HasFTS5SecureDelete() ? std::vector<std::string>{"1"} : std::vector<std::string>{});
}

// What individual scripts do to rows already stored: each case builds the
// database up to the version before the script, inserts rows, applies it.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Raw(dir_.File("varlo.db")); }
  // The second call finds the earlier versions recorded and runs just the script numbered
  // `version`, on top of the rows inserted in between.
  void At(int version, const std::string& rows) {
    ASSERT_TRUE(migrate(Bg(), *db_, Upto(version - 1), FakeSnippet));
    MustExec(*db_, rows);
    ASSERT_TRUE(migrate(Bg(), *db_, Upto(version), FakeSnippet));
  }
  // Declared before db_, and so destroyed after it: the connection is closed while the directory
  // still exists.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

constexpr const char* kTwoAccounts =
    "INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'gmail', 'a@x'), ('a_2', 'fastmail', "
    "'b@x');";

TEST_F(ScriptTest, ContactFillCountsEachMessageOnce) {
  At(5, std::string(kTwoAccounts) +
            "INSERT INTO threads (id, account_id, provider_id, last_message_at) VALUES ('t_1', "
            "'a_1', 'T', '');"
            "INSERT INTO messages (id, account_id, thread_id, provider_id, date, from_json, "
            "to_json, cc_json) VALUES"
            "  ('m_1', 'a_1', 't_1', 'M1', '2024-01-01T00:00:00Z', '[{\"name\":\"\",\"email\":\" "
            "Ann@X.org \"}]',"
            "   '[{\"name\":\"Bob\",\"email\":\"bob@x\"},{\"name\":\"No "
            "address\"},{\"name\":\"x\",\"email\":\"\"}]',"
            "   '[{\"name\":\"Ann\",\"email\":\"ann@x.org\"}]'),"
            "  ('m_2', 'a_1', 't_1', 'M2', '2024-03-01T00:00:00Z', "
            "'[{\"name\":\"\",\"email\":\"ann@x.org\"}]', "
            "   'not json', '[]');");
  EXPECT_EQ(
      Strings(*db_,
              "SELECT account_id || ' ' || email || ' ' || name || ' ' || seen_count || ' ' || "
              "last_seen_at FROM contacts ORDER BY email"),
      (std::vector<std::string>{"a_1 ann@x.org Ann 2 2024-03-01T00:00:00Z",
                                "a_1 bob@x Bob 1 2024-01-01T00:00:00Z"}));
}

// One level of escaping is removed: "AT&amp;amp;T" becomes "AT&amp;T", where a second pass would
// give "AT&T". The same texts under the fastmail account must stay as they are.
TEST_F(ScriptTest, GmailSnippetsAreUnescapedOnce) {
  At(15, std::string(kTwoAccounts) +
             "INSERT INTO threads (id, account_id, provider_id, last_message_at, snippet) VALUES"
             "  ('t_1', 'a_1', 'T1', '', 'AT&amp;amp;T'), ('t_2', 'a_2', 'T2', '', 'AT&amp;amp;T');"
             "INSERT INTO messages (id, account_id, thread_id, provider_id, date, snippet) VALUES"
             "  ('m_1', 'a_1', 't_1', 'M1', '', 'It&#39;s &lt;b&gt; &quot;x&quot;'),"
             "  ('m_2', 'a_2', 't_2', 'M2', '', 'It&#39;s');");
  EXPECT_EQ(Strings(*db_, "SELECT snippet FROM messages ORDER BY id"),
            (std::vector<std::string>{"It's <b> \"x\"", "It&#39;s"}));
  EXPECT_EQ(Strings(*db_, "SELECT snippet FROM threads ORDER BY id"),
            (std::vector<std::string>{"AT&amp;T", "AT&amp;amp;T"}));
}

// An address of blanks counts as none, and a list whose only entry has no address becomes "[]".
// Text that is not JSON, and a JSON object in place of a list, are left alone. The unpushable_at
// mark of d_1 is cleared, while updated_at keeps its value.
TEST_F(ScriptTest, DraftRecipientsWithoutAddressAreDropped) {
  At(17,
     std::string(kTwoAccounts) +
         "INSERT INTO drafts (id, account_id, to_json, cc_json, bcc_json, updated_at, "
         "unpushable_at) VALUES"
         "  ('d_1', 'a_1', '[{\"name\":\"A\",\"email\":\"a@x\"},{\"name\":\"B\",\"email\":\"  \"},"
         "{\"name\":\"C\",\"email\":\"c@x\"}]', '[{\"name\":\"Only\"}]', 'not json', "
         "'2024-01-01T00:00:00Z', "
         "'2024-01-01T00:00:00Z'),"
         "  ('d_2', 'a_1', '{\"email\":\"\"}', '[]', '[]', '2024-01-02T00:00:00Z', '');");
  EXPECT_EQ(
      Strings(*db_,
              "SELECT to_json || ' ' || cc_json || ' ' || bcc_json || ' ' || updated_at || ' [' || "
              "unpushable_at || ']' FROM drafts ORDER BY id"),
      (std::vector<std::string>{
          "[{\"name\":\"A\",\"email\":\"a@x\"},{\"name\":\"C\",\"email\":\"c@x\"}] [] not json "
          "2024-01-01T00:00:00Z []",
          "{\"email\":\"\"} [] [] 2024-01-02T00:00:00Z []"}));
}

// The job at "credential" goes back to "filesystem" with its failure cleared and its account's
// drafts listed in id order, though d_2 was inserted first. The job still at "stop_account" keeps
// its phase and failure; its account has no drafts, so the list is empty.
TEST_F(ScriptTest, RemovalJobsRecordDraftsAndRedoTheFilesystemPhase) {
  At(20, std::string(kTwoAccounts) +
             "INSERT INTO drafts (id, account_id) VALUES ('d_2', 'a_1'), ('d_1', 'a_1');"
             "INSERT INTO account_removal_jobs (account_id, keychain_ref, phase, failure_class, "
             "created_at, "
             "  updated_at) VALUES ('a_1', 'ref', 'credential', 'network', '', ''),"
             "  ('a_2', 'ref2', 'stop_account', 'x', '', '');");
  EXPECT_EQ(Strings(*db_,
                    "SELECT account_id || ' ' || phase || ' [' || failure_class || '] ' || "
                    "keychain_ref || ' ' "
                    "|| draft_ids_json FROM account_removal_jobs ORDER BY account_id"),
            (std::vector<std::string>{"a_1 filesystem [] ref [\"d_1\",\"d_2\"]",
                                      "a_2 stop_account [x] ref2 []"}));
}

// The logo's content id is used in the HTML as "CID:Logo@X", so the match must ignore case for
// m_img to lose its flag. m_noname loses its flag because its one part has no file name. m_none
// has the flag but no attachment rows, and keeps it. A thread is cleared only when none of its
// messages has the flag left, as with t_img.
TEST_F(ScriptTest, PaperclipIgnoresEmbeddedAndNamelessParts) {
  At(24,
     std::string(kTwoAccounts) +
         "INSERT INTO threads (id, account_id, provider_id, last_message_at, has_attachments) "
         "VALUES"
         "  ('t_pdf', 'a_1', 'T1', '', 1), ('t_img', 'a_1', 'T2', '', 1), ('t_none', 'a_1', 'T3', "
         "'', 1);"
         "INSERT INTO messages (id, account_id, thread_id, provider_id, date, has_attachments) "
         "VALUES"
         "  ('m_pdf', 'a_1', 't_pdf', 'M1', '', 1), ('m_img', 'a_1', 't_img', 'M2', '', 1),"
         "  ('m_noname', 'a_1', 't_img', 'M3', '', 1), ('m_none', 'a_1', 't_none', 'M4', '', 1);"
         "INSERT INTO message_bodies (message_id, html) VALUES ('m_img', '<img "
         "src=\"CID:Logo@X\">');"
         "INSERT INTO attachments (id, message_id, provider_part_id, filename, mime_type, "
         "content_id) VALUES"
         "  ('at_1', 'm_pdf', '1', 'a.pdf', 'application/pdf', ''),"
         "  ('at_2', 'm_img', '1', 'logo.png', 'IMAGE/PNG', 'logo@x'),"
         "  ('at_3', 'm_noname', '1', '', 'application/pdf', '');");
  EXPECT_EQ(Strings(*db_, "SELECT id || '=' || has_attachments FROM messages ORDER BY id"),
            (std::vector<std::string>{"m_img=0", "m_noname=0", "m_none=1", "m_pdf=1"}));
  EXPECT_EQ(Strings(*db_, "SELECT id || '=' || has_attachments FROM threads ORDER BY id"),
            (std::vector<std::string>{"t_img=0", "t_none=1", "t_pdf=1"}));
}

// In t_mixed the newest message is a draft, so the list columns come from the older received one:
// "Hello", dated 09. t_draft holds nothing but a draft, so its own values are used. has_draft is 1
// for both.
TEST_F(ScriptTest, ThreadListColumnsLeaveDraftsOut) {
  At(26,
     std::string(kTwoAccounts) +
         "INSERT INTO folders (id, account_id, provider_id, name, role) VALUES"
         "  ('f_in', 'a_1', 'INBOX', 'Inbox', 'inbox'), ('f_dr', 'a_1', 'Drafts', 'Drafts', "
         "'drafts');"
         "INSERT INTO threads (id, account_id, provider_id, last_message_at, subject, snippet) "
         "VALUES"
         "  ('t_mixed', 'a_1', 'T1', '10', 'Re: draft', 'draft text'),"
         "  ('t_draft', 'a_1', 'T2', '11', 'Only draft', 'draft only');"
         "INSERT INTO messages (id, account_id, thread_id, provider_id, date, subject, snippet) "
         "VALUES"
         "  ('m_1', 'a_1', 't_mixed', 'M1', '09', 'Hello', 'received'),"
         "  ('m_2', 'a_1', 't_mixed', 'M2', '10', 'Re: draft', 'draft text'),"
         "  ('m_3', 'a_1', 't_draft', 'M3', '11', 'Only draft', 'draft only');"
         "INSERT INTO message_folders VALUES ('m_1', 'f_in'), ('m_2', 'f_dr'), ('m_3', 'f_dr');");
  EXPECT_EQ(
      Strings(
          *db_,
          "SELECT id || ' ' || has_draft || ' ' || list_subject || '/' || list_snippet || '/' || "
          "list_at FROM threads ORDER BY id"),
      (std::vector<std::string>{"t_draft 1 Only draft/draft only/11",
                                "t_mixed 1 Hello/received/09"}));
}

// A message in the archive and in a custom folder loses the archive row, as m_1 does. m_2 shares
// the archive with a folder of role "inbox" and keeps both rows.
TEST_F(ScriptTest, GmailArchiveDropsLabelledMessages) {
  At(29, std::string(kTwoAccounts) +
             "INSERT INTO folders (id, account_id, provider_id, name, role) VALUES"
             "  ('f_arc', 'a_1', '__varlo_archive__', 'Archive', 'archive'), ('f_lbl', 'a_1', 'L', "
             "'Label', 'custom'),"
             "  ('f_in', 'a_1', 'INBOX', 'Inbox', 'inbox');"
             "INSERT INTO threads (id, account_id, provider_id, last_message_at) VALUES ('t_1', "
             "'a_1', 'T', '');"
             "INSERT INTO messages (id, account_id, thread_id, provider_id, date) VALUES"
             "  ('m_1', 'a_1', 't_1', 'M1', ''), ('m_2', 'a_1', 't_1', 'M2', '');"
             "INSERT INTO message_folders VALUES ('m_1', 'f_arc'), ('m_1', 'f_lbl'), ('m_2', "
             "'f_arc'), ('m_2', 'f_in');");
  EXPECT_EQ(Strings(*db_, "SELECT message_id || ' ' || folder_id FROM message_folders ORDER BY 1"),
            (std::vector<std::string>{"m_1 f_lbl", "m_2 f_arc", "m_2 f_in"}));
}

// ---- the full-text table over the stored text ----

// A mailbox indexed by the schema before the full-text table read its
// bodies from the stored text: plain messages whose index holds their
// stored text, HTML-only ones whose index holds other text, messages
// without a body, a row whose message is gone and an older second row of
// one message.
constexpr const char* kIndexedMailbox = R"(
  INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'gmail', 'a@x');
  INSERT INTO threads (id, account_id, provider_id, last_message_at) VALUES ('t_1', 'a_1', 'T', '');
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
  INSERT INTO messages (id, account_id, thread_id, provider_id, subject, date)
  SELECT printf('m_%016x', i * 2654435761), 'a_1', 't_1', 'p' || i, 'subject ' || i, '' FROM n;
  INSERT INTO message_bodies (message_id, text, html)
  SELECT id, CASE WHEN rowid % 7 = 0 THEN '' ELSE 'word' || (rowid % 50) || ' common ' || rowid END,
         CASE WHEN rowid % 7 = 0 THEN '<p>htmlword' || rowid || '</p>' ELSE '' END
  FROM messages WHERE rowid % 11 <> 0;
  INSERT INTO search_index (rowid, message_id, subject, participants, body)
  SELECT (m.rowid - 1) * 2654435761, m.id, m.subject, 'Ann ann@x',
         CASE WHEN b.message_id IS NULL THEN m.subject
              WHEN b.text = '' THEN 'htmlword' || m.rowid ELSE b.text END
  FROM messages m LEFT JOIN message_bodies b ON b.message_id = m.id;
  INSERT INTO search_index (rowid, message_id, subject, participants, body)
  VALUES (1, 'm_gone', 'gone', 'Bo', 'orphanword'),
         (2, printf('m_%016x', 2654435761), 'old', '', 'staleword');
)";

// Every row the full-text table gives back, and which rows each query
// matches: what must read the same before and after the table changes.
std::vector<std::string> IndexedRows(Querier& q) {
  // Rowid 2 is left out here and in the queries below. It is the older second row of one message,
  // and the new table, with one row per message, does not keep it.
  std::vector<std::string> out = Strings(
      q,
      "SELECT rowid || '|' || message_id || '|' || subject || '|' || participants || '|' || body "
      "FROM search_index WHERE rowid <> 2 ORDER BY rowid");
  // The terms cover the different sources of indexed text. Message row 14 is divisible by 7 but
  // not by 11, so its body is indexed as "htmlword14"; "body : subject" finds messages without a
  // body, which were indexed under their subject. "staleword" occurs only in the excluded row, so
  // its list is empty.
  for (const char* match : {"common", "word7", "htmlword14", "subject", "orphanword", "ann",
                            "subject : 22", "staleword", "body : subject"}) {
    // The inner query sorts the rowids, so that two runs can be compared as text. group_concat
    // over no rows is NULL, which COALESCE turns into an empty string.
    const auto hits =
        Strings(q, std::string("SELECT COALESCE(group_concat(rowid), '') FROM (SELECT rowid FROM "
                               "search_index WHERE search_index MATCH '") +
                       match + "' AND rowid <> 2 ORDER BY rowid)");
    out.push_back(std::string(match) + ": " + (hits.empty() ? "" : hits.front()));
  }
  return out;
}

// The delays after which a migrating process is killed, shortest first.
constexpr int kKillDelaysMs[] = {0, 3, 10, 25, 60, 150, 400, 1000, 3000};

// Migrates a copy of `pristine` at `path` with every embedded script in a
// child process killed `delay_ms` after it opened the file; `finished` says
// whether it was done (and succeeded) before the kill.
void MigrateKilledAfter(const std::string& pristine, const std::string& path, int delay_ms,
                        bool* finished) {
  // Files left by the previous run have to go before the copy, or SQLite could replay the old log
  // into the fresh database file.
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  fs::copy_file(pristine, path, fs::copy_options::overwrite_existing);
  // The child sends one byte through the pipe once it has opened the database. The parent waits
  // for it, so the delay is counted from that point and not from the fork.
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit in every branch. It never returns into the test, and it skips
  // the exit handlers and static destructors it inherited from the parent.
  if (pid == 0) {
    auto db = Connect(path, Mode::kWrite);
    if (!db) _exit(2);
    (void)!write(started[1], "x", 1);
    _exit(migrate(Bg(), **db, EmbeddedMigrations(), FakeSnippet) ? 0 : 1);
  }
  // The parent gives up its copy of the write end, so that read returns 0 if the child dies before
  // sending its byte. With that copy open, read would wait forever.
  close(started[1]);
  char c;
  ASSERT_EQ(read(started[0], &c, 1), 1);
  close(started[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  // A child that has already exited remains a zombie until waitpid, so the signal has no effect on
  // it and its exit status is kept.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  *finished = WIFEXITED(status);
  // After a death by signal `finished` is false and there is no exit code to check. A child that
  // ended by itself must have returned 0, since 1 means that migrate failed.
  if (*finished) {
    ASSERT_EQ(WEXITSTATUS(status), 0) << "at " << delay_ms << " ms";
  }
}

TEST(MigrateTest, FullTextTableReadsTheStoredTextAndSurvivesAKillPartWay) {
  TempDir dir;
  const std::string pristine = dir.File("v45.db");
  std::vector<std::string> before;
  {
    auto raw = Raw(pristine);
    ASSERT_TRUE(migrate(Bg(), *raw, Upto(45), FakeSnippet));
    MustExec(*raw, kIndexedMailbox);
    before = IndexedRows(*raw);
    // 3000 messages, the row whose message is gone and nine query results; the duplicate at rowid
    // 2 is not counted.
    ASSERT_EQ(before.size(), 3000u + 1 + 9);
    // Moves the log into the main file. MigrateKilledAfter copies that file alone, so rows still
    // in the -wal file would be absent from the copies.
    MustExec(*raw, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // A copy of the pristine file killed a little later each time, until a
  // run finishes on its own.
  int killed_part_way = 0;
  for (int delay_ms : kKillDelaysMs) {
    const std::string path = dir.File("run.db");
    bool finished = false;
    // An ASSERT inside the helper returns only from the helper; this wrapper makes its failure end
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(MigrateKilledAfter(pristine, path, delay_ms, &finished));
    auto db = Raw(path);
    // The version row is committed together with its script, so it tells which state to expect:
    // the whole change or none of it.
    const bool applied =
        Count(*db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 46") == 1;
    if (!applied) {
      ++killed_part_way;
      // Nothing of the change is left: the old table answers as before.
      EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'search_docs'"), 0);
      EXPECT_EQ(IndexedRows(*db), before) << "at " << delay_ms << " ms";
    }
    // Whatever the kill left, the next start finishes the rest.
    ASSERT_TRUE(migrate(Bg(), *db, EmbeddedMigrations(), FakeSnippet));
    EXPECT_EQ(AppliedVersions(*db), ExpectedVersions());
    // Rowids are part of the compared text, so the change must keep each row's number as well as
    // its content and its matches.
    EXPECT_EQ(IndexedRows(*db), before) << "at " << delay_ms << " ms";
    // One row per message; only the bodies that are not the stored text
    // (HTML-only mail, mail without a body, the row whose message is gone)
    // are kept beside it.
    EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM search_docs"), 3001);
    // With the test data that is 272 messages without a body (rows divisible by 11) and 390 with
    // HTML only (by 7 but not by 11). The 1 added is the row whose message is gone, which makes
    // 663.
    EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM search_docs WHERE body IS NOT NULL"),
              Count(*db,
                    "SELECT COUNT(*) FROM messages m LEFT JOIN message_bodies b ON "
                    "b.message_id = m.id WHERE b.text IS NULL OR b.text = ''") +
                  1);
    // FTS5 creates a "_content" table only when it stores the text itself, so its absence shows
    // that the index reads its text from elsewhere.
    EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'search_index_content'"),
              0);
    // This special insert stores nothing: it makes FTS5 check its index and return an error if the
    // structure is inconsistent.
    MustExec(*db, "INSERT INTO search_index (search_index) VALUES ('integrity-check')");
    // Once a run has finished before the kill, longer delays would only repeat the same result.
    if (finished) break;
  }
  // Without this check a machine fast enough to finish during the shortest delay would pass the
  // test without any interrupted migration.
  EXPECT_GT(killed_part_way, 0) << "no kill landed before the change was committed";
}

// The segment merge width: a mailbox indexed under the schema before it
// answers every query the same afterwards, and a kill at any point leaves
// either the old setting or the new one, never a half-applied version.
TEST(MigrateTest, MergeWidthKeepsTheIndexAndSurvivesAKill) {
  TempDir dir;
  const std::string pristine = dir.File("v48.db");
  std::vector<std::string> before;
  {
    auto raw = Raw(pristine);
    // The mailbox is inserted at version 45 because its statements are written for the index as it
    // was before 46. The scripts up to 48 then convert it, and the reference rows are read from
    // the converted index.
    ASSERT_TRUE(migrate(Bg(), *raw, Upto(45), FakeSnippet));
    MustExec(*raw, kIndexedMailbox);
    ASSERT_TRUE(migrate(Bg(), *raw, Upto(48), FakeSnippet));
    before = IndexedRows(*raw);
    MustExec(*raw, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Reads the setting of both indexes as one string, with "-" where none is stored. If only one of
  // the two were changed the result would be "16 -" or "- 16", which matches neither expected
  // state.
  const auto widths = [](Querier& q) {
    return Strings(q,
                   "SELECT COALESCE((SELECT v FROM search_index_config WHERE k = 'automerge'), '-') "
                   "|| ' ' || COALESCE((SELECT v FROM search_addresses_config "
                   "WHERE k = 'automerge'), '-')");
  };
  for (int delay_ms : kKillDelaysMs) {
    const std::string path = dir.File("run.db");
    bool finished = false;
    ASSERT_NO_FATAL_FAILURE(MigrateKilledAfter(pristine, path, delay_ms, &finished));
    auto db = Raw(path);
    const bool applied =
        Count(*db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 49") == 1;
    EXPECT_EQ(widths(*db),
              std::vector<std::string>{applied ? "16 16" : "- -"})
        << "at " << delay_ms << " ms";
    ASSERT_TRUE(migrate(Bg(), *db, EmbeddedMigrations(), FakeSnippet));
    EXPECT_EQ(widths(*db), std::vector<std::string>{"16 16"});
    EXPECT_EQ(IndexedRows(*db), before) << "at " << delay_ms << " ms";
    MustExec(*db, "INSERT INTO search_index (search_index) VALUES ('integrity-check')");
    // The script changes both indexes, so the structure of each is checked.
    MustExec(*db, "INSERT INTO search_addresses (search_addresses) VALUES ('integrity-check')");
    if (finished) break;
  }
}


// ---- address rows stored one at a time and in batches ----

// Senders and recipients for a third of the indexed mailbox, written the
// way sync rewrites a message's lists (outside any batch).
constexpr const char* kAddressedMailbox = R"(
  UPDATE messages SET
    from_json = json_array(json_object('name', 'Ann ' || rowid, 'email', 'ann' || rowid || '@x.org')),
    to_json = json_array(json_object('name', '', 'email', 'team' || (rowid % 5) || '@x.org'))
  WHERE rowid % 3 = 0;
)";

// The address rows and which rows of the trigram index each query matches.
std::vector<std::string> AddressRows(Querier& q) {
  std::vector<std::string> out = Strings(
      q,
      "SELECT id || '|' || message_id || '|' || thread_id || '|' || from_text || '|' || to_text "
      "|| '|' || cc_text || '|' || bcc_text FROM search_address_text ORDER BY id");
  for (const char* match : {"ann1", "team3", "x.org", "loner", "batchy", "dropped", "moved"}) {
    const auto hits = Strings(
        q, std::string("SELECT COALESCE(group_concat(rowid), '') FROM (SELECT rowid FROM "
                       "search_addresses WHERE search_addresses MATCH '\"") +
               match + "\"' ORDER BY rowid)");
    out.push_back(std::string(match) + ": " + (hits.empty() ? "" : hits.front()));
  }
  // Adds the size of the pending table, so rows left behind after a batch show up as a difference
  // even when all matches agree.
  out.push_back("waiting: " + std::to_string(Count(q, "SELECT COUNT(*) FROM search_address_pending")));
  return out;
}

// Writes a message outside a batch, then a batch that adds one, adds and
// deletes another and rewrites an older one, looking at the index before
// the batch ends and after. The same on any schema that keeps the rows and
// the index in step.
std::vector<std::string> AddressWrites(Querier& q) {
  const auto add = [&](const std::string& id, const std::string& name) {
    MustExec(q, "INSERT INTO messages (id, account_id, thread_id, provider_id, date, from_json) "
                "VALUES ('" + id + "', 'a_1', 't_1', '" + id + "', '', json_array(json_object("
                "'name', '" + name + "', 'email', '" + id + "@y.org')))");
  };
  add("m_loner", "Zed Loner");
  MustExec(q, "BEGIN");
  // Row 0 stands for no address row; the copy at the end of the batch leaves it out with "p.id >
  // 0".
  MustExec(q, "INSERT OR IGNORE INTO search_address_pending (id) VALUES (0)");
  add("m_batchy", "Batchy One");
  add("m_dropped", "Dropped Two");
  // The address row goes away before the batch ends. The join below drops a pending id that no
  // longer has one, so the deleted message does not get into the index.
  MustExec(q, "DELETE FROM messages WHERE id = 'm_dropped'");
  // m_loner was written before the batch began, so this covers replacing text that is already in
  // the index, where "loner" must give way to "moved".
  MustExec(q, "UPDATE messages SET from_json = json_array(json_object('name', 'Moved Three', "
              "'email', 'm@y.org')) WHERE id = 'm_loner'");
  // Taken inside the open transaction, before the pending rows are copied, to record what a search
  // sees in the middle of a batch.
  std::vector<std::string> out = AddressRows(q);
  // Ends the batch by hand: the waiting address rows are copied into the index in id order, then
  // the pending table is emptied. Both happen before the COMMIT, so no other connection sees one
  // without the other.
  MustExec(q, "INSERT INTO search_addresses (rowid, from_text, to_text, cc_text, bcc_text) "
              "SELECT x.id, x.from_text, x.to_text, x.cc_text, x.bcc_text "
              "FROM search_address_pending p JOIN search_address_text x ON x.id = p.id "
              "WHERE p.id > 0 ORDER BY x.id");
  MustExec(q, "DELETE FROM search_address_pending");
  MustExec(q, "COMMIT");
  // The second state is appended to the first, so a single comparison covers the index during the
  // batch and after it.
  for (std::string& row : AddressRows(q)) out.push_back(std::move(row));
  MustExec(q, "INSERT INTO search_addresses (search_addresses) VALUES ('integrity-check')");
  return out;
}

// The batch triggers: a mailbox with address rows made by the schema
// before them keeps every row and match, a kill at any point leaves the
// old triggers or the new ones, and writes made afterwards, one at a time
// or batched, give exactly what they give under the old triggers.
TEST(MigrateTest, BatchTriggersKeepTheAddressRowsAndSurviveAKill) {
  TempDir dir;
  const std::string pristine = dir.File("v49.db");
  std::vector<std::string> before, writes_before;
  {
    auto raw = Raw(pristine);
    ASSERT_TRUE(migrate(Bg(), *raw, Upto(45), FakeSnippet));
    MustExec(*raw, kIndexedMailbox);
    ASSERT_TRUE(migrate(Bg(), *raw, Upto(49), FakeSnippet));
    // Run at version 49, so the address rows are produced by the triggers that version 50 comes
    // after.
    MustExec(*raw, kAddressedMailbox);
    before = AddressRows(*raw);
    // One row for each of the 3000 messages, including those without addresses, then seven query
    // results and the line with the waiting count.
    ASSERT_EQ(before.size(), 3000u + 7 + 1);
    MustExec(*raw, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  {
    // What the writes give under the old triggers, on a copy.
    const std::string copy = dir.File("old.db");
    // AddressWrites changes the data, and the pristine file is still needed as the source of every
    // run below.
    fs::copy_file(pristine, copy);
    auto old = Raw(copy);
    writes_before = AddressWrites(*old);
  }
  for (int delay_ms : kKillDelaysMs) {
    const std::string path = dir.File("run.db");
    bool finished = false;
    ASSERT_NO_FATAL_FAILURE(MigrateKilledAfter(pristine, path, delay_ms, &finished));
    auto db = Raw(path);
    const bool applied =
        Count(*db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 50") == 1;
    // The new trigger must be there exactly when version 50 is recorded; any other combination
    // would be a script applied in part.
    EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = "
                         "'search_address_text_pending_ai'"),
              applied ? 1 : 0)
        << "at " << delay_ms << " ms";
    ASSERT_TRUE(migrate(Bg(), *db, EmbeddedMigrations(), FakeSnippet));
    EXPECT_EQ(AppliedVersions(*db), ExpectedVersions());
    // Has to come before AddressWrites, which adds and rewrites messages, so the rows would no
    // longer equal those read from the pristine file.
    EXPECT_EQ(AddressRows(*db), before) << "at " << delay_ms << " ms";
    // The expected list was recorded on a copy that stayed at version 49, so this compares the
    // same writes under the old and the new triggers, both during the batch and after it.
    EXPECT_EQ(AddressWrites(*db), writes_before) << "at " << delay_ms << " ms";
    if (finished) break;
  }
}

}  // namespace
}  // namespace varlo::db
