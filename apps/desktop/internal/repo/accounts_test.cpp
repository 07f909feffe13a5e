/*
 * Exercises the accounts repository against a real SQLite test database, from plain round trips up
 * to the full erase and the reclaiming of disk space. The erase tests fill two accounts with the
 * same set of rows, remove one and use the other as the control that must not change.
 * OwnedRowQueries ties them to the schema: it holds one counting query per table, and a table it
 * does not know fails the test. The search index is checked twice, through queries and in the raw
 * bytes of its segments, since a deleted row can leave its words behind in the latter.
 */
#include "internal/repo/accounts.h"
#include "internal/repo/search.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/db/db.h"
#include "internal/repo/settings.h"
#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

// Gives each of the eight stored fields a value, so comparing a read record with a fresh Acct
// covers them all. Passing an empty transport reaches the fallback in Insert.
model::Account Acct(std::string id, std::string email, std::string transport = "api") {
  return {.ID = std::move(id),
          .Kind = "gmail",
          .Email = std::move(email),
          .DisplayName = "Ann",
          .Color = "#112233",
          .KeychainRef = "kc",
          .Status = "syncing",
          .Transport = std::move(transport)};
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t_.ok()); }
  // Must stay declared before accounts_, whose initializer calls t_.db(); members are built in
  // declaration order. GoogleTest creates a new fixture object for each test, so no rows carry
  // over.
  TestDB t_;
  Accounts accounts_ = NewAccounts(t_.db());
};

TEST_F(AccountsTest, InsertGetAndList) {
  ASSERT_TRUE(accounts_.Insert(Bg(), Acct("a_2", "zed@example.com", "")));
  ASSERT_TRUE(accounts_.Insert(Bg(), Acct("a_1", "amy@example.com", "imap")));
  ASSERT_TRUE(accounts_.Insert(Bg(), Acct("a_3", "bob@example.com")));
  // The early date puts a_2 first although zed sorts last by email, which proves that created_at
  // leads. Between the other two, a_1 was inserted first and amy also sorts before bob, so their
  // order holds whether or not their times are equal.
  t_.Exec("UPDATE accounts SET created_at = '2024-01-01T00:00:00Z' WHERE id = 'a_2'");

  auto got = accounts_.Get(Bg(), "a_2");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Acct("a_2", "zed@example.com", "api"));  // empty transport stored as api

  // A second account for a stored address is refused.
  auto dup = accounts_.Insert(Bg(), Acct("a_9", "amy@example.com"));
  // The id a_9 is new, so it can only be the email that the constraint refuses.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::IsConstraint(dup.error()));

  auto list = accounts_.List(Bg());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& a : *list) ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a_2", "a_1", "a_3"}));  // created_at, then email

  EXPECT_EQ(accounts_.ExistsByEmail(Bg(), "amy@example.com").value(), true);
  // Pins the lookup as case-sensitive.
  EXPECT_EQ(accounts_.ExistsByEmail(Bg(), "AMY@example.com").value(), false);
}

