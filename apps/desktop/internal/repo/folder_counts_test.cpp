// The kept folder counts against a full recount from the memberships, after
// every step of random sequences of the writes the program makes: storing
// and re-storing (thread and read state changing), deleting, retagging,
// moving, read state, thread merges, folders deleted or turned into Trash,
// failed writes, and erasing an account.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/repo/accounts.h"
#include "internal/repo/folders.h"
#include "internal/repo/mailworld_testutil.h"
#include "internal/repo/messages.h"
#include "internal/repo/threads.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::MailWorld;

using Counts = std::map<std::string, std::array<int64_t, 3>>;  // unread, total, threads

// The counts worked out from the rows: in Trash and Spam every member, in
// any other folder the members in no Trash or Spam folder; unread and
// threads count distinct threads.
Counts Recount(MailWorld& w) {
  Counts out;
  auto rows = w.db().Query(
      Bg(),
      "SELECT f.id, "
      "  COUNT(DISTINCT CASE WHEN m.unread = 1 THEN m.thread_id END), COUNT(m.id), "
      "  COUNT(DISTINCT m.thread_id) "
      "FROM folders f LEFT JOIN message_folders mf ON mf.folder_id = f.id "
      "  AND (f.role IN ('trash', 'spam') OR mf.message_id NOT IN ("
      "    SELECT b.message_id FROM message_folders b JOIN folders bf ON bf.id = b.folder_id "
      "    WHERE bf.role IN ('trash', 'spam'))) "
      "LEFT JOIN messages m ON m.id = mf.message_id GROUP BY f.id");
  EXPECT_TRUE(rows) << rows.error().text();
  if (!rows) return out;
  while (rows->Next()) {
    std::string id;
    std::array<int64_t, 3> c{};
    EXPECT_TRUE(rows->Scan(id, c[0], c[1], c[2]));
    out[id] = c;
  }
  return out;
}

Counts Kept(MailWorld& w) {
  Counts out;
  auto all = Folders(w.db()).ListAllWithCounts(Bg());
  EXPECT_TRUE(all) << all.error().text();
  if (!all) return out;
  for (const auto& [account, folders] : *all) {
    for (const model::Folder& f : folders) {
      out[f.ID] = {f.UnreadCount, f.TotalCount, f.ThreadCount};
    }
  }
  return out;
}

// Random writes over two accounts with a handful of folders each, so that
// messages often sit in several folders, Trash and Spam among them.
class Sequence {
 public:
  explicit Sequence(uint32_t seed) : rng_(seed) {
    for (const char* a : {"a1", "a2"}) AddFolders(a);
  }

  MailWorld& world() { return w_; }

