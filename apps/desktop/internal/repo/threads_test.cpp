/*
 * Checks thread lists, cursors and lookups against the database of a MailWorld, comparing results
 * exactly, order included. The database tests seed rows through its helpers or raw SQL, and call
 * Recompute where a result depends on derived columns, since inserting messages does not update
 * them. Paging checks go through AllPages, which feeds the last cursor of one page into the next
 * query until a page comes back empty, so a skipped, repeated or misplaced thread shows as a
 * difference from the expected ids. The big-folder test instead writes the derived columns itself
 * and compares the pages with an ordering worked out separately in C++.
 */
#include "internal/repo/threads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/json.h"
#include "internal/repo/cursor.h"
#include "internal/repo/mailworld_testutil.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::MailWorld;

std::vector<std::string> IDs(const std::vector<ThreadListItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.ID);
  return out;
}

// Every page of the query, following the cursors.
std::vector<std::string> AllPages(Threads& threads, ThreadQuery q) {
  std::vector<std::string> out;
  // The bound turns a cursor that fails to advance into a failed comparison instead of an endless
  // loop. It must stay above the page count of the largest listing: 2,716 threads at 29 a page
  // take 94 pages plus the empty one.
  for (int guard = 0; guard < 1000; ++guard) {
    auto page = threads.List(Bg(), q);
    EXPECT_TRUE(page) << page.error().text();
    // An empty page is the normal end of the walk, and it has no last row to take a cursor from.
    if (!page || page->empty()) break;
    for (const auto& i : *page) out.push_back(i.ID);
    auto next = DecodeThreadCursor(page->back().Cursor);
    EXPECT_TRUE(next && *next);
    q.After = **next;
  }
  return out;
}

TEST(ThreadCursorTest, EncodeAndDecode) {
  ThreadCursor c{"2026-03-01T10:00:00Z", "2026-03-01T09:00:00Z", "t_1"};
  EXPECT_EQ(c.Encode(), R"(["l","2026-03-01T10:00:00Z","2026-03-01T09:00:00Z","t_1"])");
  auto back = DecodeThreadCursor(c.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  auto none = DecodeThreadCursor("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // In turn: another list's tag, too few fields, too many, a number where text belongs, then JSON
  // that is not an array, text that is not JSON, an object, and an empty array. All must give the
  // same error, unlike "", which means the first page.
  for (const char* bad :
       {R"(["s","fts","2026-03-01T10:00:00Z","t_1"])", R"(["l","a"])", R"(["l","a","b","c","d"])",
        R"(["l","a",3,"c"])", "null", "not json", R"({"l":"a"})", "[]"}) {
    auto got = DecodeThreadCursor(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidListCursor)) << bad;
    EXPECT_EQ(got.error().text(), "invalid list cursor");
  }
}

// Threads tied on sort and list time page by id, and no page boundary loses
// or repeats one, also when a woken snooze puts a thread among them.
TEST(ThreadListTest, KeysetPagingWithTiesLosesAndRepeatsNothing) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  std::vector<std::string> want;
  // Seven threads at 10:00, three at 09:00, one at 09:00 woken at 10:00.
  for (int i = 0; i < 11; ++i) {
    std::string t = "t" + std::to_string(10 + i);
    w.Thread(t);
    w.Message({.id = "m" + t, .thread = t, .date = i < 7 ? "10:00" : "09:00", .folders = {"f_in"}});
  }
  // The snooze names its thread by account and provider id, not by local id. Its woke_at is later
  // than t20's 09:00 mail, so it lifts the sort time to 10:00 while the list time stays at 09:00.
  w.Exec(
      "INSERT INTO snoozes (account_id, thread_provider_id, wake_at, woke_at) VALUES "
      "('a1', 'p-t20', '2026-03-01T10:00:00Z', '2026-03-01T10:00:00Z')");
  Threads threads(w.db());
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(threads.Recompute(Bg(), "t" + std::to_string(10 + i)));

  // t20 sorts at 10:00 but lists at 09:00, so after the 10:00/10:00 rows.
  const std::vector<std::string> expected = {"t10", "t11", "t12", "t13", "t14", "t15",
                                             "t16", "t20", "t17", "t18", "t19"};
  // Size 1 puts a page boundary after every row, 2 to 4 cut the ties at different places, 11 fills
  // one page exactly so that the next is empty, and 50 exceeds the list. With 3, the third page is
  // t16, t20, t17 and so crosses both changes of key.
  for (int64_t limit : {1, 2, 3, 4, 11, 50}) {
    EXPECT_EQ(AllPages(threads, {.FolderID = "f_in", .Limit = limit}), expected) << limit;
  }

  // Eight rows end exactly on t20, the row whose sort time and shown time differ. Its cursor has
  // to carry both: with 09:00 as the sort time, the next page would start from the wrong place.
  auto first = threads.List(Bg(), {.FolderID = "f_in", .Limit = 8});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 8u);
  EXPECT_EQ(first->back().LastMessageAt, "2026-03-01T09:00:00Z");
  EXPECT_EQ(first->back().Cursor,
            ThreadCursor({"2026-03-01T10:00:00Z", "2026-03-01T09:00:00Z", "t20"}).Encode());

  // Without the snooze row t20 sorts at its mail time again.
  w.Exec("DELETE FROM snoozes");
  EXPECT_EQ(AllPages(threads, {.FolderID = "f_in", .Limit = 3}),
            (std::vector<std::string>{"t10", "t11", "t12", "t13", "t14", "t15", "t16", "t17", "t18",
                                      "t19", "t20"}));
}