TEST_F(AccountsTest, BookkeepingRoundTripsAndMissingAccountsAreNoRows) {
  t_.AddAccount("a_1", "amy@example.com");
  ASSERT_TRUE(accounts_.SetSyncToken(Bg(), "a_1", "tok-7"));
  ASSERT_TRUE(accounts_.SetSpecialFoldersBackfilled(Bg(), "a_1"));
  ASSERT_TRUE(accounts_.SetSnoozedFolderProviderID(Bg(), "a_1", "Label_9"));
  ASSERT_TRUE(accounts_.SetStatus(Bg(), "a_1", "auth-error"));
  EXPECT_EQ(accounts_.GetSyncToken(Bg(), "a_1").value(), "tok-7");
  EXPECT_EQ(accounts_.IsSpecialFoldersBackfilled(Bg(), "a_1").value(), true);
  EXPECT_EQ(accounts_.SnoozedFolderProviderID(Bg(), "a_1").value(), "Label_9");
  EXPECT_EQ(accounts_.Get(Bg(), "a_1")->Status, "auth-error");
  // The account exists here, so the refusal comes from the value. The same call for an unknown id,
  // further down, has no row to check and succeeds.
  EXPECT_FALSE(accounts_.SetStatus(Bg(), "a_1", "paused"));  // outside the CHECK list

  // Setters for an id without a row drop the value silently.
  EXPECT_TRUE(accounts_.SetSyncToken(Bg(), "a_gone", "x"));
  EXPECT_TRUE(accounts_.SetStatus(Bg(), "a_gone", "ok"));

  // The five errors are stored as Status values under their method names, so that one loop can
  // test them and name the one that fails. GetIMAPSettings is among them to show that a missing
  // row is reported as such and not as bad settings.
  std::map<std::string, base::Status> lookups = {
      {"Get", accounts_.Get(Bg(), "a_gone").error()},
      {"GetSyncToken", accounts_.GetSyncToken(Bg(), "a_gone").error()},
      {"IsSpecialFoldersBackfilled", accounts_.IsSpecialFoldersBackfilled(Bg(), "a_gone").error()},
      {"SnoozedFolderProviderID", accounts_.SnoozedFolderProviderID(Bg(), "a_gone").error()},
      {"GetIMAPSettings", accounts_.GetIMAPSettings(Bg(), "a_gone").error()},
  };
  for (const auto& [op, st] : lookups) {
    ASSERT_FALSE(st) << op;
    EXPECT_TRUE(base::Is(st.error(), db::ErrNoRows)) << op << ": " << st.error().text();
  }
}

TEST_F(AccountsTest, IMAPSettings) {
  t_.AddAccount("a_1", "amy@example.com");
  // The new account has no settings saved yet. Reading them has to fail with the decode error that
  // names the account, not return a blank IMAPSettings.
  auto empty = accounts_.GetIMAPSettings(Bg(), "a_1");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("account a_1: bad imap_settings: "))
      << empty.error().text();

  model::IMAPSettings s{.IMAP = {"imap.example.com", 993, "tls", "amy"},
                        .SMTP = {"smtp.example.com", 587, "starttls", "amy@example.com"}};
  ASSERT_TRUE(accounts_.SetIMAPSettings(Bg(), "a_1", s));
  // Compares the exact text, so renaming or reordering a JSON member fails here even if encoding
  // and decoding still agree with each other. Rows already on disk depend on those names. The
  // query needs no WHERE because the test has a single account.
  EXPECT_EQ(t_.Text("SELECT imap_settings FROM accounts"),
            R"({"imap":{"host":"imap.example.com","port":993,"security":"tls","username":"amy"},)"
            R"("smtp":{"host":"smtp.example.com","port":587,"security":"starttls",)"
            R"("username":"amy@example.com"}})");
  EXPECT_EQ(accounts_.GetIMAPSettings(Bg(), "a_1").value(), s);
}

TEST_F(AccountsTest, AgentAccess) {
  EXPECT_TRUE(accounts_.SetAgentAccessForAll(Bg(), "read"));  // no accounts: fine
  auto missing = accounts_.SetAgentAccess(Bg(), "a_gone", "act");
  ASSERT_FALSE(missing);
  // The wrapped error must still be recognised as db::ErrNoRows under its added prefix, since
  // callers test for it with base::Is.
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));
  EXPECT_TRUE(missing.error().text().starts_with("set agent access: "));

  t_.AddAccount("a_1", "amy@example.com");
  t_.AddAccount("a_2", "bob@example.com");
  using Levels = std::map<std::string, std::string>;
  // Accounts start with the level none until one is set.
  EXPECT_EQ(accounts_.AgentAccessLevels(Bg()).value(), (Levels{{"a_1", "none"}, {"a_2", "none"}}));
  ASSERT_TRUE(accounts_.SetAgentAccessForAll(Bg(), "read"));
  ASSERT_TRUE(accounts_.SetAgentAccess(Bg(), "a_2", "act"));
  ASSERT_TRUE(accounts_.SetAgentAccess(Bg(), "a_2", "act"));  // unchanged value still matches
  EXPECT_EQ(accounts_.AgentAccessLevels(Bg()).value(), (Levels{{"a_1", "read"}, {"a_2", "act"}}));
  // The id a_1 has a row, so this failure is about the level and not about a missing account.
  EXPECT_FALSE(accounts_.SetAgentAccess(Bg(), "a_1", "write"));
}

