/*
 * Exercises the calls that read or change folder membership and the unread and flagged marks, on a
 * database the fixture builds anew for each test. Tests act through Messages, or through raw SQL
 * where they need a state to be forced, then compare rows read back through MailWorld. Rows are
 * checked by local id, while account-scoped calls take provider ids, such as p-m1 for m1. Expected
 * values build on earlier steps of the same test, so an inserted step can shift later ones.
 */
#include <gtest/gtest.h>

#include "internal/repo/mailworld_testutil.h"
#include "internal/repo/messages.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::MailWorld;

// An account with inbox, archive, trash, a label and a Gmail-style archive,
// threads t1 (m1, m2) and t2 (m3).
class MessageStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.ok());
    w.Folder("f_in", "inbox");
    w.Folder("f_ar", "archive");
    w.Folder("f_tr", "trash");
    w.Folder("f_lab", "custom");
    w.Thread("t1");
    w.Thread("t2");
    // Of these three, m1 alone starts unread and m2 alone has two folders, which lets later checks
    // tell a per-message result from a thread-wide one.
    w.Message({.id = "m1", .thread = "t1", .date = "09:00", .folders = {"f_in"}, .unread = true});
    w.Message({.id = "m2", .thread = "t1", .date = "09:30", .folders = {"f_in", "f_lab"}});
    w.Message({.id = "m3", .thread = "t2", .date = "10:00", .folders = {"f_in"}});
  }

  MailWorld w;
  Messages messages{w.db()};
};

TEST_F(MessageStateTest, SnapshotReads) {
  auto folders = messages.FolderIDsByProviderIDs(Bg(), "a1", {"p-m2", "p-m3", "p-none"});
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 2u);
  std::vector<std::string> m2 = folders->at("p-m2");
  std::sort(m2.begin(), m2.end());
  EXPECT_EQ(m2, (std::vector<std::string>{"f_in", "f_lab"}));
  // m3 keeps its row but loses its sole folder. A known message without folders must yield an
  // entry with an empty list, whereas the unknown p-none above yields no entry.
  w.Exec("DELETE FROM message_folders WHERE message_id = 'm3'");
  EXPECT_EQ(messages.FolderIDsByProviderIDs(Bg(), "a1", {"p-m3"}).value().at("p-m3"),
            std::vector<std::string>{});
  EXPECT_TRUE(messages.FolderIDsByProviderIDs(Bg(), "a1", {}).value().empty());

  w.Exec("UPDATE messages SET flagged = 1 WHERE id = 'm2'");
  auto read = messages.ReadStateByProviderIDs(Bg(), "a1", {"p-m1", "p-m2", "p-none"});
  ASSERT_TRUE(read);
  // The pair is unread, then flagged: m1 was seeded unread, and m2 was flagged by the update
  // above.
  EXPECT_EQ(*read, (std::map<std::string, MessageReadState>{{"p-m1", {true, false}},
                                                            {"p-m2", {false, true}}}));
}