TEST(ThreadListTest, TrashSpamAndDraftViews) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Folder("f_tr", "trash");
  w.Folder("f_dr", "drafts");
  w.Folder("g_in", "inbox", "a2");
  w.Thread("t1");  // inbox message also in trash
  // Being in Trash hides the thread from the inbox and from all inboxes, though the message is
  // filed in both folders.
  w.Message({.id = "m1", .thread = "t1", .date = "08:00", .folders = {"f_in", "f_tr"}});
  w.Thread("t2");  // received mail and a later reply draft
  w.Message(
      {.id = "m2", .thread = "t2", .date = "09:00", .folders = {"f_in"}, .subject = "Question"});
  w.Message({.id = "m3",
             .thread = "t2",
             .date = "10:00",
             .folders = {"f_dr"},
             .subject = "Re: Question"});
  w.Thread("t3", "a2");
  w.Message({.id = "m4", .thread = "t3", .date = "07:00", .folders = {"g_in"}, .account = "a2"});
  w.Thread("t4");  // never recomputed: shows its stored values
  w.Exec(
      "UPDATE threads SET subject = 'fresh', last_message_at = '2026-03-01T06:00:00Z' "
      "WHERE id = 't4'");
  w.Message({.id = "m5", .thread = "t4", .date = "06:00", .folders = {"f_in"}});
  Threads threads(w.db());
  // t4 is left out on purpose: recomputing it would replace the stored subject and time that the
  // inbox check expects.
  for (const char* t : {"t1", "t2", "t3"}) ASSERT_TRUE(threads.Recompute(Bg(), t));

  auto inbox = threads.List(Bg(), {.FolderID = "f_in"});
  ASSERT_TRUE(inbox);
  EXPECT_EQ(IDs(*inbox), (std::vector<std::string>{"t2", "t4"}));
  // The later draft sets the draft flag but changes neither subject nor time here; the Drafts view
  // below shows the same thread with the draft's values.
  EXPECT_EQ((*inbox)[0].Subject, "Question");
  EXPECT_EQ((*inbox)[0].LastMessageAt, "2026-03-01T09:00:00Z");
  EXPECT_TRUE((*inbox)[0].HasDraft);
  EXPECT_EQ((*inbox)[0].AccountEmail, "one@example.com");
  EXPECT_EQ((*inbox)[0].AccountColor, "#8b8b8b");
  EXPECT_EQ((*inbox)[1].Subject, "fresh");

  auto drafts = threads.List(Bg(), {.FolderID = "f_dr"});
  ASSERT_TRUE(drafts);
  ASSERT_EQ(IDs(*drafts), std::vector<std::string>{"t2"});
  EXPECT_EQ((*drafts)[0].Subject, "Re: Question");
  EXPECT_EQ((*drafts)[0].LastMessageAt, "2026-03-01T10:00:00Z");

  auto trash = threads.List(Bg(), {.FolderID = "f_tr"});
  ASSERT_TRUE(trash);
  EXPECT_EQ(IDs(*trash), std::vector<std::string>{"t1"});

  // AllInboxes wins over FolderID, so a folder id that does not exist does no harm. The order is
  // by time across both accounts: 09:00, 07:00, 06:00.
  auto all = threads.List(Bg(), {.FolderID = "ignored", .AllInboxes = true});
  ASSERT_TRUE(all);
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{"t2", "t3", "t4"}));
}