TEST_F(AccountsTest, ActiveRemovalIDs) {
  EXPECT_TRUE(accounts_.ActiveRemovalIDs(Bg()).value().empty());
  // Neither account has a row in accounts, so the ids can only come from the jobs. The two jobs
  // are in different phases and both must be listed.
  t_.Exec(
      "INSERT INTO account_removal_jobs (account_id, keychain_ref, phase, created_at, updated_at) "
      "VALUES ('a_1', 'k', 'database', 't', 't'), ('a_2', 'k', 'credential', 't', 't')");
  auto ids = accounts_.ActiveRemovalIDs(Bg()).value();
  // The query has no ORDER BY, so the ids are compared as a set.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"a_1", "a_2"}));
}

// ---- Erase ----

// One of everything an account can own, with ids ending in `n` ("1", "2")
// and a search-index body holding `word`.
void Populate(TestDB& t, const std::string& n, const std::string& word) {
  // With n = "1" the rows are a_1, f_1, f_1s, t_1, m_1 and so on, the names that OwnedRowQueries
  // rebuilds from the same n. Parents are inserted before the rows that refer to them.
  const std::string a = "a_" + n;
  t.Exec("INSERT INTO accounts (id, kind, email, keychain_ref) VALUES (?, 'gmail', ?, 'kc')", a,
         "user" + n + "@example.com");
  t.Exec(
      "INSERT INTO folders (id, account_id, provider_id, name, role) VALUES (?, ?, 'INBOX', "
      "'Inbox', 'inbox')",
      "f_" + n, a);
  // A subfolder that points at its parent, so the erase also has to cope with folders that refer
  // to each other.
  t.Exec(
      "INSERT INTO folders (id, account_id, provider_id, name, parent_id) VALUES (?, ?, 'Sub', "
      "'Sub', ?)",
      "f_" + n + "s", a, "f_" + n);
  t.Exec(
      "INSERT INTO threads (id, account_id, provider_id, last_message_at) VALUES (?, ?, ?, "
      "'2024-05-01T10:00:00Z')",
      "t_" + n, a, "pt" + n);
  // The sender's name is the word plus "sender", for example quokkaberrysender. It gives the
  // address index text of its own to lose, apart from the body word that goes into the main index.
  t.Exec(
      "INSERT INTO messages (id, account_id, thread_id, provider_id, date, from_json) "
      "VALUES (?, ?, ?, ?, '2024-05-01T10:00:00Z', json_array(json_object('name', ?, 'email', "
      "'s@example.com')))",
      "m_" + n, a, "t_" + n, "pm" + n, word + "sender");
  // A large body, so that erasing the account frees whole pages.
  t.Exec(
      "INSERT INTO message_bodies (message_id, text, html) VALUES (?, ?, "
      "hex(randomblob(40000)))",
      "m_" + n, word);
  // One message in two folders, which gives both folders something to count.
  t.Exec("INSERT INTO message_folders (message_id, folder_id) VALUES (?, ?), (?, ?)", "m_" + n,
         "f_" + n, "m_" + n, "f_" + n + "s");
  t.Exec(
      "INSERT INTO attachments (id, message_id, provider_part_id, filename) VALUES (?, ?, "
      "'2', 'a.pdf')",
      "at_" + n, "m_" + n);
  // Writes the search text for the message. On failure ASSERT_TRUE leaves Populate alone and the
  // calling test goes on.
  ASSERT_TRUE(indexMessage(Bg(), t.db(), "m_" + n, "hello", "ann", word));
  t.Exec("INSERT INTO contacts (account_id, email) VALUES (?, 'x@example.com')", a);
  t.Exec(
      "INSERT INTO meeting_requests (message_id, account_id, uid, raw_ics) VALUES (?, ?, 'u', "
      "x'00')",
      "m_" + n, a);
  t.Exec(
      "INSERT INTO meeting_responses (account_id, uid, response, responded_at) VALUES (?, 'u', "
      "'accepted', 't')",
      a);
  t.Exec("INSERT INTO snoozes (account_id, thread_provider_id, wake_at) VALUES (?, ?, 't')", a,
         "pt" + n);
  t.Exec("INSERT INTO remote_image_permissions (account_id, sender_email) VALUES (?, 's@x')", a);
  t.Exec("INSERT INTO from_account_rules (pattern, account_id) VALUES (?, ?)", "p" + n, a);
  t.Exec("INSERT INTO drafts (id, account_id) VALUES (?, ?)", "d_" + n, a);  // + owner row
  t.Exec("INSERT INTO draft_attachments (id, draft_id, filename) VALUES (?, ?, 'f.txt')", "da_" + n,
         "d_" + n);
  t.Exec("INSERT INTO outbox_actions (id, account_id, kind) VALUES (?, ?, 'archive')", "ob_" + n,
         a);
  t.Exec(
      "INSERT INTO agent_drafts (draft_id, account_id, agent, created_at) VALUES (?, ?, 'c', "
      "'t')",
      "d_" + n, a);
  t.Exec(
      "INSERT INTO agent_activity (at, agent, account_id, kind, summary) VALUES ('t', 'c', ?, "
      "'send', 's')",
      a);
  t.Exec("INSERT INTO sync_backlog (account_id, provider_id, change) VALUES (?, ?, 'created')", a,
         "pm" + n);
  // The one row of the account that Erase must leave: the removal is still under way when its
  // database phase ends.
  t.Exec(
      "INSERT INTO account_removal_jobs (account_id, keychain_ref, phase, created_at, "
      "updated_at) VALUES (?, 'kc', 'database', 't', 't')",
      a);
  // The keys come from the same helpers that Erase uses, while OwnedRowQueries spells them out. If
  // a key's format changed, the count before the erase would be 0 and the test would point it out.
  t.Exec("INSERT INTO settings (key, value) VALUES (?, 'sig'), (?, '[]')", SignatureKey(a),
         HiddenFolderIDsKey(a));
}

