// Test fixture of the sync engine tests: a migrated database file, one
// account, the scriptable fake provider and an engine whose callbacks record
// what they were told.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/provider/providertest/fake_provider.h"
#include "internal/repo/testdb.h"
#include "internal/sync/engine.h"

namespace varlo::sync::testing {

using repo::testing::Bg;

inline constexpr char kAccount[] = "a_1";

// Marks the HTML as having passed the pipeline, so tests can tell.
inline std::string FakeSanitize(std::string_view html) { return "[clean]" + std::string(html); }

inline provider::Message Msg(std::string id, std::vector<std::string> folders,
                             std::string date = "2024-05-01T10:00:00Z", bool unread = true) {
  provider::Message m;
  m.ProviderID = id;
  m.ThreadProviderID = "th-" + id;
  m.MessageID = "<" + id + "@example.com>";
  m.FolderProviderIDs = std::move(folders);
  m.From = {{"Ann Sender", "ann@example.com"}};
  m.To = {{"", "me@example.com"}};
  m.Subject = "Subject " + id;
  m.Date = std::move(date);
  m.Snippet = "snippet " + id;
  m.Unread = unread;
  m.Text = "body of " + id;
  return m;
}

// "2024-05-01T10:00:00Z" plus n minutes, so later ids are newer.
inline std::string Minute(int n) {
  char buf[32];
  snprintf(buf, sizeof buf, "2024-05-%02dT%02d:%02d:00Z", 1 + n / 1440, (n / 60) % 24, n % 60);
  return buf;
}

class Harness {
 public:
  explicit Harness(std::string kind = "imap", unsigned caps = providertest::kAllCapabilities,
                   std::string transport = "api") {
    t.Exec("INSERT INTO accounts (id, kind, email, transport) VALUES (?, ?, 'me@example.com', ?)",
           std::string(kAccount), kind, transport);
    p = providertest::NewFakeProvider("me@example.com", caps);
    p->AddFolder({"INBOX", "Inbox", "", "inbox"});
    p->AddFolder({"Sent", "Sent", "", "sent"});
    Open(t.db());
  }

  // A new engine on `db` (after a reopen), recording its callbacks.
  void Open(db::DB& db) {
    e = New(db, FakeSanitize);
    e->SetStage([this](const std::string&, const std::string& s) { stages.push_back(s); });
    e->SetProgress([this](const std::string&) { ++progress; });
    e->SetNewInbox(
        [this](const std::string&, const std::vector<NewMessage>& m) { announced.push_back(m); });
  }

  // Closes the database as a crash would leave it and opens it again.
  void Reopen() {
    e.reset();
    (void)t.db().Close();
    auto db = db::Open(Bg(), t.path(), repo::testing::StandInSnippet);
    ASSERT_TRUE(db) << db.error().text();
    reopened = std::move(*db);
    Open(*reopened);
  }
  db::DB& db() { return reopened ? *reopened : t.db(); }

  base::Status Delta(bool refresh = false) {
    return e->DeltaSyncWithFolderRefresh(Bg(), kAccount, *p, refresh).second;
  }

  int64_t Int(const std::string& sql) {
    int64_t n = -1;
    auto st = db().QueryRow(Bg(), sql).Scan(n);
    EXPECT_TRUE(st) << sql;
    return n;
  }
  std::string Text(const std::string& sql) {
    std::string s = "<none>";
    auto st = db().QueryRow(Bg(), sql).Scan(s);
    EXPECT_TRUE(st) << sql;
    return s;
  }
  int64_t Messages() { return Int("SELECT COUNT(*) FROM messages"); }
  // The provider ids of a message's folders, sorted and joined by ",".
  std::string FoldersOf(const std::string& pid) {
    return Text(
        "SELECT COALESCE(group_concat(pid, ','), '') FROM (SELECT f.provider_id AS pid FROM "
        "messages m JOIN message_folders mf ON mf.message_id = m.id JOIN folders f ON f.id = "
        "mf.folder_id WHERE m.provider_id = '" +
        pid + "' ORDER BY 1)");
  }
  int64_t Unread(const std::string& pid) {
    return Int("SELECT unread FROM messages WHERE provider_id = '" + pid + "'");
  }
  int64_t Pending() { return Int("SELECT COUNT(*) FROM sync_backlog"); }
  std::string Token() { return Text("SELECT sync_token FROM accounts"); }

  repo::testing::TestDB t;
  std::unique_ptr<db::DB> reopened;
  std::shared_ptr<providertest::FakeProvider> p;
  std::unique_ptr<Engine> e;
  std::vector<std::string> stages;
  int progress = 0;
  std::vector<std::vector<NewMessage>> announced;
};

}  // namespace varlo::sync::testing
