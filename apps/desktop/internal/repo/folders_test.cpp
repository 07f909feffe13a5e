/*
 * Runs the folder store against a fresh database per test: whole-list snapshots, single upserts,
 * message counts, listing order and lookups. Starting rows come either from the store itself or
 * straight from the MailWorld helpers, and results are read back through the store as well as with
 * plain SQL, so a stored row can be checked apart from the store's own reading. The snapshot tests
 * build on earlier steps within the same test, so the order of their calls matters. Ids such as
 * f_in and a1 repeat between tests without clashing, because no database is shared.
 */
#include "internal/repo/folders.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "internal/repo/mailworld_testutil.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::MailWorld;

// Leaves AccountID and the counts at their defaults, since ApplySnapshot takes the account as its
// own argument. The parent is the local id of another folder, as f_old names f_w here, not its
// provider id.
model::Folder F(std::string id, std::string provider, std::string name, std::string role,
                std::string parent = "") {
  return model::Folder{.ID = std::move(id),
                       .ProviderID = std::move(provider),
                       .Name = std::move(name),
                       .ParentID = std::move(parent),
                       .Role = std::move(role)};
}

TEST(FoldersTest, ApplySnapshotInsertsUpdatesAndDeletes) {
  MailWorld w;
  Folders folders(w.db());
  std::vector<model::Folder> snap = {F("f_in", "INBOX", "Inbox", "inbox"),
                                     F("f_w", "work", "Work", "custom"),
                                     F("f_old", "old", "Old", "custom", "f_w")};
  ASSERT_TRUE(folders.ApplySnapshot(Bg(), "a1", snap));

  // The same snapshot again writes nothing.
  const int64_t before = w.Int("SELECT total_changes()");
  ASSERT_TRUE(folders.ApplySnapshot(Bg(), "a1", snap));
  // SQLite's total_changes() counts rows inserted, updated or deleted on a connection, so even an
  // UPDATE that set equal values would raise it. Equality therefore shows that unchanged rows are
  // skipped, not rewritten.
  EXPECT_EQ(w.Int("SELECT total_changes()"), before);

  // A rename keeps the row's id and memberships; the supplied id of a known
  // provider id is ignored; a folder left out goes with its memberships.
  w.Thread("t1");
  // The message sits in a folder that stays and in one that goes, so a single snapshot shows both
  // outcomes for memberships.
  w.Message({.id = "m1", .thread = "t1", .date = "09:00", .folders = {"f_w", "f_old"}});
  // Matching goes by provider id: "work" is already stored as f_w, so f_other is dropped and f_w
  // takes the name Jobs. "old" is missing from the list, which deletes f_old.
  ASSERT_TRUE(folders.ApplySnapshot(
      Bg(), "a1", {F("f_in", "INBOX", "Inbox", "inbox"), F("f_other", "work", "Jobs", "custom")}));
  auto got = folders.Get(Bg(), "f_w");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Jobs");
  EXPECT_EQ(got->ParentID, "");
  EXPECT_EQ(w.FoldersOf("m1"), "f_w");
  EXPECT_FALSE(folders.Get(Bg(), "f_old"));
  // Deleting a folder takes away the membership, not the message that was in it.
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM messages"), 1);
  // SQL evaluates the comparison itself and yields 1 when it holds, so the row's coverage is still
  // 'unknown' after both snapshots.
  EXPECT_EQ(w.Int("SELECT coverage = 'unknown' FROM folders WHERE id = 'f_w'"), 1);
}

TEST(FoldersTest, ApplySnapshotRefusesToDropTheInbox) {
  MailWorld w;
  Folders folders(w.db());
  // An account that has no inbox yet may be set to any list, the empty one
  // included.
  ASSERT_TRUE(folders.ApplySnapshot(Bg(), "a1", {F("f_x", "x", "X", "custom")}));
  ASSERT_TRUE(folders.ApplySnapshot(Bg(), "a1", {}));

  ASSERT_TRUE(folders.ApplySnapshot(
      Bg(), "a1", {F("f_in", "INBOX", "Inbox", "inbox"), F("f_x", "x", "X", "custom")}));
  w.Thread("t1");
  w.Message({.id = "m1", .thread = "t1", .date = "09:00", .folders = {"f_in"}});
  // Three ways to lose the inbox: an empty list, a list without it, and a list that still has
  // provider id INBOX but gives it the role custom. The last one shows that the role decides, not
  // the provider id or the name.
  for (const auto& snap : std::vector<std::vector<model::Folder>>{
           {}, {F("f_x", "x", "X", "custom")}, {F("f_in", "INBOX", "Inbox", "custom")}}) {
    auto st = folders.ApplySnapshot(Bg(), "a1", snap);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrSnapshotWithoutInbox));
    // The refusal must come before any delete: the membership and both folder rows are still there
    // after each attempt.
    EXPECT_EQ(w.FoldersOf("m1"), "f_in");
    EXPECT_EQ(w.Int("SELECT COUNT(*) FROM folders WHERE account_id = 'a1'"), 2);
  }
}