// For every table of the schema that holds an account's rows, the count of
// rows of account `n` ("?" is bound to n). The test fails when the schema
// gains a table this map does not know, so the erase check keeps covering
// every table.
const std::map<std::string, std::string>& OwnedRowQueries() {
  // Built on first use and deliberately not freed, so no destructor runs at exit. Where one value
  // is needed twice, the folder queries number it as ?1; the settings query has two plain marks
  // instead and takes two arguments.
  static const auto* q = new std::map<std::string, std::string>{
      {"accounts", "SELECT COUNT(*) FROM accounts WHERE id = 'a_' || ?"},
      {"folders", "SELECT COUNT(*) FROM folders WHERE account_id = 'a_' || ?"},
      {"threads", "SELECT COUNT(*) FROM threads WHERE account_id = 'a_' || ?"},
      {"messages", "SELECT COUNT(*) FROM messages WHERE account_id = 'a_' || ?"},
      {"message_bodies", "SELECT COUNT(*) FROM message_bodies WHERE message_id = 'm_' || ?"},
      {"message_folders", "SELECT COUNT(*) FROM message_folders WHERE message_id = 'm_' || ?"},
      {"folder_thread_counts",
       "SELECT COUNT(*) FROM folder_thread_counts WHERE folder_id IN ('f_' || ?1, 'f_' || ?1 || "
       "'s')"},
      {"folder_counts",
       "SELECT COUNT(*) FROM folder_counts WHERE folder_id IN ('f_' || ?1, 'f_' || ?1 || 's')"},
      {"attachments", "SELECT COUNT(*) FROM attachments WHERE message_id = 'm_' || ?"},
      {"search_index", "SELECT COUNT(*) FROM search_index WHERE message_id = 'm_' || ?"},
      {"search_docs", "SELECT COUNT(*) FROM search_docs WHERE message_id = 'm_' || ?"},
      {"search_address_text",
       "SELECT COUNT(*) FROM search_address_text WHERE message_id = 'm_' || ?"},
      {"contacts", "SELECT COUNT(*) FROM contacts WHERE account_id = 'a_' || ?"},
      {"meeting_requests", "SELECT COUNT(*) FROM meeting_requests WHERE account_id = 'a_' || ?"},
      {"meeting_responses", "SELECT COUNT(*) FROM meeting_responses WHERE account_id = 'a_' || ?"},
      {"snoozes", "SELECT COUNT(*) FROM snoozes WHERE account_id = 'a_' || ?"},
      {"remote_image_permissions",
       "SELECT COUNT(*) FROM remote_image_permissions WHERE account_id = 'a_' || ?"},
      {"from_account_rules",
       "SELECT COUNT(*) FROM from_account_rules WHERE account_id = 'a_' || ?"},
      {"drafts", "SELECT COUNT(*) FROM drafts WHERE account_id = 'a_' || ?"},
      {"draft_attachments", "SELECT COUNT(*) FROM draft_attachments WHERE draft_id = 'd_' || ?"},
      {"draft_attachment_owners",
       "SELECT COUNT(*) FROM draft_attachment_owners WHERE account_id = 'a_' || ?"},
      {"outbox_actions", "SELECT COUNT(*) FROM outbox_actions WHERE account_id = 'a_' || ?"},
      {"agent_drafts", "SELECT COUNT(*) FROM agent_drafts WHERE account_id = 'a_' || ?"},
      {"agent_activity", "SELECT COUNT(*) FROM agent_activity WHERE account_id = 'a_' || ?"},
      {"sync_backlog", "SELECT COUNT(*) FROM sync_backlog WHERE account_id = 'a_' || ?"},
      {"account_removal_jobs",
       "SELECT COUNT(*) FROM account_removal_jobs WHERE account_id = 'a_' || ?"},
      {"settings",
       "SELECT COUNT(*) FROM settings WHERE key IN ('signature:a_' || ?, 'hidden_folders:a_' || "
       "?)"},
  };
  return *q;
}

