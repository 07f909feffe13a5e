// The schema a fresh database ends with, table by table: columns in order,
// keys, foreign keys with their delete actions, CHECK lists, unique
// constraints, indexes, triggers and the full-text table.
#include <gtest/gtest.h>

#include <map>

#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/db/test_helpers.h"

namespace varlo::db {
namespace {

using dbtest::Bg;
using dbtest::Strings;

// The snippet callback Open takes as its third argument. It ignores both inputs and returns an
// empty string, since these tests look at schema and constraints and never at snippet text.
std::string NoSnippet(std::string_view, std::string_view) { return ""; }

// GoogleTest builds a new fixture for each TEST_F, so each test opens its own in-memory database.
// Rows, ids and failed statements in one test cannot affect another, which is why the tests can
// reuse ids such as a_1 and d_1.
class SchemaTest : public ::testing::Test {
 protected:
  // The assertion needs a void function, and a fatal failure here makes GoogleTest skip the test
  // body, so no test dereferences a null db_.
  void SetUp() override {
    // Open is the one call made before the tests look at the schema, so the tables, indexes and
    // triggers they expect must exist by the time it returns.
    auto db = Open(Bg(), ":memory:", NoSnippet);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  // A failed assertion leaves this helper but not the test that called it. A setup statement that
  // fails is reported with its SQL and the test then carries on, so when several failures appear,
  // read the first one before the later expectations.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(Bg(), sql)) << sql; }
  std::unique_ptr<DB> db_;
};

// The default as SQLite reports it in dflt_value: the expression text without the parentheses that
// CREATE TABLE needs around it. It is compared as text and never evaluated, so even a change of
// spacing or quoting in the schema makes the column test fail.
constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%SZ','now')";

// "name TYPE[ NOT NULL][ DEFAULT x][ PKn]" for every column, in order.
std::vector<std::string> Columns(DB& db, const std::string& table) {
  return Strings(db,
                 "SELECT name || CASE WHEN type <> '' THEN ' ' || type ELSE '' END"
                 " || CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END"
                 " || CASE WHEN dflt_value IS NOT NULL THEN ' DEFAULT ' || dflt_value ELSE '' END"
                 " || CASE WHEN pk > 0 THEN ' PK' || pk ELSE '' END"
                 " FROM pragma_table_info('" +
                     table + "') ORDER BY cid");
}

// Order is part of what is checked, because an INSERT without a column list depends on it. The
// cascade test below does this for meeting_responses, where 'a_1', 'u', 'accepted', 0, '' must
// line up with account_id, uid, response, sequence and responded_at.
TEST_F(SchemaTest, ColumnsOfEveryTableInOrder) {
  // A std::string copy is needed because the entries below append it to string literals with +,
  // which two plain character pointers do not support.
  const std::string now = kNow;
  // The map keeps its keys in byte order, the same order SQLite's default collation gives ORDER BY
  // name, so the key list can be compared directly with the query result. A new table or column
  // has to be entered here, in schema order, with its default written exactly as SQLite reports
  // it.
  const std::map<std::string, std::vector<std::string>> want = {
      {"accounts",
       {"id TEXT PK1", "kind TEXT NOT NULL", "email TEXT NOT NULL",
        "display_name TEXT NOT NULL DEFAULT ''", "color TEXT NOT NULL DEFAULT '#8b8b8b'",
        "keychain_ref TEXT NOT NULL DEFAULT ''", "sync_token TEXT NOT NULL DEFAULT ''",
        "status TEXT NOT NULL DEFAULT 'ok'", "created_at TEXT NOT NULL DEFAULT " + now,
        "archive_backfilled INTEGER NOT NULL DEFAULT 0",
        "special_folders_backfilled INTEGER NOT NULL DEFAULT 0",
        "snoozed_folder_provider_id TEXT NOT NULL DEFAULT ''",
        "imap_settings TEXT NOT NULL DEFAULT ''", "transport TEXT NOT NULL DEFAULT 'api'",
        "agent_access TEXT NOT NULL DEFAULT 'none'"}},
      {"folders",
       {"id TEXT PK1", "account_id TEXT NOT NULL", "provider_id TEXT NOT NULL",
        "name TEXT NOT NULL", "parent_id TEXT", "role TEXT NOT NULL DEFAULT 'custom'",
        "coverage TEXT NOT NULL DEFAULT 'unknown'", "complete_since TEXT",
        "needs_window INTEGER NOT NULL DEFAULT 0"}},
      {"threads",
       {"id TEXT PK1", "account_id TEXT NOT NULL", "provider_id TEXT NOT NULL",
        "subject TEXT NOT NULL DEFAULT ''", "snippet TEXT NOT NULL DEFAULT ''",
        "participants TEXT NOT NULL DEFAULT ''", "last_message_at TEXT NOT NULL",
        "message_count INTEGER NOT NULL DEFAULT 0", "unread INTEGER NOT NULL DEFAULT 0",
        "has_attachments INTEGER NOT NULL DEFAULT 0", "list_subject TEXT NOT NULL DEFAULT ''",
        "list_snippet TEXT NOT NULL DEFAULT ''", "list_at TEXT NOT NULL DEFAULT ''",
        "has_draft INTEGER NOT NULL DEFAULT 0"}},
      {"messages",
       {"id TEXT PK1", "account_id TEXT NOT NULL", "thread_id TEXT NOT NULL",
        "provider_id TEXT NOT NULL", "from_json TEXT NOT NULL DEFAULT '[]'",
        "to_json TEXT NOT NULL DEFAULT '[]'", "cc_json TEXT NOT NULL DEFAULT '[]'",
        "bcc_json TEXT NOT NULL DEFAULT '[]'", "subject TEXT NOT NULL DEFAULT ''",
        "date TEXT NOT NULL", "snippet TEXT NOT NULL DEFAULT ''",
        "unread INTEGER NOT NULL DEFAULT 1", "flagged INTEGER NOT NULL DEFAULT 0",
        "has_attachments INTEGER NOT NULL DEFAULT 0", "body_state TEXT NOT NULL DEFAULT 'none'",
        "message_id TEXT NOT NULL DEFAULT ''"}},
      {"message_bodies",
       {"message_id TEXT PK1", "html TEXT NOT NULL DEFAULT ''", "text TEXT NOT NULL DEFAULT ''"}},
      {"message_folders", {"message_id TEXT NOT NULL PK1", "folder_id TEXT NOT NULL PK2"}},
      {"folder_thread_counts",
       {"folder_id TEXT NOT NULL PK1", "thread_id TEXT NOT NULL PK2", "messages INTEGER NOT NULL",
        "unread INTEGER NOT NULL"}},
      {"folder_counts",
       {"folder_id TEXT NOT NULL PK1", "total INTEGER NOT NULL DEFAULT 0",
        "threads INTEGER NOT NULL DEFAULT 0", "unread_threads INTEGER NOT NULL DEFAULT 0"}},
      {"attachments",
       {"id TEXT PK1", "message_id TEXT NOT NULL", "provider_part_id TEXT NOT NULL",
        "filename TEXT NOT NULL", "mime_type TEXT NOT NULL DEFAULT 'application/octet-stream'",
        "size INTEGER NOT NULL DEFAULT 0", "local_path TEXT NOT NULL DEFAULT ''",
        "content_id TEXT NOT NULL DEFAULT ''", "local_size INTEGER NOT NULL DEFAULT -1"}},
      {"search_index", {"message_id", "subject", "participants", "body"}},
      {"search_docs",
       {"id INTEGER PK1", "message_id TEXT NOT NULL", "subject TEXT NOT NULL",
        "participants TEXT NOT NULL", "body TEXT"}},
      {"search_address_text",
       {"id INTEGER PK1", "message_id TEXT NOT NULL", "from_text TEXT NOT NULL",
        "to_text TEXT NOT NULL", "cc_text TEXT NOT NULL", "bcc_text TEXT NOT NULL",
        "thread_id TEXT NOT NULL DEFAULT ''"}},
      {"search_addresses", {"from_text", "to_text", "cc_text", "bcc_text"}},
      {"search_address_pending", {"id INTEGER PK1"}},
      {"contacts",
       {"account_id TEXT NOT NULL PK1", "email TEXT NOT NULL PK2", "name TEXT NOT NULL DEFAULT ''",
        "seen_count INTEGER NOT NULL DEFAULT 0", "last_seen_at TEXT NOT NULL DEFAULT ''",
        "hidden INTEGER NOT NULL DEFAULT 0"}},
      {"meeting_requests",
       {"message_id TEXT PK1", "account_id TEXT NOT NULL", "uid TEXT NOT NULL",
        "method TEXT NOT NULL DEFAULT ''", "sequence INTEGER NOT NULL DEFAULT 0",
        "summary TEXT NOT NULL DEFAULT ''", "description TEXT NOT NULL DEFAULT ''",
        "location TEXT NOT NULL DEFAULT ''", "starts_at TEXT NOT NULL DEFAULT ''",
        "ends_at TEXT NOT NULL DEFAULT ''", "all_day INTEGER NOT NULL DEFAULT 0",
        "tz_label TEXT NOT NULL DEFAULT ''", "organizer_json TEXT NOT NULL DEFAULT '{}'",
        "attendees_json TEXT NOT NULL DEFAULT '[]'", "recurrence TEXT NOT NULL DEFAULT ''",
        "status TEXT NOT NULL DEFAULT ''", "is_attendee INTEGER NOT NULL DEFAULT 0",
        "raw_ics BLOB NOT NULL"}},
      {"meeting_responses",
       {"account_id TEXT NOT NULL PK1", "uid TEXT NOT NULL PK2", "response TEXT NOT NULL",
        "sequence INTEGER NOT NULL DEFAULT 0", "responded_at TEXT NOT NULL"}},
      {"snoozes",
       {"account_id TEXT NOT NULL PK1", "thread_provider_id TEXT NOT NULL PK2",
        "wake_at TEXT NOT NULL", "created_at TEXT NOT NULL DEFAULT " + now,
        "woke_at TEXT NOT NULL DEFAULT ''"}},
      {"remote_image_permissions",
       {"account_id TEXT NOT NULL PK1", "sender_email TEXT NOT NULL PK2"}},
      {"from_account_rules", {"pattern TEXT PK1", "account_id TEXT NOT NULL"}},
      {"drafts",
       {"id TEXT PK1", "account_id TEXT NOT NULL", "to_json TEXT NOT NULL DEFAULT '[]'",
        "cc_json TEXT NOT NULL DEFAULT '[]'", "bcc_json TEXT NOT NULL DEFAULT '[]'",
        "subject TEXT NOT NULL DEFAULT ''", "html TEXT NOT NULL DEFAULT ''",
        "text TEXT NOT NULL DEFAULT ''", "in_reply_to_message_id TEXT NOT NULL DEFAULT ''",
        "references_json TEXT NOT NULL DEFAULT '[]'", "thread_provider_id TEXT NOT NULL DEFAULT ''",
        "provider_draft_id TEXT NOT NULL DEFAULT ''",
        "reply_to_message_id TEXT NOT NULL DEFAULT ''", "updated_at TEXT NOT NULL DEFAULT " + now,
        "provider_message_id TEXT NOT NULL DEFAULT ''", "pushed_at TEXT NOT NULL DEFAULT ''",
        "unpushable_at TEXT NOT NULL DEFAULT ''"}},
      {"draft_attachments",
       {"id TEXT PK1", "draft_id TEXT NOT NULL", "filename TEXT NOT NULL",
        "mime_type TEXT NOT NULL DEFAULT 'application/octet-stream'",
        "size INTEGER NOT NULL DEFAULT 0", "local_path TEXT NOT NULL DEFAULT ''"}},
      {"draft_attachment_owners", {"draft_id TEXT PK1", "account_id TEXT NOT NULL"}},
      {"outbox_actions",
       {"id TEXT PK1", "account_id TEXT NOT NULL", "kind TEXT NOT NULL",
        "payload TEXT NOT NULL DEFAULT '{}'", "attempts INTEGER NOT NULL DEFAULT 0",
        "next_attempt_at TEXT NOT NULL DEFAULT " + now, "last_error TEXT NOT NULL DEFAULT ''",
        "created_at TEXT NOT NULL DEFAULT " + now, "message_id TEXT NOT NULL DEFAULT ''",
        "state TEXT NOT NULL DEFAULT 'queued'", "step TEXT NOT NULL DEFAULT ''",
        "replaces TEXT NOT NULL DEFAULT ''", "message_date TEXT NOT NULL DEFAULT ''",
        "content_at TEXT NOT NULL DEFAULT ''", "upload_session TEXT NOT NULL DEFAULT ''"}},
      {"settings", {"key TEXT PK1", "value TEXT NOT NULL"}},
      {"sync_backlog",
       {"seq INTEGER PK1", "account_id TEXT NOT NULL", "provider_id TEXT NOT NULL",
        "change TEXT NOT NULL"}},
      {"account_removal_jobs",
       {"account_id TEXT PK1", "keychain_ref TEXT NOT NULL", "phase TEXT NOT NULL",
        "failure_class TEXT NOT NULL DEFAULT ''", "retry_count INTEGER NOT NULL DEFAULT 0",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL",
        "draft_ids_json TEXT NOT NULL DEFAULT '[]'",
        "google_revocation_requested INTEGER NOT NULL DEFAULT 0"}},
      {"agent_drafts",
       {"draft_id TEXT PK1", "account_id TEXT NOT NULL", "agent TEXT NOT NULL",
        "status TEXT NOT NULL DEFAULT 'draft'", "created_at TEXT NOT NULL", "queued_at TEXT",
        "sent_at TEXT"}},
      {"agent_activity",
       {"id INTEGER PK1", "at TEXT NOT NULL", "agent TEXT NOT NULL", "account_id TEXT NOT NULL",
        "kind TEXT NOT NULL", "summary TEXT NOT NULL", "thread_id TEXT NOT NULL DEFAULT ''",
        "draft_id TEXT NOT NULL DEFAULT ''", "result TEXT NOT NULL DEFAULT 'ok'"}},
      {"schema_migrations",
       {"version INTEGER PK1", "applied_at TEXT NOT NULL DEFAULT datetime('now')"}},
  };

  // An underscore is a wildcard in LIKE, so the patterns escape it. The last two filters drop the
  // shadow tables FTS5 creates, such as search_index_data, but keep the virtual tables themselves,
  // because a match needs a further underscore after the full name. For the same reason
  // search_address_text and search_address_pending stay in the list: neither begins with
  // search_addresses_.
  std::vector<std::string> tables =
      Strings(*db_,
              "SELECT name FROM sqlite_schema WHERE type = 'table' "
              "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
              "AND name NOT LIKE 'search\\_index\\_%' ESCAPE '\\' "
              "AND name NOT LIKE 'search\\_addresses\\_%' ESCAPE '\\' ORDER BY name");
  std::vector<std::string> want_tables;
  for (const auto& [name, cols] : want) want_tables.push_back(name);
  // Comparing whole lists catches an unexpected table as well as a missing one. This is an EXPECT,
  // so the column checks still run and show which table differs.
  EXPECT_EQ(tables, want_tables);
  for (const auto& [name, cols] : want) EXPECT_EQ(Columns(*db_, name), cols) << name;
  // SQLite creates sqlite_sequence once a table uses AUTOINCREMENT, so its presence shows that at
  // least one does. Other internal tables would fail this check too, for example sqlite_stat1,
  // which ANALYZE adds.
  EXPECT_EQ(Strings(*db_,
                    "SELECT name FROM sqlite_schema WHERE name LIKE 'sqlite\\_%' ESCAPE '\\' AND "
                    "type = 'table'"),
            std::vector<std::string>{"sqlite_sequence"});
}

// An empty list is a requirement too. For example, account_removal_jobs and
// draft_attachment_owners must have no foreign key, since their rows have to outlive the account
// or draft they name; the cascade test relies on that.
TEST_F(SchemaTest, ForeignKeysAndTheirDeleteActions) {
  // Every table's foreign keys as "column>table.column ACTION".
  auto fks = [&](const std::string& table) {
    return Strings(*db_,
                   "SELECT \"from\" || '>' || \"table\" || '.' || \"to\" || ' ' || on_delete "
                   "FROM pragma_foreign_key_list('" +
                       table + "') ORDER BY \"from\"");
  };
  using V = std::vector<std::string>;
  const std::map<std::string, V> want = {
      {"accounts", {}},
      {"folders", {"account_id>accounts.id CASCADE", "parent_id>folders.id CASCADE"}},
      {"threads", {"account_id>accounts.id CASCADE"}},
      {"messages", {"account_id>accounts.id CASCADE", "thread_id>threads.id CASCADE"}},
      {"message_bodies", {"message_id>messages.id CASCADE"}},
      {"message_folders", {"folder_id>folders.id CASCADE", "message_id>messages.id CASCADE"}},
      {"attachments", {"message_id>messages.id CASCADE"}},
      {"contacts", {"account_id>accounts.id CASCADE"}},
      {"meeting_requests", {"account_id>accounts.id CASCADE", "message_id>messages.id CASCADE"}},
      {"meeting_responses", {"account_id>accounts.id CASCADE"}},
      {"snoozes", {"account_id>accounts.id CASCADE"}},
      {"remote_image_permissions", {"account_id>accounts.id CASCADE"}},
      {"from_account_rules", {"account_id>accounts.id CASCADE"}},
      {"drafts", {"account_id>accounts.id CASCADE"}},
      {"draft_attachments", {"draft_id>drafts.id CASCADE"}},
      {"draft_attachment_owners", {}},
      {"outbox_actions", {"account_id>accounts.id CASCADE"}},
      {"settings", {}},
      {"sync_backlog", {"account_id>accounts.id CASCADE"}},
      {"account_removal_jobs", {}},
      {"agent_drafts", {"account_id>accounts.id CASCADE"}},
      {"agent_activity", {"account_id>accounts.id CASCADE"}},
      {"schema_migrations", {}},
  };
  // The table name is added to the failure text because the compared lists do not contain it.
  for (const auto& [table, keys] : want) EXPECT_EQ(fks(table), keys) << table;
}

TEST_F(SchemaTest, UniqueConstraintsIndexesAndTriggers) {
  // Unique constraints (not primary keys) as "table(columns)".
  EXPECT_EQ(
      Strings(*db_,
              "SELECT m.name || '(' || (SELECT group_concat(name, ',') FROM "
              "(SELECT name FROM pragma_index_info(l.name) ORDER BY seqno)) || ')' "
              "FROM sqlite_schema m, pragma_index_list(m.name) l "
              "WHERE m.type = 'table' AND l.origin = 'u' ORDER BY 1"),
      (std::vector<std::string>{
          "accounts(email)", "folders(account_id,provider_id)", "messages(account_id,provider_id)",
          "search_address_text(message_id)", "search_docs(message_id)",
          "sync_backlog(account_id,provider_id)", "threads(account_id,provider_id)"}));

  // Created indexes as "name table(columns with DESC) [WHERE ...]"; an
  // indexed expression shows as <expr>.
  EXPECT_EQ(
      Strings(
          *db_,
          "SELECT m.name || ' ' || m.tbl_name || '(' || (SELECT group_concat(col, ',') FROM "
          "(SELECT COALESCE(name, '<expr>') || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END AS col "
          "FROM pragma_index_xinfo(m.name) WHERE key ORDER BY seqno)) || ')' "
          "|| CASE WHEN instr(m.sql, ' WHERE ') THEN substr(m.sql, instr(m.sql, ' WHERE ')) "
          "ELSE '' END "
          "FROM sqlite_schema m WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name"),
      (std::vector<std::string>{
          "agent_drafts_account_queued agent_drafts(account_id,queued_at)",
          "idx_attachments_message attachments(message_id)",
          "idx_drafts_account drafts(account_id,updated_at DESC)",
          "idx_meeting_requests_uid meeting_requests(account_id,uid)",
          "idx_message_folders_folder_message message_folders(folder_id,message_id)",
          "idx_messages_id_thread_unread messages(id,thread_id,unread)",
          "idx_messages_thread messages(thread_id,date)",
          "idx_search_address_text_thread "
          "search_address_text(thread_id,message_id,from_text,to_text,cc_text,bcc_text)",
          "idx_snoozes_due snoozes(wake_at) WHERE woke_at = ''",
          "idx_threads_account_list_order threads(account_id,<expr> DESC,id,unread)",
          "idx_threads_last_message_at_id threads(last_message_at DESC,id,unread)",
          "idx_threads_list_order threads(<expr> DESC,id,unread)",
      }));

  // This fixes which triggers exist and the table each one hangs on, not what their bodies do. A
  // renamed, added or dropped trigger fails here, while a changed body has to be caught by a test
  // that runs it, such as DraftOwnerTriggers.
  EXPECT_EQ(Strings(*db_,
                    "SELECT name || ' ON ' || tbl_name FROM sqlite_schema WHERE type = 'trigger' "
                    "ORDER BY name"),
            (std::vector<std::string>{"draft_attachment_owner_after_account_update ON drafts",
                                      "draft_attachment_owner_after_insert ON drafts",
                                      "folder_counts_bin_membership_ad ON message_folders",
                                      "folder_counts_bin_membership_ai ON message_folders",
                                      "folder_counts_folder_ad ON folders",
                                      "folder_counts_folder_bd ON folders",
                                      "folder_counts_folder_role_au ON folders",
                                      "folder_counts_membership_ad ON message_folders",
                                      "folder_counts_membership_ai ON message_folders",
                                      "folder_counts_message_au ON messages",
                                      "folder_counts_message_bd ON messages",
                                      "folder_thread_counts_ad ON folder_thread_counts",
                                      "folder_thread_counts_ai ON folder_thread_counts",
                                      "folder_thread_counts_au ON folder_thread_counts",
                                      "message_bodies_search_text_au ON message_bodies",
                                      "message_bodies_search_text_bd ON message_bodies",
                                      "messages_search_address_ad ON messages",
                                      "messages_search_address_ai ON messages",
                                      "messages_search_address_au ON messages",
                                      "messages_search_address_thread_au ON messages",
                                      "search_address_text_ad ON search_address_text",
                                      "search_address_text_ai ON search_address_text",
                                      "search_address_text_pending_ai ON search_address_text"}));
}

// Follows the owner rows through insert, account change and delete of a draft. Apart from one
// seeded row, the test writes only to drafts, so each change seen in draft_attachment_owners is
// the work of a trigger.
TEST_F(SchemaTest, DraftOwnerTriggers) {
  Exec(
      "INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'gmail', 'a@x'), ('a_2', 'imap', "
      "'b@x')");
  // Seeds an owner for d_2 before that draft exists, which works because this table has no foreign
  // keys. The account is deliberately not the one the draft will get, so the next insert has an
  // old owner to replace.
  Exec("INSERT INTO draft_attachment_owners (draft_id, account_id) VALUES ('d_2', 'a_1')");
  // One statement covers both cases of the insert trigger: d_1 has no owner row yet and gains one,
  // while d_2 already has a_1 and must change to a_2. As draft_id is the primary key, a trigger
  // that merely inserted would collide on d_2.
  Exec("INSERT INTO drafts (id, account_id) VALUES ('d_1', 'a_1'), ('d_2', 'a_2')");
  // Runs the query again on each call, so the same helper shows the state before and after the
  // later statements.
  auto owners = [&] {
    return Strings(
        *db_,
        "SELECT draft_id || '=' || account_id FROM draft_attachment_owners ORDER BY draft_id");
  };
  EXPECT_EQ(owners(),
            (std::vector<std::string>{"d_1=a_1", "d_2=a_2"}));  // re-insert moves the owner
  // Moves d_1 from a_1 to a_2, which must carry its owner row along. d_2 is untouched and keeps
  // a_2, so both rows name a_2 in the final check.
  Exec("UPDATE drafts SET account_id = 'a_2' WHERE id = 'd_1'");
  Exec("DELETE FROM drafts");
  EXPECT_EQ(owners(),
            (std::vector<std::string>{"d_1=a_2", "d_2=a_2"}));  // deleting leaves the owners
}

TEST_F(SchemaTest, ChecksRefuseValuesOutsideTheirLists) {
  // The refused statements below are UPDATEs without a WHERE, and an UPDATE that finds no row
  // breaks no CHECK, so each table they touch needs a row first. Parents come before children
  // because foreign keys are enforced; the thread is there just for the message to refer to. The
  // four accounts also show that each of these kinds is accepted, and the removal job for a_9 that
  // no such account is needed.
  Exec(
      "INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'gmail', 'a@x'), ('a_2', 'fastmail', "
      "'b@x'), "
      "('a_3', 'imap', 'c@x'), ('a_4', 'outlook', 'd@x');"
      "INSERT INTO folders (id, account_id, provider_id, name) VALUES ('f_1', 'a_1', 'INBOX', "
      "'Inbox');"
      "INSERT INTO threads (id, account_id, provider_id, last_message_at) VALUES ('t_1', 'a_1', "
      "'T', '');"
      "INSERT INTO messages (id, account_id, thread_id, provider_id, date) VALUES ('m_1', 'a_1', "
      "'t_1', 'M', '');"
      "INSERT INTO meeting_responses (account_id, uid, response, responded_at) VALUES ('a_1', 'u', "
      "'accepted', '');"
      "INSERT INTO account_removal_jobs (account_id, keychain_ref, phase, created_at, updated_at) "
      "  VALUES ('a_9', '', 'stop_account', '', '');"
      "INSERT INTO agent_drafts (draft_id, account_id, agent, created_at) VALUES ('d_1', 'a_1', "
      "'x', '');"
      "INSERT INTO sync_backlog (account_id, provider_id, change) VALUES ('a_1', 'M', 'created');");
  // Most entries try a value outside a column's list. The last two on folders test a rule across
  // two columns: 'since' is refused while complete_since is still NULL, and 'whole' is refused
  // when a date is given with it. A refused UPDATE is undone as a whole, so each statement starts
  // from the rows inserted above.
  const char* refused[] = {
      "UPDATE accounts SET kind = 'yahoo'",
      "UPDATE accounts SET status = 'broken'",
      "UPDATE accounts SET transport = 'smtp'",
      "UPDATE accounts SET agent_access = 'write'",
      "UPDATE folders SET role = 'other'",
      "UPDATE folders SET coverage = 'partial'",
      "UPDATE folders SET coverage = 'since'",
      "UPDATE folders SET coverage = 'whole', complete_since = '2024-01-01T00:00:00Z'",
      "UPDATE messages SET body_state = 'partial'",
      "UPDATE meeting_responses SET response = 'maybe'",
      "UPDATE account_removal_jobs SET phase = 'done'",
      "UPDATE account_removal_jobs SET google_revocation_requested = 2",
      "UPDATE agent_drafts SET status = 'lost'",
      "UPDATE sync_backlog SET change = 'moved'",
  };
  for (const char* sql : refused) {
    auto r = db_->Exec(Bg(), sql);
    // This must be fatal, because the next line reads r.error(), which exists only when the
    // statement failed.
    ASSERT_FALSE(r) << sql;
    // Checking the prefix tells a real CHECK failure from another error, such as a misspelt column
    // in the test's own SQL. The rest of the message identifies the constraint and varies, so it
    // is not compared.
    EXPECT_TRUE(r.error().text().starts_with("CHECK constraint failed"))
        << sql << ": " << r.error().text();
  }
  // The accepted counterpart: 'since' passes once complete_since is set in the same statement,
  // which shows that its refusal above came from the missing date and not from the word itself.
  Exec("UPDATE folders SET coverage = 'since', complete_since = '2024-01-01T00:00:00Z'");
  Exec("UPDATE agent_drafts SET status = 'queued', queued_at = '2024-01-01T00:00:00Z'");

  // The id a_5 is new, but a@x already belongs to a_1, so only the unique email can refuse this
  // row. IsConstraint has to recognise the resulting error.
  auto dup =
      db_->Exec(Bg(), "INSERT INTO accounts (id, kind, email) VALUES ('a_5', 'gmail', 'a@x')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraint(dup.error()));
  // No account a_0 exists. SQLite enforces foreign keys only on connections where they are
  // switched on, so this error also shows that Open's connection enforces them, which the cascades
  // in the next test need. The message names no table or column, so it can be compared in full.
  auto orphan = db_->Exec(
      Bg(),
      "INSERT INTO folders (id, account_id, provider_id, name) VALUES ('f_2', 'a_0', 'X', 'X')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
}

TEST_F(SchemaTest, DeletingAnAccountCascadesExceptTheNamedTables) {
  // Fills the tables for a_1, parents first, then deletes that account as the last statement. a_2
  // owns nothing and is there to survive. The script does not write to folder_counts,
  // folder_thread_counts or draft_attachment_owners itself; rows there come from triggers.
  Exec(
      "INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'gmail', 'a@x'), ('a_2', 'imap', "
      "'b@x');"
      "INSERT INTO folders (id, account_id, provider_id, name) VALUES ('f_1', 'a_1', 'INBOX', "
      "'Inbox'),"
      "  ('f_2', 'a_1', 'Sub', 'Sub');"
      "UPDATE folders SET parent_id = 'f_1' WHERE id = 'f_2';"
      "INSERT INTO threads (id, account_id, provider_id, last_message_at) VALUES ('t_1', 'a_1', "
      "'T', '');"
      "INSERT INTO messages (id, account_id, thread_id, provider_id, date) VALUES ('m_1', 'a_1', "
      "'t_1', 'M', '');"
      "INSERT INTO message_bodies (message_id) VALUES ('m_1');"
      "INSERT INTO message_folders VALUES ('m_1', 'f_2');"
      "INSERT INTO attachments (id, message_id, provider_part_id, filename) VALUES ('at_1', 'm_1', "
      "'1', 'x');"
      "INSERT INTO meeting_requests (message_id, account_id, uid, raw_ics) VALUES ('m_1', 'a_1', "
      "'u', x'00');"
      "INSERT INTO meeting_responses VALUES ('a_1', 'u', 'accepted', 0, '');"
      "INSERT INTO contacts (account_id, email) VALUES ('a_1', 'c@x');"
      "INSERT INTO snoozes (account_id, thread_provider_id, wake_at) VALUES ('a_1', 'T', '');"
      "INSERT INTO remote_image_permissions VALUES ('a_1', 's@x');"
      "INSERT INTO from_account_rules VALUES ('x.org', 'a_1');"
      "INSERT INTO drafts (id, account_id) VALUES ('d_1', 'a_1');"
      "INSERT INTO draft_attachments (id, draft_id, filename) VALUES ('da_1', 'd_1', 'f');"
      "INSERT INTO outbox_actions (id, account_id, kind) VALUES ('ob_1', 'a_1', 'archive');"
      "INSERT INTO sync_backlog (account_id, provider_id, change) VALUES ('a_1', 'M', 'created');"
      "INSERT INTO agent_drafts (draft_id, account_id, agent, created_at) VALUES ('d_1', 'a_1', "
      "'x', '');"
      "INSERT INTO agent_activity (at, agent, account_id, kind, summary) VALUES ('', 'x', 'a_1', "
      "'k', 's');"
      "INSERT INTO search_docs (id, message_id, subject, participants, body) "
      "VALUES (1, 'm_1', 'hello', '', '');"
      "INSERT INTO search_index (rowid, message_id, subject) VALUES (1, 'm_1', 'hello');"
      "INSERT INTO settings VALUES ('signature:a_1', 'x');"
      "INSERT INTO account_removal_jobs (account_id, keychain_ref, phase, created_at, updated_at) "
      "  VALUES ('a_1', '', 'database', '', '');"
      "DELETE FROM accounts WHERE id = 'a_1';");
  // Some of these are reached through more than one level: the account takes its drafts, and they
  // take draft_attachments; messages likewise take message_bodies and attachments. Since all the
  // seeded rows belonged to a_1, each table must end up with none.
  const char* emptied[] = {"folders",
                           "threads",
                           "messages",
                           "message_bodies",
                           "message_folders",
                           "folder_thread_counts",
                           "folder_counts",
                           "attachments",
                           "meeting_requests",
                           "meeting_responses",
                           "contacts",
                           "snoozes",
                           "remote_image_permissions",
                           "from_account_rules",
                           "drafts",
                           "draft_attachments",
                           "outbox_actions",
                           "sync_backlog",
                           "agent_drafts",
                           "agent_activity"};
  for (const char* table : emptied) {
    // Starting at -1 keeps an untouched variable from passing as a count of zero.
    int64_t n = -1;
    // A table name cannot be a bound parameter, so it is joined into the SQL; the names come from
    // the fixed list above. A failed query also surfaces here, because Scan returns the error the
    // Row holds.
    ASSERT_TRUE(db_->QueryRow(Bg(), std::string("SELECT COUNT(*) FROM ") + table).Scan(n));
    EXPECT_EQ(n, 0) << table;
  }
  // Each of these must hold exactly one row: accounts keeps a_2, draft_attachment_owners keeps the
  // row its trigger made for d_1, and the others keep the single row the script inserted. The
  // removal job for a_1 and the signature:a_1 setting name the deleted account only as text, so no
  // cascade reaches them.
  const char* kept[] = {
      "search_index",         "search_docs", "settings", "draft_attachment_owners",
      "account_removal_jobs", "accounts"};
  for (const char* table : kept) {
    int64_t n = -1;
    ASSERT_TRUE(db_->QueryRow(Bg(), std::string("SELECT COUNT(*) FROM ") + table).Scan(n));
    EXPECT_EQ(n, 1) << table;
  }
}

TEST_F(SchemaTest, SearchIndexStemsFoldsDiacriticsAndStoresTheIdUnsearched) {
  // No trigger is attached to search_docs, so inserting a document does not index it. The second
  // statement is an FTS5 command rather than a new row: writing 'rebuild' to the column named
  // after the table makes it read its content again, here from search_docs.
  Exec(
      "INSERT INTO search_docs (id, message_id, subject, participants, body) "
      "VALUES (1, 'm_1', 'Running late', 'Zoë', 'see the café');"
      "INSERT INTO search_index (search_index) VALUES ('rebuild')");
  // "run" finds "Running" through stemming, and "zoe" and "cafe" match with the accents folded
  // away. The word café is in the body alone, so the same term gives 0 hits limited to subject and
  // 1 limited to body. "m_1" is a valid query but finds nothing, because the message_id column is
  // not searched.
  struct Case {
    const char* query;
    int64_t hits;
  } cases[] = {{"run", 1},         {"zoe", 1}, {"cafe", 1}, {"subject : cafe", 0},
               {"body : cafe", 1}, {"m_1", 0}};
  for (const Case& c : cases) {
    int64_t n = -1;
    // The query text is bound, yet MATCH still parses it as an FTS5 expression, which is how the
    // column filters work. A syntax error would fail this assertion instead of looking like zero
    // hits.
    ASSERT_TRUE(
        db_->QueryRow(Bg(), "SELECT COUNT(*) FROM search_index WHERE search_index MATCH ?", c.query)
            .Scan(n))
        << c.query;
    EXPECT_EQ(n, c.hits) << c.query;
  }
  std::string id;
  // Searches for a subject word and reads message_id from the hit: the id cannot be searched for,
  // but it is still returned, so a match can be traced to its message.
  ASSERT_TRUE(
      db_->QueryRow(Bg(), "SELECT message_id FROM search_index WHERE search_index MATCH 'late'")
          .Scan(id));
  EXPECT_EQ(id, "m_1");
}

}  // namespace
}  // namespace varlo::db
