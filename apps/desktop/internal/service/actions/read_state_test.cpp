#include <gtest/gtest.h>

#include <future>

#include "internal/service/actions/actions.h"
#include "internal/service/actions/actionstest.h"

namespace varlo::service {
namespace {

using namespace testing;

// 1,200 unread threads of one message: the listing takes three pages and
// the ids go out in rows of 500, 500 and 200, oldest thread last (the list
// is newest first).
TEST(ReadState, MarkAllReadSplitsTheIdsIntoRowsOf500) {
  ActionsWorld w;
  w.Account("a", "imap", {});
  for (int i = 0; i < 1200; ++i) {
    w.Thread("a", base::Sprintf("th%04d", i), {{base::Sprintf("m%04d", i), {kInbox}, true}});
  }
  Actions& a = w.Build();
  std::lock_guard hold(w.h.runner->dispatchLockFor("a"));
  ASSERT_TRUE(a.MarkAllRead({kInbox, false}));
  auto rows = w.Rows();
  ASSERT_EQ(rows.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : rows) {
    EXPECT_EQ(r.kind, "mark_read");
    EXPECT_EQ(r.due, "2026-12-16T10:00:00Z");
    auto p = repo::folderChangeActionPayload::Decode(r.payload);
    ASSERT_TRUE(p);
    sizes.push_back(p->MessageProviderIDs->size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  EXPECT_EQ(w.h.t.Int("SELECT COUNT(*) FROM messages WHERE unread = 1"), 0);
  EXPECT_EQ(w.h.t.Int("SELECT COUNT(*) FROM threads WHERE unread = 1"), 0);
}

TEST(ReadState, MarkAllReadOverAllInboxesGoesOnPastAFailingAccount) {
  ActionsWorld w;
  w.Account("a", "imap", {});
  w.Account("b", "imap", {});
  w.Thread("a", "tha", {{"ma", {kInbox}, true}});
  w.Thread("b", "thb", {{"mb", {"f-b-inbox"}, true}});
  Actions& a = w.Build();
  EXPECT_TRUE(w.h.runner->stopAndWait("a"));
  std::lock_guard hold(w.h.runner->dispatchLockFor("b"));
  auto st = a.MarkAllRead({"", true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "account removal is already in progress");
  EXPECT_EQ(w.Unread("a", "ma"), 1);
  EXPECT_EQ(w.Unread("b", "mb"), 0);

  ASSERT_EQ(w.Rows().size(), 1u);

  // Nothing unread left to mark: no rows, no error.
  ASSERT_TRUE(a.MarkAllRead({"f-b-inbox", false}));
  EXPECT_EQ(w.Rows().size(), 1u);
}

// Mark unread refetches the thread while its row still waits; the server
// still says read, but the write-back keeps what the user asked for. An
// undo before the refresh ends asks for read again, and that wins.
TEST(ReadState, TheRefreshAfterMarkUnreadKeepsTheLatestIntent) {
  for (bool undo : {false, true}) {
    SCOPED_TRACE(undo);
    ActionsWorld w;
    auto fake = w.Account("a", "imap", {});
    auto m = Msg("m1", /*unread=*/false);
    m.ThreadProviderID = "th1";
    fake->PutMessage(m);
    std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
    std::promise<void> go;
    auto released = go.get_future().share();
    fake->OnCall("FetchMessages", [released](const providertest::Call&) -> base::Status {
      released.wait();
      return {};
    });
    Actions& a = w.Build();
    auto token = a.MarkUnread(t);
    ASSERT_TRUE(token);
    EXPECT_EQ(w.ThreadUnread(t), 1);
    if (undo) ASSERT_TRUE(a.Undo(*token).value_or(false));
    go.set_value();
    ASSERT_TRUE(
        WaitUntil([&] { return w.h.shell->Count(R"(sync:updated {"account_id":"a"})") == 1; }));
    EXPECT_EQ(fake->CallCount("FetchMessages"), 1u);
    EXPECT_EQ(w.Unread("a", "m1"), undo ? 0 : 1);
    EXPECT_EQ(w.ThreadUnread(t), undo ? 0 : 1);
  }
}

// Mark unread, then read inside the window: the unread row is committed
// and dispatched first, then the read one; the server ends read.
TEST(ReadState, MarkReadInsideTheWindowOfMarkUnreadEndsRead) {
  ActionsWorld w;
  auto fake = w.Account("a", "imap", {});
  auto m = Msg("m1", false);
  m.ThreadProviderID = "th1";
  fake->PutMessage(m);
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
  Actions& a = w.Build();
  ASSERT_TRUE(a.MarkUnread(t));
  ASSERT_TRUE(a.MarkRead(t));
  ASSERT_TRUE(WaitUntil([&] { return w.Rows().empty(); }));
  std::vector<std::string> kinds;
  for (const auto& c : fake->CallsOf("ApplyAction")) kinds.push_back(c.Action->Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"mark_unread", "mark_read"}));
  EXPECT_FALSE(fake->GetMessage("m1")->Unread);
}

}  // namespace
}  // namespace varlo::service