std::map<std::string, int64_t> OwnedCounts(TestDB& t, const std::string& n) {
  std::map<std::string, int64_t> out;
  for (const auto& [table, sql] : OwnedRowQueries()) {
    // The settings query is the one with two separate placeholders, so n is bound twice for it.
    out[table] = table == "settings" ? t.Int(sql, n, n) : t.Int(sql, n);
  }
  return out;
}

// Whether any segment of the full-text index holds `bytes` (a term or its
// prefix) in its raw data: deleted rows that only left tombstones would still
// show here.
bool IndexSegmentsHold(TestDB& t, const std::string& bytes,
                       const std::string& index = "search_index") {
  // FTS5 keeps its segments in a shadow table named after the index with _data added. The cast
  // makes instr compare bytes with bytes, and the index name is joined into the text because SQL
  // cannot bind a table name.
  return t.Int("SELECT COUNT(*) FROM " + index + "_data WHERE instr(block, CAST(? AS BLOB)) > 0",
               bytes) > 0;
}

class EraseTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // The two words share no beginning, so a trace of the first cannot be mistaken for one of the
    // second account.
    Populate(t_, "1", "quokkaberry");
    Populate(t_, "2", "wombatfig");
    // Nothing in the repository writes this old setting any more, so the test has to plant it for
    // Erase to have something to clear.
    t_.Exec("INSERT INTO settings (key, value) VALUES ('image_allowlist', '[\"s@x\"]')");
  }
};

