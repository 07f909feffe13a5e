/*
 * Exercises thread recomputation, read state and sender labels. The thread tests fill a MailWorld
 * with folders, threads and messages, call Threads on its database, then read the stored rows back
 * through Read or a direct query. Recompute has to run before the derived columns are checked,
 * since those checks are about what it writes. The label table at the end calls Participants
 * directly and needs no database.
 */
#include <gtest/gtest.h>

#include "internal/repo/mailworld_testutil.h"
#include "internal/repo/threads.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::MailWorld;

// Expected values are given by position, so the field order matters: six texts, then the message
// count and three flags.
struct Derived {
  std::string subject, snippet, last_message_at, list_subject, list_snippet, list_at;
  int64_t message_count, unread, has_attachments, has_draft;
  bool operator==(const Derived&) const = default;
};

// The last four numbers are printed without separators: "2011" means two messages, read, with
// attachments, with a draft.
std::ostream& operator<<(std::ostream& os, const Derived& d) {
  return os << d.subject << "|" << d.snippet << "|" << d.last_message_at << "|" << d.list_subject
            << "|" << d.list_snippet << "|" << d.list_at << "|" << d.message_count << d.unread
            << d.has_attachments << d.has_draft;
}

// A failed query does not stop the test here; the zeroed struct is returned, so the caller
// compares defined values. The Scan order must follow the SELECT.
Derived Read(MailWorld& w, std::string_view id) {
  Derived d{};
  auto st = w.db()
                .QueryRow(Bg(),
                          "SELECT subject, snippet, last_message_at, list_subject, list_snippet, "
                          "list_at, message_count, unread, has_attachments, has_draft "
                          "FROM threads WHERE id = ?",
                          id)
                .Scan(d.subject, d.snippet, d.last_message_at, d.list_subject, d.list_snippet,
                      d.list_at, d.message_count, d.unread, d.has_attachments, d.has_draft);
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  return d;
}

TEST(ThreadRecomputeTest, DraftsCountOnlyInTheDraftInclusiveColumns) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Folder("f_dr", "drafts");
  w.Thread("t1");
  w.Message({.id = "m1", .thread = "t1", .date = "09:00", .folders = {"f_in"}, .subject = "Q"});
  w.Message({.id = "m2", .thread = "t1", .date = "10:00", .folders = {"f_dr"}, .subject = "Re: Q"});
  // Set on the message alone, so the thread's flag can only come out as 1 if Recompute gathers it.
  w.Exec("UPDATE messages SET has_attachments = 1 WHERE id = 'm1'");
  w.Thread("t2");  // a draft alone
  w.Message({.id = "m3", .thread = "t2", .date = "11:00", .folders = {"f_dr"}, .subject = "New"});
  Threads threads(w.db());
  ASSERT_TRUE(threads.Recompute(Bg(), "t1"));
  ASSERT_TRUE(threads.Recompute(Bg(), "t2"));

  // The draft m2 supplies the first three texts and counts as a message, while the list columns
  // stay with m1, the newest message that is not a draft.
  EXPECT_EQ(Read(w, "t1"), (Derived{"Re: Q", "snip m2", "2026-03-01T10:00:00Z", "Q", "snip m1",
                                    "2026-03-01T09:00:00Z", 2, 0, 1, 1}));
  // With no other message to show, the list columns fall back to the draft.
  EXPECT_EQ(Read(w, "t2"), (Derived{"New", "snip m3", "2026-03-01T11:00:00Z", "New", "snip m3",
                                    "2026-03-01T11:00:00Z", 1, 0, 0, 1}));
}

TEST(ThreadRecomputeTest, EmptyThreadIsDeletedAndUnknownIdIsFine) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Thread("t1");
  w.Message({.id = "m1", .thread = "t1", .date = "09:00", .folders = {"f_in"}});
  // A snooze names its thread by account and provider id, and the row is expected to outlive the
  // thread.
  w.Exec(
      "INSERT INTO snoozes (account_id, thread_provider_id, wake_at) VALUES "
      "('a1', 'p-t1', '2026-03-02T08:00:00Z')");
  Threads threads(w.db());
  ASSERT_TRUE(threads.Recompute(Bg(), "t1"));
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM threads"), 1);
  // Removes the messages behind the store's back, so the second Recompute counts zero and drops
  // the thread row.
  w.Exec("DELETE FROM messages");
  ASSERT_TRUE(threads.Recompute(Bg(), "t1"));
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM threads"), 0);
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM snoozes"), 1);
  EXPECT_TRUE(threads.Recompute(Bg(), "t_none"));
}