  // One random write; returns its name for the failure message.
  std::string Step() {
    switch (Pick(14)) {
      case 0:
      case 1:
      case 2:
        return Store();
      case 3:
        return Restore();
      case 4:
        return Delete();
      case 5:
        return Retag();
      case 6:
        return MoveThread();
      case 7:
        return MoveFolder();
      case 8:
        return ApplyStates();
      case 9:
        return ReadState();
      case 10:
        return Merge();
      case 11:
        return ChangeFolders();
      case 12:
        return FailedWrite();
      default:
        return Pick(8) == 0 ? Erase() : Store();
    }
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Coin() { return Pick(2) == 0; }

  std::string Account() { return Coin() ? "a1" : "a2"; }

  void AddFolders(const std::string& account) {
    const char* roles[] = {"inbox", "archive", "trash", "spam", "custom", "custom"};
    for (const char* role : roles) {
      std::string id = "f" + std::to_string(next_++);
      w_.Folder(id, role, account);
    }
  }

  std::vector<std::string> Column(std::string_view sql, const std::string& arg) {
    std::vector<std::string> out;
    auto rows = w_.db().Query(Bg(), sql, arg);
    if (!rows) return out;
    while (rows->Next()) {
      std::string s;
      (void)rows->Scan(s);
      out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<std::string> FoldersOf(const std::string& account) {
    return Column("SELECT id FROM folders WHERE account_id = ? ORDER BY id", account);
  }
  std::vector<std::string> ThreadsOf(const std::string& account) {
    return Column("SELECT id FROM threads WHERE account_id = ? ORDER BY id", account);
  }
  std::vector<std::string> ProviderIDsOf(const std::string& account) {
    return Column("SELECT provider_id FROM messages WHERE account_id = ? ORDER BY id", account);
  }
  template <class T>
  T Any(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }
  std::vector<std::string> SomeFolders(const std::string& account) {
    std::vector<std::string> all = FoldersOf(account), out;
    for (const std::string& f : all) {
      if (Pick(3) == 0) out.push_back(f);
    }
    return out;
  }

  // A thread of the account: a new one a third of the time.
  std::string Thread(const std::string& account) {
    std::vector<std::string> threads = ThreadsOf(account);
    if (threads.empty() || Pick(3) == 0) {
      std::string id = "t" + std::to_string(next_++);
      w_.Thread(id, account);
      return id;
    }
    return Any(threads);
  }

  model::Message Message(const std::string& account, std::string provider_id) {
    model::Message m;
    m.ID = "m" + std::to_string(next_++);
    m.AccountID = account;
    m.ProviderID = std::move(provider_id);
    m.ThreadID = Thread(account);
    m.Date = "2026-03-01T09:00:00Z";
    m.Unread = Coin();
    m.FolderIDs = SomeFolders(account);
    return m;
  }

  std::string Store() {
    std::string account = Account();
    EXPECT_TRUE(Messages(w_.db()).Upsert(Bg(), Message(account, "p" + std::to_string(next_++))));
    return "store";
  }

  // The same message stored again: another thread, read state and folders.
  std::string Restore() {
    std::string account = Account();
    std::vector<std::string> ids = ProviderIDsOf(account);
    if (ids.empty()) return Store();
    EXPECT_TRUE(Messages(w_.db()).Upsert(Bg(), Message(account, Any(ids))));
    return "store again";
  }

  std::string Delete() {
    std::string account = Account();
    std::vector<std::string> ids = ProviderIDsOf(account);
    if (ids.empty()) return "delete nothing";
    EXPECT_TRUE(Messages(w_.db()).DeleteByProviderIDs(Bg(), account, {Any(ids), Any(ids)}));
    return "delete";
  }

  std::string Retag() {
    std::string account = Account();
    std::vector<std::string> folders = FoldersOf(account), threads = ThreadsOf(account);
    if (threads.empty()) return "retag nothing";
    EXPECT_TRUE(Messages(w_.db()).RetagThread(Bg(), Any(threads), Coin() ? Any(folders) : "",
                                              Coin() ? Any(folders) : ""));
    return "retag";
  }

  std::string MoveThread() {
    std::string account = Account();
    std::vector<std::string> threads = ThreadsOf(account);
    if (threads.empty()) return "move nothing";
    EXPECT_TRUE(Messages(w_.db()).MoveThreadToFolder(Bg(), Any(threads), Any(FoldersOf(account)),
                                                     SomeFolders(account)));
    return "move thread";
  }

  std::string MoveFolder() {
    std::vector<std::string> folders = FoldersOf(Account());
    EXPECT_TRUE(Messages(w_.db()).MoveFolderMessages(Bg(), Any(folders), Any(folders)));
    return "move folder";
  }

  std::string ApplyStates() {
    std::string account = Account();
    std::vector<std::string> ids = ProviderIDsOf(account);
    if (ids.empty()) return "apply nothing";
    std::vector<MessageStateUpdate> updates;
    for (int i = 0; i < 3; ++i) {
      updates.push_back({.ProviderID = Any(ids),
                         .FolderIDs = SomeFolders(account),
                         .Unread = Coin(),
                         .Flagged = Coin()});
    }
    EXPECT_TRUE(Messages(w_.db()).ApplyStates(Bg(), account, updates));
    if (Coin()) {
      std::map<std::string, MessageState> snapshot;
      snapshot[Any(ids)] = {.FolderIDs = SomeFolders(account), .Unread = Coin()};
      EXPECT_TRUE(Messages(w_.db()).RestoreStates(Bg(), account, snapshot));
    }
    return "apply states";
  }

  std::string ReadState() {
    std::vector<std::string> threads = ThreadsOf(Account());
    if (threads.empty()) return "read nothing";
    Threads t(w_.db());
    EXPECT_TRUE(Coin() ? t.MarkRead(Bg(), Any(threads)) : t.MarkUnread(Bg(), Any(threads)));
    return "read state";
  }

  // Threading joins two threads: the messages move, the emptied thread goes.
  std::string Merge() {
    std::vector<std::string> threads = ThreadsOf(Account());
    if (threads.size() < 2) return "merge nothing";
    std::string from = Any(threads), into = Any(threads);
    w_.Exec("UPDATE messages SET thread_id = ? WHERE thread_id = ?", into, from);
    EXPECT_TRUE(Threads(w_.db()).Recompute(Bg(), from));
    if (Pick(4) == 0) w_.Exec("DELETE FROM threads WHERE id = ?", into);  // with its messages
    return "merge threads";
  }

  // A folder list from the server: a folder gone (with its sub-folders),
  // one turned into Trash or out of it, one new.
  std::string ChangeFolders() {
    std::string account = Account();
    auto plain = Folders(w_.db()).ListPlainByAccount(Bg(), account);
    EXPECT_TRUE(plain);
    if (!plain) return "list folders";
    std::vector<model::Folder> snapshot;
    for (model::Folder f : *plain) {
      if (f.Role != "inbox" && Pick(8) == 0) continue;
      if (f.Role != "inbox" && Pick(5) == 0) f.Role = f.Role == "trash" ? "custom" : "trash";
      if (f.Role == "custom" && Pick(6) == 0 && !plain->empty()) f.ParentID = (*plain)[0].ID;
      snapshot.push_back(f);
    }
    std::string id = "f" + std::to_string(next_++);
    snapshot.push_back({.ID = id, .ProviderID = "p-" + id, .Name = id, .Role = "spam"});
    EXPECT_TRUE(Folders(w_.db()).ApplySnapshot(Bg(), account, snapshot));
    return "folder snapshot";
  }

  // A write that fails part way rolls its counts back with it.
  std::string FailedWrite() {
    std::string account = Account();
    model::Message m = Message(account, "p" + std::to_string(next_++));
    m.FolderIDs.push_back("no-such-folder");
    EXPECT_FALSE(Messages(w_.db()).Upsert(Bg(), m));
    return "failed store";
  }

  std::string Erase() {
    EXPECT_TRUE(Accounts(w_.db()).Erase(Bg(), "a2"));
    w_.AddAccount("a2", "two@example.com");
    AddFolders("a2");
    return "erase account";
  }

  MailWorld w_;
  std::mt19937 rng_;
  int next_ = 0;
};

TEST(FolderCountsTest, KeptCountsEqualARecountAfterEveryWrite) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Sequence s(seed);
    ASSERT_TRUE(s.world().ok());
    std::string history;
    int64_t hidden = 0;  // memberships outside Trash and Spam of mail in them, summed over steps
    for (int i = 0; i < 250; ++i) {
      history += s.Step() + "; ";
      Counts want = Recount(s.world());
      ASSERT_EQ(Kept(s.world()), want) << "seed " << seed << " after " << history;
      int64_t inboxes = 0;
      for (const auto& [id, c] : want) {
        if (s.world().Text("SELECT role FROM folders WHERE id = ?", id) == "inbox") inboxes += c[0];
      }
      auto badge = Folders(s.world().db()).InboxesUnread(Bg());
      ASSERT_TRUE(badge);
      ASSERT_EQ(*badge, inboxes);
      hidden += s.world().Int(
          "SELECT COUNT(*) FROM message_folders mf JOIN folders f ON f.id = mf.folder_id "
          "WHERE f.role NOT IN ('trash', 'spam') AND mf.message_id IN (SELECT b.message_id "
          "FROM message_folders b JOIN folders bf ON bf.id = b.folder_id "
          "WHERE bf.role IN ('trash', 'spam'))");
    }
    // The sequences reach the case that matters most: mail hidden from a
    // folder by Trash or Spam.
    EXPECT_GT(hidden, 100) << "seed " << seed;
  }
}

}  // namespace
}  // namespace varlo::repo