TEST(ThreadListTest, UnreadOnlyUsesTheThreadFlagAndLimits) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Folder("f_lab", "custom");
  w.Thread("t1");  // its unread message lies only under the label
  w.Message({.id = "m1", .thread = "t1", .date = "09:00", .folders = {"f_in"}});
  w.Message({.id = "m2", .thread = "t1", .date = "09:30", .folders = {"f_lab"}, .unread = true});
  w.Thread("t2");
  w.Message({.id = "m3", .thread = "t2", .date = "10:00", .folders = {"f_in"}});
  Threads threads(w.db());
  ASSERT_TRUE(threads.Recompute(Bg(), "t1"));
  ASSERT_TRUE(threads.Recompute(Bg(), "t2"));
  // The folder decides which threads are listed and the thread's flag decides which of those are
  // unread, so t1 passes although its message in f_in is read.
  auto unread = threads.List(Bg(), {.FolderID = "f_in", .UnreadOnly = true});
  ASSERT_TRUE(unread);
  EXPECT_EQ(IDs(*unread), std::vector<std::string>{"t1"});

  // 1,001 more threads: the default page is 100 rows, an explicit one has no cap.
  w.Exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)
            INSERT INTO threads (id, account_id, provider_id, last_message_at, list_at)
            SELECT printf('x%04d', i), 'a1', printf('px%04d', i), '2026-01-01T00:00:00Z',
                   '2026-01-01T00:00:00Z' FROM n)");
  // The messages and folder rows are selected from the threads just inserted, so the three
  // statements must run in this order. The folder then holds 1,003 threads, enough to show that a
  // limit of 1,000 is what ends the page.
  w.Exec(R"(INSERT INTO messages (id, account_id, thread_id, provider_id, date)
            SELECT 'm' || id, 'a1', id, 'p' || id, last_message_at FROM threads
            WHERE id LIKE 'x%')");
  w.Exec(R"(INSERT INTO message_folders SELECT 'm' || id, 'f_in' FROM threads WHERE id LIKE 'x%')");
  for (int64_t limit : {0, -5}) {
    EXPECT_EQ(threads.List(Bg(), {.FolderID = "f_in", .Limit = limit}).value().size(), 100u);
  }
  EXPECT_EQ(threads.List(Bg(), {.FolderID = "f_in", .Limit = 1000}).value().size(), 1000u);
}