TEST(ThreadRecomputeTest, ReadStateOfAWholeThread) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Thread("t1");
  // Only m3 is unread, neither the first nor the last by date, so a result of 1 shows that any
  // single unread message marks the thread.
  for (int i = 0; i < 5; ++i) {
    w.Message({.id = "m" + std::to_string(i),
               .thread = "t1",
               .date = "09:0" + std::to_string(i),
               .folders = {"f_in"},
               .unread = i == 3});
  }
  Threads threads(w.db());
  ASSERT_TRUE(threads.Recompute(Bg(), "t1"));
  EXPECT_EQ(Read(w, "t1").unread, 1);
  ASSERT_TRUE(threads.MarkRead(Bg(), "t1"));
  EXPECT_EQ(Read(w, "t1").unread, 0);
  // The sum looks at the messages themselves: 0 after MarkRead, and 5 after MarkUnread, which
  // includes the four that began as read.
  EXPECT_EQ(w.Int("SELECT SUM(unread) FROM messages"), 0);
  ASSERT_TRUE(threads.MarkUnread(Bg(), "t1"));
  EXPECT_EQ(w.Int("SELECT SUM(unread) FROM messages"), 5);
  EXPECT_EQ(Read(w, "t1").unread, 1);
  // Marking an unknown thread updates no rows and still succeeds.
  EXPECT_TRUE(threads.MarkRead(Bg(), "t_none"));
}

TEST(ThreadRecomputeTest, ParticipantsInDateOrder) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Thread("t1");
  // Inserted out of date order on purpose.
  w.Message({.id = "m4",
             .thread = "t1",
             .date = "09:04",
             .folders = {"f_in"},
             .from_json = R"([{"name":"ann","email":"ann@c.example"}])"});
  w.Message({.id = "m1",
             .thread = "t1",
             .date = "09:01",
             .folders = {"f_in"},
             .from_json = R"([{"name":"Ann","email":"ann@a.example"}])"});
  w.Message({.id = "m2",
             .thread = "t1",
             .date = "09:02",
             .folders = {"f_in"},
             .from_json = R"([{"name":"","email":"bob@b.example"}])"});
  w.Message({.id = "m3",
             .thread = "t1",
             .date = "09:03",
             .folders = {"f_in"},
             .from_json = R"([{"name":"Ann","email":"ann@other.example"}])"});
  w.Message(
      {.id = "m5", .thread = "t1", .date = "09:05", .folders = {"f_in"}, .from_json = "not json"});
  Threads threads(w.db());
  ASSERT_TRUE(threads.Recompute(Bg(), "t1"));
  // By date, m1 gives "Ann", m2 has no name and gives its email, m3 repeats "Ann" under another
  // email and is dropped, and m4 adds the distinct "ann". The unreadable sender list of m5 adds
  // nothing and does not fail the recomputation.
  EXPECT_EQ(w.Text("SELECT participants FROM threads WHERE id = 't1'"), "Ann, bob@b.example, ann");
}

TEST(ParticipantsTest, Labels) {
  struct Case {
    std::vector<model::Address> in;
    std::string want;
  };
  // An address with neither name nor email leaves no stray separator. In the last row the names
  // differ by a leading space, so both stay although the email is the same.
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{{"", ""}, {"Ann", "a@x"}}, "Ann"},
           {{{"Ann", "a@x"}, {"", "b@x"}, {"Ann", "c@x"}, {"ann", "d@x"}}, "Ann, b@x, ann"},
           {{{" Ann", "a@x"}, {"Ann", "a@x"}}, " Ann, Ann"},
       }) {
    EXPECT_EQ(Participants(c.in), c.want);
  }
}

}  // namespace
}  // namespace varlo::repo