TEST(FoldersTest, ApplySnapshotFailuresChangeNothing) {
  MailWorld w;
  Folders folders(w.db());
  ASSERT_TRUE(folders.ApplySnapshot(Bg(), "a1", {F("f_in", "INBOX", "Inbox", "inbox")}));
  // A role outside the allowed ones, and one new provider id named twice.
  EXPECT_FALSE(folders.ApplySnapshot(
      Bg(), "a1", {F("f_in", "INBOX", "Renamed", "inbox"), F("f_b", "b", "B", "label")}));
  EXPECT_FALSE(folders.ApplySnapshot(Bg(), "a1",
                                     {F("f_in", "INBOX", "Renamed", "inbox"),
                                      F("f_c", "c", "C", "custom"), F("f_d", "c", "C", "custom")}));
  // group_concat joins the names of all rows with commas, so the exact text "Inbox" proves both
  // the old name and that no second folder was stored.
  EXPECT_EQ(w.Text("SELECT group_concat(name) FROM folders"), "Inbox");
  EXPECT_FALSE(folders.Upsert(
      Bg(), {.ID = "f_z", .AccountID = "a1", .ProviderID = "z", .Name = "Z", .Role = "bogus"}));
}

TEST(FoldersTest, UpsertKeepsIdAndStoresEmptyParentAsNull) {
  MailWorld w;
  Folders folders(w.db());
  ASSERT_TRUE(folders.Upsert(Bg(), {.ID = "f_s",
                                    .AccountID = "a1",
                                    .ProviderID = "Snoozed",
                                    .Name = "Snoozed",
                                    .Role = "custom"}));
  // Same account and provider id under a new local id: the row stays f_s and takes the new name,
  // so memberships that refer to f_s remain valid.
  ASSERT_TRUE(folders.Upsert(Bg(), {.ID = "f_new",
                                    .AccountID = "a1",
                                    .ProviderID = "Snoozed",
                                    .Name = "Later",
                                    .Role = "custom",
                                    .UnreadCount = 9}));
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM folders WHERE id = 'f_s' AND name = 'Later' AND "
                  "parent_id IS NULL"),
            1);
  auto plain = folders.ListPlainByAccount(Bg(), "a1");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  // The UnreadCount of 9 passed to Upsert does not come back; the plain listing reports zero.
  EXPECT_EQ((*plain)[0].UnreadCount, 0);
}