// A folder too big to list from its members is listed by walking threads in
// list order; the pages must be those of the rules: hidden Trash members,
// never-recomputed threads at their mail time, woken snoozes that move a
// thread up (or not, when they woke before its mail), ties on every key, the
// unread flag, and all inboxes over two accounts.
TEST(ThreadListTest, BigFolderPagesFollowTheRules) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Folder("f_tr", "trash");
  w.Folder("f_ar", "archive");
  w.Folder("f_in2", "inbox", "a2");
  constexpr int kThreads = 2600, kOther = 400;  // a1's inbox holds over 2,000 messages
  // Minute k of January 2026 as a timestamp: k = 1000 gives 16:40 on the 1st. The SQL expression
  // below must produce the same text, since expected and stored times are compared as strings.
  auto time = [](int k) {
    char buf[32];
    snprintf(buf, sizeof buf, "2026-01-%02dT%02d:%02d:00Z", 1 + k / 1440, k / 60 % 24, k % 60);
    return std::string(buf);
  };
  // Thread n: listed at minute n/3 (ties in threes); a newer draft time for
  // n%13; never recomputed for n%97; archived instead of in the inbox for
  // n%11; also in Trash for n%50; woken late for n%101, woken before its
  // mail for n%103, snoozed and not yet woken for n%107; unread for n%3.
  const std::string sql_time =
      "printf('2026-01-%02dT%02d:%02d:00Z', 1 + (k) / 1440, (k) / 60 % 24, (k) % 60)";
  auto at = [&](std::string k) {
    std::string out = sql_time;
    // Keeps the parentheses around the inserted expression, so "n / 3 + 5" is divided as a whole.
    // The loop ends because no expression passed in contains "(k)" itself.
    for (size_t p; (p = out.find("(k)")) != std::string::npos;) out.replace(p, 3, "(" + k + ")");
    return out;
  };
  // An empty list_at marks a thread as never recomputed. For n = 26 the mail time is minute 13 and
  // the list time minute 8, so a listing that used the draft-inclusive time would put it in the
  // wrong place.
  w.Exec("WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
         std::to_string(kThreads + kOther - 1) +
         ") INSERT INTO threads (id, account_id, provider_id, last_message_at, list_at, unread) "
         "SELECT printf('t%05d', n), IIF(n < " +
         std::to_string(kThreads) + ", 'a1', 'a2'), printf('p%05d', n), IIF(n % 13 = 0, " +
         at("n / 3 + 5") + ", " + at("n / 3") + "), IIF(n % 97 = 0, '', " + at("n / 3") +
         "), n % 3 = 0 FROM seq");
  w.Exec(
      "INSERT INTO messages (id, account_id, thread_id, provider_id, date) "
      "SELECT 'm' || id, account_id, id, 'p' || id, last_message_at FROM threads");
  // The number is read back from the id, 't00110' giving 110. The account is tested first, so a2's
  // threads all stay in its inbox whatever their number.
  w.Exec(
      "INSERT INTO message_folders (message_id, folder_id) SELECT 'm' || id, "
      "CASE WHEN account_id = 'a2' THEN 'f_in2' WHEN CAST(substr(id, 2) AS INTEGER) % 11 = 0 "
      "THEN 'f_ar' ELSE 'f_in' END FROM threads");
  w.Exec(
      "INSERT INTO message_folders (message_id, folder_id) SELECT 'm' || id, 'f_tr' "
      "FROM threads WHERE account_id = 'a1' AND CAST(substr(id, 2) AS INTEGER) % 50 = 0");
  // February lies after all the mail, so those threads move to the top and tie on sort time;
  // midnight on 1 January is no later than any mail, so it moves nothing. An empty woke_at means
  // still snoozed, and such threads stay in the folder's list. Thread 0 matches every condition
  // and takes the first, as in the expected rows below.
  w.Exec(
      "INSERT INTO snoozes (account_id, thread_provider_id, wake_at, woke_at) "
      "SELECT account_id, provider_id, '2026-03-01T00:00:00Z', "
      "CASE WHEN n % 101 = 0 THEN '2026-02-01T00:00:00Z' WHEN n % 103 = 0 "
      "THEN '2026-01-01T00:00:00Z' ELSE '' END FROM (SELECT account_id, provider_id, "
      "CAST(substr(id, 2) AS INTEGER) AS n FROM threads) "
      "WHERE n % 101 = 0 OR n % 103 = 0 OR n % 107 = 0");

  struct Row {
    std::string sort, list, id;
    bool unread, all_inboxes, in_folder;
  };
  std::vector<Row> rows;
  // Restates the seeding rules in C++ without asking the database. A change to a divisor in the
  // SQL above needs the same change here.
  for (int n = 0; n < kThreads + kOther; ++n) {
    const bool mine = n < kThreads;
    const std::string last = time(n % 13 == 0 ? n / 3 + 5 : n / 3);
    // A never-recomputed thread falls back to its mail time: n = 1261 is divisible by both 13 and
    // 97, so it lists at minute 425, not 420.
    const std::string list = n % 97 == 0 ? last : time(n / 3);
    std::string woke =
        n % 101 == 0 ? "2026-02-01T00:00:00Z" : (n % 103 == 0 ? "2026-01-01T00:00:00Z" : "");
    const bool inbox = !mine || (n % 11 != 0 && n % 50 != 0);
    char id[16];
    snprintf(id, sizeof id, "t%05d", n);
    // Comparing as text works because the timestamps share one fixed-width format and an empty
    // wake time sorts below them all.
    rows.push_back({std::max(list, woke), list, id, n % 3 == 0, inbox, mine && inbox});
  }
  // Newest first on both times, then ascending id. Ids are unique, so no two rows compare equal
  // and the result does not depend on the sort being stable.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.sort != b.sort) return a.sort > b.sort;
    if (a.list != b.list) return a.list > b.list;
    return a.id < b.id;
  });
  auto want = [&](bool all_inboxes, bool unread) {
    std::vector<std::string> out;
    for (const Row& r : rows) {
      if ((all_inboxes ? r.all_inboxes : r.in_folder) && (!unread || r.unread)) out.push_back(r.id);
    }
    return out;
  };

  // No Recompute here: it would derive the columns anew and wipe out the empty list times and the
  // draft offsets seeded above.
  Threads threads(w.db());
  for (bool unread : {false, true}) {
    // Neither size is a multiple of three, so page boundaries fall inside the groups of three tied
    // threads.
    for (int64_t limit : {29, 200}) {
      EXPECT_EQ(AllPages(threads, {.FolderID = "f_in", .UnreadOnly = unread, .Limit = limit}),
                want(false, unread))
          << unread << " " << limit;
      EXPECT_EQ(AllPages(threads, {.AllInboxes = true, .UnreadOnly = unread, .Limit = limit}),
                want(true, unread))
          << unread << " " << limit;
    }
  }
}