TEST_F(EraseTest, RemovesEveryRowOfTheAccountAndItsSearchTerms) {
  // Every table that can hold an account's rows is known to the check.
  for (const std::string& table : [&] {
         std::vector<std::string> names;
         // Leaves out SQLite's own tables, the index internals and the migration record. In LIKE
         // the underscore stands for exactly one character, so 'search_index_%' needs something
         // after search_index, and search_index itself stays in the list. The address index is
         // dropped together with its internals; its text is counted through search_address_text.
         auto rows =
             t_.db().Query(Bg(),
                           "SELECT name FROM sqlite_master WHERE type = 'table' "
                           "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'search_index_%' "
                           "AND name NOT LIKE 'search_addresses%' "
                           "AND name <> 'search_address_pending' "
                           "AND name <> 'schema_migrations'");
         // ASSERT_TRUE would not compile here, as it returns nothing from a lambda that returns a
         // vector. The loop below therefore tests rows again before using it.
         EXPECT_TRUE(rows);
         while (rows && rows->Next()) {
           std::string s;
           EXPECT_TRUE(rows->Scan(s));
           names.push_back(s);
         }
         return names;
       }()) {
    EXPECT_TRUE(OwnedRowQueries().contains(table)) << "table " << table << " is not checked";
  }

  auto before1 = OwnedCounts(t_, "1");
  auto before2 = OwnedCounts(t_, "2");
  // A count of 0 after the erase means something only if there was a row before, so each table
  // must start above 0 for the account to be erased.
  for (const auto& [table, n] : before1) EXPECT_GT(n, 0) << table << " has no fixture row";
  // Shows that the byte search does find the words while they are present; without this the later
  // negative checks could pass for the wrong reason.
  ASSERT_TRUE(IndexSegmentsHold(t_, "quokka"));
  ASSERT_TRUE(IndexSegmentsHold(t_, "quo", "search_addresses"));

  // The surviving account comes first in the order, and the expected result is the list with just
  // that entry left.
  t_.Exec("INSERT INTO settings (key, value) VALUES ('account_order', '[\"a_2\",\"a_1\"]')");
  ASSERT_TRUE(accounts_.Erase(Bg(), "a_1"));

  for (const auto& [table, n] : OwnedCounts(t_, "1")) {
    EXPECT_EQ(n, table == "account_removal_jobs" ? 1 : 0) << table;  // the job stays
  }
  // Compares the whole map, so a lost or an added row in any listed table of the second account
  // shows up.
  EXPECT_EQ(OwnedCounts(t_, "2"), before2);
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM settings WHERE key = 'image_allowlist'"), 0);
  EXPECT_EQ(t_.Text("SELECT value FROM settings WHERE key = 'account_order'"), R"(["a_2"])");

  // The erased words are gone from the index itself, the others still match.
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'quokkaberry'"), 0);
  EXPECT_FALSE(IndexSegmentsHold(t_, "quokka"));
  EXPECT_FALSE(IndexSegmentsHold(t_, "quo", "search_addresses"));
  // The address index was rebuilt as well, and must still find the sender of the account that
  // stayed.
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM search_addresses WHERE search_addresses MATCH "
                   "'\"wombatfigsender\"'"),
            1);
  EXPECT_EQ(t_.Text("SELECT message_id FROM search_index WHERE search_index MATCH 'wombatfig'"),
            "m_2");
  // Where the SQLite library offers secure-delete, the rebuild must leave that option switched on
  // in the index's configuration.
  if (db::HasFTS5SecureDelete()) {
    EXPECT_EQ(t_.Int("SELECT v FROM search_index_config WHERE k = 'secure-delete'"), 1);
  }

  // Erasing again (a repeated database phase) succeeds and changes nothing.
  ASSERT_TRUE(accounts_.Erase(Bg(), "a_1"));
  // Repeating the erase rebuilds both indexes again, and the other account's rows have to come
  // through that too.
  EXPECT_EQ(OwnedCounts(t_, "2"), before2);
}

TEST_F(EraseTest, AccountOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> order;  // nullopt: no setting
    std::string erase;
    std::optional<std::string> want;  // nullopt: still no setting
  };
  // Each case gives the order before, the id erased and the order after. The fourth starts as [
  // "a_2" ] with spaces and ends as ["a_2"], which shows that the setting is encoded afresh even
  // when nothing is removed. The last erases a_x, which has no account row, and still takes it out
  // of the order.
  const std::vector<Case> cases = {
      {"no setting", std::nullopt, "a_1", std::nullopt},
      {"listed twice around another", R"(["a_1","a_2","a_1"])", "a_1", R"(["a_2"])"},
      {"only account", R"(["a_1"])", "a_1", "[]"},
      {"not listed, rewritten", R"([ "a_2" ])", "a_1", R"(["a_2"])"},
      {"id without a row", R"(["a_2","a_x"])", "a_x", R"(["a_2"])"},
  };
  for (const Case& c : cases) {
    // A database per case, because Populate inserts the same ids each time and would otherwise
    // clash with the round before.
    TestDB t;
    ASSERT_TRUE(t.ok());
    Populate(t, "1", "quokkaberry");
    Populate(t, "2", "wombatfig");
    if (c.order) t.Exec("INSERT INTO settings (key, value) VALUES ('account_order', ?)", *c.order);
    auto st = NewAccounts(t.db()).Erase(Bg(), c.erase);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    if (c.want) {
      EXPECT_EQ(t.Text("SELECT value FROM settings WHERE key = 'account_order'"), *c.want)
          << c.name;
    } else {
      // With no order saved, Erase must not create an empty one.
      EXPECT_EQ(t.Int("SELECT COUNT(*) FROM settings WHERE key = 'account_order'"), 0) << c.name;
    }
  }
}