TEST_F(MessageStateTest, ApplyStates) {
  auto threads = messages.ApplyStates(Bg(), "a1",
                                      {{"p-m3", {"f_ar"}, false, true},
                                       {"p-none", {"f_in"}, true, false},
                                       {"p-m1", {}, false, true},
                                       {"p-m2", {"f_tr", "f_tr"}, true, false}});
  ASSERT_TRUE(threads);
  // Threads come back in the order their messages first appear in the input, without repeats: p-m3
  // gives t2, p-none gives nothing, p-m1 gives t1 and p-m2 repeats t1.
  EXPECT_EQ(*threads, (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(w.FoldersOf("m1"), "");
  EXPECT_EQ(w.FoldersOf("m2"), "f_tr");
  EXPECT_EQ(w.FoldersOf("m3"), "f_ar");
  // Digits are unread then flagged, in id order: m1 is 01, m2 is 10, m3 is 01.
  EXPECT_EQ(w.Text("SELECT group_concat(unread || flagged, ' ') FROM (SELECT * FROM messages "
                   "ORDER BY id)"),
            "01 10 01");

  // A missing folder rolls every update back.
  auto failed = messages.ApplyStates(
      Bg(), "a1", {{"p-m3", {"f_in"}, true, true}, {"p-m1", {"f_gone"}, true, true}});
  EXPECT_FALSE(failed);
  // p-m3 comes before p-m1 in the list, so its unchanged folder and read mark show that an update
  // with valid folders was undone too.
  EXPECT_EQ(w.FoldersOf("m3"), "f_ar");
  EXPECT_EQ(w.Int("SELECT unread FROM messages WHERE id = 'm3'"), 0);
}

TEST_F(MessageStateTest, RestoreStatesSkipsWhatVanished) {
  std::map<std::string, MessageState> snapshot = {
      {"p-m1", {{"f_in", "f_lab"}, true}},
      {"p-m2", {{"f_in"}, false}},
      {"p-m3", {{"f_in"}, true}},
  };
  // The third argument is the folder to add and the fourth the one to remove, so both threads
  // leave the inbox for the archive before the restore.
  ASSERT_TRUE(messages.RetagThread(Bg(), "t1", "f_ar", "f_in"));
  ASSERT_TRUE(messages.RetagThread(Bg(), "t2", "f_ar", "f_in"));
  w.Exec("UPDATE messages SET unread = 0, flagged = 1");
  w.Exec("DELETE FROM folders WHERE id = 'f_lab'");
  w.Exec("DELETE FROM messages WHERE id = 'm3'");
  ASSERT_TRUE(messages.RestoreStates(Bg(), "a1", snapshot));
  // f_ar is gone because a restore replaces memberships, and f_lab is left out because that folder
  // was deleted after the snapshot.
  EXPECT_EQ(w.FoldersOf("m1"), "f_in");
  EXPECT_EQ(w.FoldersOf("m2"), "f_in");
  // m1 gets its unread mark back while the flag set by the update stays, giving 11 and 01; m3 was
  // deleted and is not recreated.
  EXPECT_EQ(w.Text("SELECT group_concat(unread || flagged, ' ') FROM (SELECT * FROM messages "
                   "ORDER BY id)"),
            "11 01");
}

TEST_F(MessageStateTest, RetagAndMoves) {
  // Nothing to do.
  ASSERT_TRUE(messages.RetagThread(Bg(), "t1", "", ""));
  EXPECT_EQ(w.FoldersOf("m2"), "f_in,f_lab");
  // Only a removal; then an addition where one message already is.
  ASSERT_TRUE(messages.RetagThread(Bg(), "t1", "", "f_in"));
  EXPECT_EQ(w.FoldersOf("m1"), "");
  ASSERT_TRUE(messages.RetagThread(Bg(), "t1", "f_lab", ""));
  EXPECT_EQ(w.FoldersOf("m1"), "f_lab");
  EXPECT_EQ(w.FoldersOf("m2"), "f_lab");
  // Adding f_gone fails, and the removal of f_lab in the same call must not stick.
  EXPECT_FALSE(messages.RetagThread(Bg(), "t1", "f_gone", "f_lab"));
  EXPECT_EQ(w.FoldersOf("m1"), "f_lab");

  ASSERT_TRUE(messages.MoveThreadToFolder(Bg(), "t1", "f_tr", {"f_lab", "f_in"}));
  EXPECT_EQ(w.FoldersOf("m1"), "f_tr");
  EXPECT_EQ(w.FoldersOf("m2"), "f_tr");

  // m3 sits in the inbox; moving the inbox into trash leaves it there once.
  w.Exec("INSERT INTO message_folders VALUES ('m3', 'f_tr')");
  ASSERT_TRUE(messages.MoveFolderMessages(Bg(), "f_in", "f_tr"));
  EXPECT_EQ(w.FoldersOf("m3"), "f_tr");
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM message_folders WHERE folder_id = 'f_in'"), 0);
  // A folder moved into itself keeps its members.
  ASSERT_TRUE(messages.MoveFolderMessages(Bg(), "f_tr", "f_tr"));
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM message_folders WHERE folder_id = 'f_tr'"), 3);
}

TEST_F(MessageStateTest, MembershipByProviderIds) {
  ASSERT_TRUE(
      messages.AddFolderMembershipByProviderIDs(Bg(), "a1", {"p-m1", "p-m2", "p-none"}, "f_lab"));
  EXPECT_EQ(w.FoldersOf("m1"), "f_in,f_lab");
  EXPECT_EQ(w.FoldersOf("m2"), "f_in,f_lab");
  EXPECT_FALSE(messages.AddFolderMembershipByProviderIDs(Bg(), "a1", {"p-m1"}, "f_gone"));
  // Another account's provider ids touch nothing.
  ASSERT_TRUE(messages.RemoveFolderMembershipByProviderIDs(Bg(), "a2", {"p-m1"}, "f_lab"));
  ASSERT_TRUE(messages.RemoveFolderMembershipByProviderIDs(Bg(), "a1", {"p-m1"}, "f_lab"));
  EXPECT_EQ(w.FoldersOf("m1"), "f_in");
  EXPECT_EQ(w.FoldersOf("m2"), "f_in,f_lab");
}

TEST_F(MessageStateTest, GmailArchiveMembership) {
  w.Folder("f_vx", "archive");
  w.Thread("t3");
  w.Message({.id = "m4", .thread = "t3", .date = "11:00", .folders = {"f_vx"}});   // archive only
  w.Message({.id = "m5", .thread = "t3", .date = "11:30"});                        // no folder
  w.Message({.id = "m6", .thread = "t3", .date = "12:00", .folders = {"f_lab"}});  // label only
  w.Message({.id = "m7", .thread = "t3", .date = "12:30", .folders = {"f_ar"}, .account = "a1"});
  // m5 has no folder and m7 has just f_ar, and both gain f_vx; m6 with a custom folder and m1 in
  // the inbox stay out of it.
  ASSERT_TRUE(messages.BackfillArchiveMembership(Bg(), "a1", "f_vx"));
  EXPECT_EQ(w.FoldersOf("m4"), "f_vx");
  EXPECT_EQ(w.FoldersOf("m5"), "f_vx");
  EXPECT_EQ(w.FoldersOf("m6"), "f_lab");
  EXPECT_EQ(w.FoldersOf("m7"), "f_ar,f_vx");
  EXPECT_EQ(w.FoldersOf("m1"), "f_in");

  w.Exec("INSERT INTO message_folders VALUES ('m6', 'f_vx'), ('m4', 'f_lab')");
  // m4 and m6 now hold f_vx beside a label, so they lose it; m5 has nothing else and keeps it, or
  // it would end up in no folder.
  ASSERT_TRUE(messages.DropArchiveFromLabelled(Bg(), "t3", "f_vx"));
  EXPECT_EQ(w.FoldersOf("m4"), "f_lab");
  EXPECT_EQ(w.FoldersOf("m5"), "f_vx");
  EXPECT_EQ(w.FoldersOf("m6"), "f_lab");
}

}  // namespace
}  // namespace varlo::repo