TEST(ThreadListTest, SnoozedAndByIDs) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  for (const char* t : {"tA", "tB", "tC"}) {
    w.Thread(t);
    w.Message({.id = std::string("m") + t, .thread = t, .date = "09:00", .folders = {"f_in"}});
  }
  // tB and tA are inserted out of wake order. tC has already woken and p-gone matches no thread,
  // so both are left out, although their wake times are the earliest.
  w.Exec(
      "INSERT INTO snoozes (account_id, thread_provider_id, wake_at, woke_at) VALUES "
      "('a1', 'p-tB', '2026-03-02T08:00:00Z', ''), ('a1', 'p-tA', '2026-03-03T08:00:00Z', ''), "
      "('a1', 'p-tC', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z'), "
      "('a1', 'p-gone', '2026-03-01T07:00:00Z', '')");
  Threads threads(w.db());
  auto snoozed = threads.ListSnoozed(Bg());
  ASSERT_TRUE(snoozed);
  ASSERT_EQ(snoozed->size(), 2u);
  EXPECT_EQ((*snoozed)[0].ID, "tB");
  EXPECT_EQ((*snoozed)[0].WakeAt, "2026-03-02T08:00:00Z");
  EXPECT_EQ((*snoozed)[1].ID, "tA");

  auto by_ids = threads.ListByIDs(Bg(), {"tB", "t_none", "tA", "tB"});
  ASSERT_TRUE(by_ids);
  EXPECT_EQ(IDs(*by_ids), (std::vector<std::string>{"tB", "tA", "tB"}));
  EXPECT_EQ((*by_ids)[0].Cursor, "");
  EXPECT_TRUE(threads.ListByIDs(Bg(), {}).value().empty());

  // More ids than one statement binds.
  std::vector<std::string> many(1200, "t_none");
  // The one known id stands last, so it is found only if the lookup reaches the end of the list.
  many.push_back("tC");
  EXPECT_EQ(IDs(threads.ListByIDs(Bg(), many).value()), std::vector<std::string>{"tC"});
}

