// Fixture of the thread-action tests: the runner harness (a migrated
// database file, the real engine, fake providers behind the runner, fake
// timers and a clock the test sets) with the actions service over it, and
// helpers that put folders, threads and messages into the store and read
// back memberships and outbox rows.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/repo/folders.h"
#include "internal/repo/messages.h"
#include "internal/repo/threads.h"
#include "internal/service/actions/actions.h"
#include "internal/service/runner/runnertest.h"

namespace varlo::service::testing {

// Local ids of account "a"'s folders in the tests' store.
inline const std::string kInbox = "f-a-inbox", kArchive = "f-a-archive", kTrash = "f-a-trash",
                         kWork = "f-a-work", kPersonal = "f-a-personal";

struct LocalMsg {
  std::string pid;
  std::vector<std::string> folders;  // local folder ids
  bool unread = false;
};

// One outbox row as the tests compare it.
struct Row {
  std::string kind;
  std::string payload;
  std::string due;
  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.kind << " " << r.payload << " @" << r.due << "}";
}

class ActionsWorld {
 public:
  ActionsWorld() {
    h.SetNow("2026-12-16T10:00:00Z");
    // Google accounts over IMAP get the same scriptable fake as IMAP ones.
    h.customize = [this](SyncRunner::Deps& deps) {
      deps.builders.GmailIMAP = [this](const model::Account& a,
                                       const model::IMAPCredentials&) -> base::Result<ProviderPtr> {
        std::lock_guard l(h.mu);
        return ProviderPtr(h.fakes[a.ID]);
      };
    };
  }
  ~ActionsWorld() {
    if (h.runner) (void)h.runner->Close(30s);
  }

  // An account with inbox "INBOX" (f-<id>-inbox) and the folders given as
  // role -> provider id; local ids are "f-<account>-<role>".
  std::shared_ptr<providertest::FakeProvider> Account(
      const std::string& id, const std::string& kind,
      const std::map<std::string, std::string>& folders) {
    auto fake = h.AddAccount(id, kind, kind == "gmail" ? "imap" : "api");
    Folder(id, "inbox", "INBOX", "inbox");
    for (const auto& [role, pid] : folders) Folder(id, role, pid, role);
    return fake;
  }
  // A folder with local id "f-<account>-<name>".
  std::string Folder(const std::string& account, const std::string& name, const std::string& pid,
                     const std::string& role) {
    model::Folder f;
    f.ID = "f-" + account + "-" + name;
    f.AccountID = account;
    f.ProviderID = pid;
    f.Name = name;
    f.Role = role;
    EXPECT_TRUE(repo::Folders(h.t.db()).Upsert(Bg(), f));
    return f.ID;
  }
  // A thread "t-<pid>" with messages dated in the order given.
  std::string Thread(const std::string& account, const std::string& pid,
                     const std::vector<LocalMsg>& msgs) {
    model::Thread t;
    t.ID = "t-" + pid;
    t.AccountID = account;
    t.ProviderID = pid;
    EXPECT_TRUE(repo::Threads(h.t.db()).Upsert(Bg(), t));
    int n = 0;
    for (const auto& lm : msgs) {
      model::Message m;
      m.ID = "m-" + account + "-" + lm.pid;
      m.AccountID = account;
      m.ThreadID = t.ID;
      m.ProviderID = lm.pid;
      m.From = {{"Ann", "ann@example.com"}};
      m.Subject = "About " + pid;
      m.Date = base::Sprintf("2026-12-01T10:%02d:00Z", n++);
      m.Unread = lm.unread;
      m.FolderIDs = lm.folders;
      auto st = repo::Messages(h.t.db()).Insert(Bg(), m);
      EXPECT_TRUE(st) << st.error().text();
    }
    EXPECT_TRUE(repo::Threads(h.t.db()).Recompute(Bg(), t.ID));
    return t.ID;
  }

  Actions& Build() {
    h.Build();
    actions = std::make_unique<Actions>(h.t.db(), CtxFn(), h.runner.get(),
                                        [this] { return h.clockNow(); });
    return *actions;
  }

  // Local folder ids of the account's message, in ascending order.
  std::vector<std::string> FoldersOf(const std::string& account, const std::string& pid) {
    std::vector<std::string> out;
    auto rows = h.t.db().Query(Bg(),
                               "SELECT mf.folder_id FROM message_folders mf JOIN messages m ON "
                               "m.id = mf.message_id WHERE m.account_id = ? AND m.provider_id = ? "
                               "ORDER BY mf.folder_id",
                               account, pid);
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string f;
      EXPECT_TRUE(rows->Scan(f));
      out.push_back(f);
    }
    return out;
  }
  int64_t Unread(const std::string& account, const std::string& pid) {
    return h.t.Int("SELECT unread FROM messages WHERE account_id = ? AND provider_id = ?", account,
                   pid);
  }
  int64_t ThreadUnread(const std::string& thread_id) {
    return h.t.Int("SELECT unread FROM threads WHERE id = ?", thread_id);
  }

  // Every outbox row in insertion order.
  std::vector<Row> Rows() {
    std::vector<Row> out;
    auto rows = h.t.db().Query(
        Bg(), "SELECT kind, payload, next_attempt_at FROM outbox_actions ORDER BY rowid");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      Row r;
      EXPECT_TRUE(rows->Scan(r.kind, r.payload, r.due));
      out.push_back(r);
    }
    return out;
  }

  Harness h;
  std::unique_ptr<Actions> actions;
};

// The payload text the service writes.
inline std::string Payload(const std::vector<std::string>& ids, const std::string& add,
                           const std::optional<std::vector<std::string>>& remove) {
  repo::folderChangeActionPayload p;
  p.MessageProviderIDs = ids;
  p.AddFolderProviderID = add;
  p.RemoveFolderProviderIDs = remove;
  return p.Encode();
}

using Ids = std::vector<std::string>;

}  // namespace varlo::service::testing