TEST_F(EraseTest, UndecodableAccountOrderErasesNothing) {
  // Three ways to be unreadable: valid JSON that is no array, an array with an element that is no
  // string, and text that is no JSON. They can share one database because a failed erase leaves
  // everything as it was.
  for (const std::string bad : {R"({"a_1":1})", R"(["a_1",2])", "not json"}) {
    // REPLACE is needed because the key is still there from the round before.
    t_.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('account_order', ?)", bad);
    auto before = OwnedCounts(t_, "1");
    auto st = accounts_.Erase(Bg(), "a_1");
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().text().starts_with("decode Account order: ")) << st.error().text();
    // Erase reaches the account order only after it has deleted the search rows, rebuilt the index
    // and cleared the settings. Unchanged counts here, and the finds below, show that those steps
    // were rolled back.
    EXPECT_EQ(OwnedCounts(t_, "1"), before) << bad;
    EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM settings WHERE key = 'image_allowlist'"), 1);
    EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'quokkaberry'"),
              1);
    if (db::HasFTS5SecureDelete()) {
      EXPECT_EQ(t_.Int("SELECT v FROM search_index_config WHERE k = 'secure-delete'"), 1);
    }
  }
}

// ---- ReclaimDeletedContent ----

TEST_F(EraseTest, ReclaimDeletedContentVacuumsAndEmptiesTheLog) {
  ASSERT_TRUE(accounts_.Erase(Bg(), "a_1"));
  ASSERT_TRUE(accounts_.Erase(Bg(), "a_2"));
  // Confirms that the erases left free pages in the file; otherwise the count of 0 after the
  // vacuum would prove nothing.
  ASSERT_GT(t_.Int("PRAGMA freelist_count"), 0);
  ASSERT_TRUE(accounts_.ReclaimDeletedContent(Bg()));
  EXPECT_EQ(t_.Int("PRAGMA freelist_count"), 0);
  // A truncating checkpoint leaves the log file in place with a length of zero, so its size can be
  // read while the database is open.
  EXPECT_EQ(std::filesystem::file_size(t_.path() + "-wal"), 0u);
}

TEST_F(EraseTest, ReclaimDeletedContentStopsWhileAReaderHoldsASnapshot) {
  ASSERT_TRUE(accounts_.Erase(Bg(), "a_1"));
  // Remembered so that the test can tell later whether a vacuum ran, since that would bring the
  // number down to 0.
  const int64_t free_pages = t_.Int("PRAGMA freelist_count");
  ASSERT_GT(free_pages, 0);

  auto reader = db::OpenReadOnly(t_.path());
  ASSERT_TRUE(reader) << reader.error().text();
  auto snapshot = (*reader)->Begin(Bg());
  ASSERT_TRUE(snapshot);
  int64_t n = 0;
  // SQLite takes a deferred transaction's snapshot at its first read, not at BEGIN. This query is
  // what makes the reader hold on to the log; the number it returns does not matter.
  ASSERT_TRUE(snapshot->QueryRow(Bg(), "SELECT COUNT(*) FROM accounts").Scan(n));

  // The checkpoint would otherwise wait the handle's full lock time-out.
  t_.Exec("PRAGMA busy_timeout = 0");
  auto st = accounts_.ReclaimDeletedContent(Bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "checkpoint Account removal WAL: database busy");
  EXPECT_EQ(t_.Int("PRAGMA freelist_count"), free_pages);  // no vacuum ran

  // Ending the snapshot releases the log, and the same call then goes through: the busy result was
  // temporary and left nothing to repair.
  ASSERT_TRUE(snapshot->Rollback());
  EXPECT_TRUE(accounts_.ReclaimDeletedContent(Bg()));
}

}  // namespace
}  // namespace varlo::repo