TEST(ThreadsTest, UpsertEnsureAndGet) {
  MailWorld w;
  Threads threads(w.db());
  model::Thread t{.ID = "t_1",
                  .AccountID = "a1",
                  .ProviderID = "conv",
                  .Subject = "first",
                  .LastMessageAt = "2026-03-01T09:00:00Z",
                  .MessageCount = 1};
  auto id = threads.EnsureForProvider(Bg(), t);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "t_1");
  // Same account and provider id under a new local id. EnsureForProvider returns the stored id and
  // leaves the subject alone; Upsert takes the new subject but still keeps t_1.
  model::Thread again = t;
  again.ID = "t_2";
  again.Subject = "second";
  EXPECT_EQ(threads.EnsureForProvider(Bg(), again).value(), "t_1");
  EXPECT_EQ(threads.Get(Bg(), "t_1").value().Subject, "first");

  ASSERT_TRUE(threads.Upsert(Bg(), again));
  auto got = threads.GetByProvider(Bg(), "a1", "conv");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->ID, "t_1");
  EXPECT_EQ((*got)->Subject, "second");

  // A provider id counts only within its account, so a2 has no such thread. That is an empty
  // result here, whereas Get by local id reports a missing row as an error.
  auto none = threads.GetByProvider(Bg(), "a2", "conv");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = threads.Get(Bg(), "t_none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));

  auto ids = threads.IDsByProviderIDs(Bg(), "a1", {"conv", "other"});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::map<std::string, std::string>{{"conv", "t_1"}}));
  EXPECT_TRUE(threads.IDsByProviderIDs(Bg(), "a2", {"conv"}).value().empty());
  EXPECT_TRUE(threads.IDsByProviderIDs(Bg(), "a1", {}).value().empty());
}

TEST(ThreadsTest, ListItemJSON) {
  SnoozedThreadListItem item;
  item.ID = "t_1";
  item.MessageCount = 2;
  item.Unread = true;
  item.Subject = "<b>&";
  item.AccountEmail = "one@example.com";
  item.WakeAt = "2026-03-02T08:00:00Z";
  nlohmann::ordered_json j = item;
  // Compares the whole text, so it fixes the field order, the escaping of <, > and &, and the
  // absence of the empty cursor.
  EXPECT_EQ(base::EncodeJSON(j),
            R"({"id":"t_1","account_id":"","provider_id":"","subject":"\u003cb\u003e\u0026",)"
            R"("snippet":"","participants":"","last_message_at":"","message_count":2,)"
            R"("unread":true,"has_attachments":false,"has_draft":false,)"
            R"("account_email":"one@example.com","account_color":"",)"
            R"("wake_at":"2026-03-02T08:00:00Z"})");
  item.Cursor = "c";
  // The cast selects the base type's conversion, which writes no wake_at, so the cursor is the
  // last field.
  j = static_cast<const ThreadListItem&>(item);
  EXPECT_EQ(j.back(), "c");
}

}  // namespace
}  // namespace varlo::repo