TEST(FoldersTest, CountsFollowTrashAndSpamVisibility) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Folder("f_tr", "trash");
  w.Folder("f_sp", "spam");
  w.Folder("f_lab", "custom");
  for (const char* t : {"t1", "t2", "t3", "t4"}) w.Thread(t);
  // t1: two unread messages in the inbox -> 1 unread thread, 2 messages.
  w.Message({.id = "m1", .thread = "t1", .date = "09:00", .folders = {"f_in"}, .unread = true});
  w.Message({.id = "m2", .thread = "t1", .date = "09:01", .folders = {"f_in"}, .unread = true});
  // t2: its only inbox message is also in trash; counts only in trash.
  w.Message({.id = "m3", .thread = "t2", .date = "09:02", .folders = {"f_in", "f_tr"}});
  // t3: inbox message also in spam; counts only in spam.
  w.Message({.id = "m4", .thread = "t3", .date = "09:03", .folders = {"f_in", "f_sp"}});
  // t4: read message in the inbox, its unread one under a label only.
  w.Message({.id = "m5", .thread = "t4", .date = "09:04", .folders = {"f_in"}});
  // The unread message must not make t4 unread in the inbox, since unread is judged by the
  // messages in the folder, not by the whole thread.
  w.Message({.id = "m6", .thread = "t4", .date = "09:05", .folders = {"f_lab"}, .unread = true});

  Folders folders(w.db());
  auto list = folders.ListByAccount(Bg(), "a1");
  ASSERT_TRUE(list);
  std::map<std::string, std::array<int64_t, 3>> counts;  // unread, total, threads
  for (const auto& f : *list) counts[f.ID] = {f.UnreadCount, f.TotalCount, f.ThreadCount};
  // Unread counts threads and total counts messages. The inbox shows m1, m2 and m5, which makes 3
  // messages in the 2 threads t1 and t4, and only t1 has an unread one there. m3 and m4 are left
  // out because trash and spam take them over.
  EXPECT_EQ(counts["f_in"], (std::array<int64_t, 3>{1, 3, 2}));
  EXPECT_EQ(counts["f_tr"], (std::array<int64_t, 3>{0, 1, 1}));
  EXPECT_EQ(counts["f_sp"], (std::array<int64_t, 3>{0, 1, 1}));
  EXPECT_EQ(counts["f_lab"], (std::array<int64_t, 3>{1, 1, 1}));

  auto all = folders.ListAllWithCounts(Bg());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);  // a2 has no folders
  EXPECT_EQ(all->at("a1").size(), 4u);
  // The inbox comes first in the listing, so index 0 carries the same total of 3 as above.
  EXPECT_EQ(all->at("a1")[0].TotalCount, 3);
}

TEST(FoldersTest, SidebarOrder) {
  MailWorld w;
  // Rows go in out of order, so the expected order cannot come from insertion.
  w.Folder("f1", "custom", "a1", "b");
  w.Folder("f2", "trash", "a1", "Trash");
  w.Folder("f3", "custom", "a1", "A");
  w.Folder("f4", "spam", "a1", "Spam");
  w.Folder("f5", "custom", "a1", "a");
  w.Folder("f6", "archive", "a1", "Archive");
  w.Folder("f7", "sent", "a1", "Sent");
  w.Folder("f8", "drafts", "a1", "Drafts");
  w.Folder("f9", "inbox", "a1", "Inbox");
  // Belongs to the other account; the size of 9 below shows that the listing leaves it out.
  w.Folder("g1", "inbox", "a2", "Inbox");
  Folders folders(w.db());
  auto list = folders.ListByAccount(Bg(), "a1");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& f : *list) names.push_back(f.Name);
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
            (std::vector<std::string>{"Inbox", "Drafts", "Sent", "Archive", "Spam", "Trash"}));
  EXPECT_EQ(names[8], "b");  // A and a, in either order, come before b

  Folders empty_folders(w.db());
  // With no folder rows at all, the listing by account must succeed with an empty map and not
  // report a missing row.
  w.Exec("DELETE FROM folders");
  auto none = empty_folders.ListAllWithCounts(Bg());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(FoldersTest, Lookups) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Folder("f_tr", "trash", "a2");
  Folders folders(w.db());
  auto missing = folders.Get(Bg(), "f_nope");
  ASSERT_FALSE(missing);
  // Get reports an unknown id as ErrNoRows, while the lookups that return a single id below
  // succeed with an empty string. Callers of those must test for the empty string.
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));
  EXPECT_EQ(folders.ProviderIDByID(Bg(), "f_in").value(), "p-f_in");
  EXPECT_EQ(folders.ProviderIDByID(Bg(), "f_nope").value(), "");
  EXPECT_EQ(folders.ProviderIDByRole(Bg(), "a1", "inbox").value(), "p-f_in");
  // A trash folder exists, but under a2, so the role lookup for a1 finds nothing.
  EXPECT_EQ(folders.IDByRole(Bg(), "a1", "trash").value(), "");
  EXPECT_EQ(folders.IDByRole(Bg(), "a2", "trash").value(), "f_tr");
  auto ids = folders.ResolveIDs(Bg(), "a1");
  ASSERT_TRUE(ids);
  // The map leads from provider id to local id and holds the folders of the given account, so f_tr
  // of a2 is absent.
  EXPECT_EQ(*ids, (std::map<std::string, std::string>{{"p-f_in", "f_in"}}));
}

}  // namespace
}  // namespace varlo::repo
