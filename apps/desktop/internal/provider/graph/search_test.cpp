/*
 * Runs the searches against a fake Graph server holding messages a few seconds apart, then checks
 * the ids returned as well as the requests sent. The order of the recorded requests matters,
 * because mailbox searches and conversation listings share one route. The paged search is driven
 * to its end by a helper that feeds each returned cursor into the next call, and its tests lower
 * the fake's result cap to force restarts. Cursors are also tested on their own, for reuse after a
 * failure, a foreign type and a finished state.
 */
#include "internal/provider/graph/search.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/provider/graph/adapter.h"
#include "internal/provider/graph/fake_graph_test.h"

namespace varlo::graph {
namespace {

using std::chrono::seconds;
using Ids = std::vector<std::string>;

// Counts from 10:00:00, and values over 59 carry into the minutes: `At(71)` is 10:01:11.
std::string At(int second) {
  return base::FormatRFC3339(*base::ParseRFC3339("2025-03-01T10:00:00Z") + seconds(second));
}

TEST(SearchTest, SearchTerms) {
  struct Case {
    std::string field;
    std::string query;
    std::string want;
  };
  // Without a field the query stays as typed, spaces included. An unquoted "from" value ends at
  // the first space, so `John Smith` prefixes only John, while a "subject" value takes in all the
  // words. A value of spaces alone gives an empty string.
  std::vector<Case> cases = {
      {"", "  hello world ", "  hello world "},
      {"subject", "hello world", "subject:hello subject:world"},
      {"body", "x", "body:x"},
      {"from", "John Smith", "from:John Smith"},
      {"from", "\"John Smith\" budget", "from:John from:Smith budget"},
      {"to", "bo@example.org", "recipients:bo@example.org"},
      {"from", "   ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graphSearchTerms(c.query, model::SearchField(c.field)), c.want) << c.field << c.query;
  }
  EXPECT_EQ(searchExpression(R"(say "hi")"), R"("say \"hi\"")");
  base::Time t = *base::ParseRFC3339("2025-03-01T10:00:00.5Z");
  EXPECT_EQ(base::FormatRFC3339(ceilSecond(t)), "2025-03-01T10:00:01Z");
  // Half a second less is exactly 10:00:00, which must stay as it is and not move up a second.
  EXPECT_EQ(ceilSecond(t - std::chrono::milliseconds(500)), t - std::chrono::milliseconds(500));
}

TEST(SearchTest, SearchServerReturnsEveryCopyOfAHitsMessageID) {
  GraphFixture f;
  // Only a1 and the two loose messages match the search. The copy a2 shares a1's conversation and
  // internetMessageId but has another subject, so it can only be found through the conversation;
  // a3 shares the conversation alone and must be left out.
  JSON a1 = MessageJSON("a1", "inbox-id", At(1), "hello world");
  JSON a2 = MessageJSON("a2", "archive-id", At(2), "another subject");
  a2["conversationId"] = a1["conversationId"];
  a2["internetMessageId"] = a1["internetMessageId"];
  JSON a3 = MessageJSON("a3", "inbox-id", At(3), "reply");
  a3["conversationId"] = a1["conversationId"];
  JSON loose = MessageJSON("loose", "inbox-id", At(4), "hello world");
  // An empty conversation id and a missing one are treated alike: both rows are dropped, which
  // explains 3 hits against 2 stable ids in the log.
  loose["conversationId"] = "";
  JSON loose2 = MessageJSON("loose2", "inbox-id", At(5), "hello world");
  loose2.erase("conversationId");
  for (const JSON& m : {a1, a2, a3, loose, loose2}) f.fake.AddMessage(m);

  testing::internal::CaptureStderr();
  auto ids = f.adapter->SearchServer(f.ctx, "hello world", "subject", "", 10);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (Ids{"a1", "a2"}));
  EXPECT_NE(log.find("graph server search: hits=3 stable=2"), std::string::npos) << log;
  auto search = f.fake.RequestsTo("GET /me/messages");
  ASSERT_FALSE(search.empty());
  EXPECT_EQ(QueryValue(search[0].query, "$search"), R"("subject:hello subject:world")");
  EXPECT_EQ(QueryValue(search[0].query, "$select"), "id,conversationId,internetMessageId");
  EXPECT_EQ(QueryValue(search[0].query, "$top"), "10");
  // The second request on this route is the listing of a1's conversation, not another search.
  EXPECT_EQ(QueryValue(search[1].query, "$filter"), "conversationId eq 'conv-a1'");

  ids = f.adapter->SearchServer(f.ctx, "reply", "", "inbox-id", 0);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Ids{"a3"});
  auto in_folder = f.fake.RequestsTo("GET /me/mailFolders/inbox-id/messages");
  // Only the search goes to the folder's route; the listing that follows covers the whole mailbox.
  // The limit of 0 sends no page size.
  ASSERT_EQ(in_folder.size(), 1u);
  EXPECT_EQ(QueryValue(in_folder[0].query, "$top"), "<absent>");

  // The folder search still succeeds and the failure meets the listing after it. A 400 is not
  // retried, so one is enough to fail the whole call.
  f.fake.Fail("GET /me/messages", {400, "BadRequest"});  // the conversation listing
  f.fake.Fail("GET /me/mailFolders/inbox-id/messages", {}, 0);
  ids = f.adapter->SearchServer(f.ctx, "reply", "", "inbox-id", 0);
  EXPECT_FALSE(ids);
}

TEST(SearchTest, FindByMessageIDAsksTheRoleFolder) {
  GraphFixture f;
  // Given with brackets and an apostrophe, the id is stripped, its quote doubled and the brackets
  // restored. The next call passes an id without brackets and gets the same form of filter.
  ASSERT_TRUE(f.adapter->FindByMessageID(f.ctx, "<o'k@example.com>", "sent"));
  ASSERT_TRUE(f.adapter->FindByMessageID(f.ctx, "k@example.com", "drafts"));
  // Nothing found: the exact filter, then a look at the newest messages.
  auto sent = f.fake.RequestsTo("GET /me/mailFolders/sentitems/messages");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(QueryValue(sent[0].query, "$filter"), "internetMessageId eq '<o''k@example.com>'");
  EXPECT_EQ(QueryValue(sent[1].query, "$orderby"), "receivedDateTime desc");
  auto drafts = f.fake.RequestsTo("GET /me/mailFolders/drafts/messages");
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(QueryValue(drafts[0].query, "$filter"), "internetMessageId eq '<k@example.com>'");
  // A single 500 is enough, because `doRequest` does not repeat it as `read` would. The error must
  // reach the caller instead of passing for "nothing found".
  f.fake.Fail("GET /me/mailFolders/sentitems/messages", {500, "InternalServerError"});
  EXPECT_FALSE(f.adapter->FindByMessageID(f.ctx, "x@example.com", "sent"));
}

TEST(SearchTest, ListThread) {
  GraphFixture f;
  // Five messages in pages of two take three requests, although each asks for 100. The
  // conversation id has an apostrophe, so the filter must double it.
  f.fake.conversationPageSize = 2;
  for (int i = 0; i < 5; ++i) {
    JSON m = MessageJSON("t" + std::to_string(i), "inbox-id", At(i));
    m["conversationId"] = "it's";
    f.fake.AddMessage(m);
  }
  auto ids = f.adapter->ListThread(f.ctx, "it's");
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (Ids{"t0", "t1", "t2", "t3", "t4"}));
  auto reqs = f.fake.RequestsTo("GET /me/messages");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(QueryValue(reqs[0].query, "$filter"), "conversationId eq 'it''s'");
  EXPECT_EQ(QueryValue(reqs[0].query, "$select"), "id");
  EXPECT_EQ(QueryValue(reqs[0].query, "$top"), "100");

  // The fake answers with an empty list, which has to become `ErrThreadNotFound`.
  auto none = f.adapter->ListThread(f.ctx, "nothing");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), provider::ErrThreadNotFound));
}

// Runs an envelope search to its end; the pages' CappedAt of the last.
struct SearchRun {
  Ids ids;
  // Pages before the last one: the loop breaks on `Done` before counting it, so a search that ends
  // at once leaves 0.
  int calls = 0;
  base::Time cappedAt{};
};
SearchRun SearchAll(GraphFixture& f, const provider::EnvelopeQuery& q) {
  SearchRun run;
  provider::EnvelopeCursor cursor;
  // The bound of 100 keeps a cursor that never finishes from hanging the test.
  for (; run.calls < 100; ++run.calls) {
    auto page = f.adapter->SearchEnvelopes(f.ctx, q, cursor);
    EXPECT_TRUE(page) << page.error().text();
    // `EXPECT_TRUE` does not leave the function, so the loop has to stop here before the missing
    // page is read.
    if (!page) break;
    for (const auto& e : page->Page.Envelopes) run.ids.push_back(e.ProviderID);
    cursor = page->Next;
    if (page->Page.Done) {
      run.cappedAt = page->Page.CappedAt;
      break;
    }
  }
  return run;
}

TEST(SearchTest, EnvelopeSearchRestartsBelowTheOldestSecond) {
  GraphFixture f;
  // With a cap of 50 the first chain returns m119 to m70 in pages of 20, 20 and 10, so the request
  // at index 3 is the first restart. It brings m70 again and goes on to m21, and the next reaches
  // m0. A last chain finds only m0, already seen, and ends the search. The numbers of new rows are
  // 50, 49 and 21, which add up to 120 without repeats.
  f.fake.searchCap = 50;
  for (int i = 0; i < 120; ++i) {
    f.fake.AddMessage(MessageJSON("m" + std::to_string(i), "inbox-id", At(i), "report"));
  }
  SearchRun run = SearchAll(f, {"report", "", {"inbox-id"}, {}, 20});
  EXPECT_EQ(run.ids.size(), 120u);
  EXPECT_EQ(std::set<std::string>(run.ids.begin(), run.ids.end()).size(), 120u);
  EXPECT_EQ(run.ids.front(), "m119");
  // The last chain had far fewer than `kSearchCapRows` rows, so the search counts as complete.
  EXPECT_TRUE(base::IsZeroTime(run.cappedAt));
  auto reqs = f.fake.RequestsTo("GET /me/mailFolders/inbox-id/messages");
  EXPECT_EQ(QueryValue(reqs[0].query, "$search"), R"("report")");
  EXPECT_EQ(QueryValue(reqs[0].query, "$top"), "20");
  // The first restart asks below the oldest second of the first chain
  // (m70), plus one.
  EXPECT_EQ(QueryValue(reqs[3].query, "$search"), "\"report received<" + At(71) + "\"");
}

TEST(SearchTest, EnvelopeSearchCap) {
  struct Case {
    int messages;
    int cap;
    bool capped;
  };
  // With 400 messages and a cap of 300, the restart returns the same 300 rows; none is new and 300
  // is over the threshold of 275, so the stuck second is reported. With 100 messages and no cap,
  // the restart also finds nothing new, but 100 rows are too few to count as capped.
  for (const Case& c : std::vector<Case>{{400, 300, true}, {100, 0, false}}) {
    GraphFixture f;
    f.fake.searchCap = c.cap;
    // All in one second: a restart finds the same rows again.
    for (int i = 0; i < c.messages; ++i) {
      f.fake.AddMessage(MessageJSON("m" + std::to_string(i), "inbox-id", At(5), "invoice"));
    }
    SearchRun run = SearchAll(f, {"invoice", "", {}, {}, 100});
    EXPECT_EQ(run.ids.size(), static_cast<size_t>(c.cap ? c.cap : c.messages));
    EXPECT_EQ(run.cappedAt, c.capped ? *base::ParseRFC3339(At(5)) : base::Time{}) << c.messages;
  }
  GraphFixture f;
  SearchRun empty = SearchAll(f, {"nothing", "", {}, {}, 0});
  EXPECT_TRUE(empty.ids.empty());
  // The first chain has no rows, so nothing is new and the first call is already the last. The
  // limit of 0 falls back to a page size of 50.
  EXPECT_EQ(empty.calls, 0);
  EXPECT_TRUE(base::IsZeroTime(empty.cappedAt));
  EXPECT_EQ(QueryValue(f.fake.RequestsTo("GET /me/messages")[0].query, "$top"), "50");
}

TEST(SearchTest, EnvelopeSearchFoldersAndCutoff) {
  GraphFixture f;
  f.fake.AddMessage(MessageJSON("in", "inbox-id", At(1), "x"));
  f.fake.AddMessage(MessageJSON("arch", "archive-id", At(2), "x"));
  f.fake.AddMessage(MessageJSON("sent", "sent-id", At(3), "x"));
  f.fake.AddMessage(MessageJSON("junk", "junk-id", At(4), "x"));
  f.fake.AddMessage(MessageJSON("bin", "trash-id", At(5), "x"));
  f.fake.AddMessage(MessageJSON("late", "inbox-id", At(20), "x"));

  // 10:00:09.5 has to be raised to 10:00:10 in the search text.
  base::Time before = *base::ParseRFC3339(At(10)) - std::chrono::milliseconds(500);
  SearchRun all = SearchAll(f, {"x", "subject", {}, before, 0});
  EXPECT_EQ(all.ids, (Ids{"sent", "arch", "in"}));  // no trash, no spam, nothing after the cutoff
  auto reqs = f.fake.RequestsTo("GET /me/messages");
  EXPECT_EQ(QueryValue(reqs[0].query, "$search"), "\"subject:x received<" + At(10) + "\"");
  EXPECT_EQ(QueryValue(reqs[0].query, "$select"),
            "id,conversationId,internetMessageId,parentFolderId,subject,bodyPreview,"
            "receivedDateTime,isRead,hasAttachments,from,toRecipients,ccRecipients");

  // Naming the spam folder shows its mail, since the exclusion applies only when no folder is
  // given. Both folders are searched in one mailbox-wide request, and without a cutoff "late"
  // comes back too.
  SearchRun two = SearchAll(f, {"x", "", {"inbox-id", "junk-id"}, {}, 0});
  EXPECT_EQ(two.ids, (Ids{"late", "junk", "in"}));

  auto page = f.adapter->SearchEnvelopes(f.ctx, {"x", "", {"inbox-id"}, {}, 0}, nullptr);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Page.Envelopes.size(), 2u);
  const provider::Envelope& e = page->Page.Envelopes[0];
  EXPECT_EQ(e.MessageID, "late@example.com");
  EXPECT_EQ(e.FolderProviderIDs, Ids{"inbox-id"});
  EXPECT_EQ(e.From, (std::vector<model::Address>{{"Ann", "ann@example.com"}}));
  EXPECT_TRUE(e.Unread);
}

TEST(SearchTest, EnvelopeCursorIsAValue) {
  GraphFixture f;
  for (int i = 0; i < 3; ++i) {
    f.fake.AddMessage(MessageJSON("m" + std::to_string(i), "inbox-id", At(i), "x"));
  }
  // The empty time cannot be parsed. Of the four messages the first page takes two good ones,
  // which leaves this row for the second page.
  JSON bad = MessageJSON("bad", "inbox-id", "", "x");
  f.fake.AddMessage(bad);
  provider::EnvelopeQuery q{"x", "", {"inbox-id"}, {}, 2};
  auto first = f.adapter->SearchEnvelopes(f.ctx, q, nullptr);
  ASSERT_TRUE(first) << first.error().text();
  // The second page holds the bad row: the call fails, and the same call
  // with the same cursor repeats the same request.
  for (int i = 0; i < 2; ++i) {
    auto second = f.adapter->SearchEnvelopes(f.ctx, q, first->Next);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().text().starts_with("graph: search envelopes: receivedDateTime: "))
        << second.error().text();
  }
  auto reqs = f.fake.RequestsTo("GET /me/mailFolders/inbox-id/messages");
  // One request for the first page and one for each failed call: the bad row is not retried within
  // a call.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].query, reqs[2].query);
  // Read after both failures: the cursor still counts only the first page's two rows, so the
  // failed calls worked on copies.
  const auto* cur = dynamic_cast<const envelopeCursor*>(first->Next.get());
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->chainRows, 2);
  EXPECT_EQ(cur->seen.size(), 2u);

  // Derives from the same base, so it passes as a cursor at compile time and is only turned away
  // by the cast at run time.
  struct Foreign : provider::EnvelopeCursorState {};
  auto foreign = f.adapter->SearchEnvelopes(f.ctx, q, std::make_shared<Foreign>());
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().text().starts_with("graph: search envelopes: cursor of type *"))
      << foreign.error().text();

  auto done = std::make_shared<envelopeCursor>();
  done->done = true;
  size_t before = f.fake.Requests().size();
  auto end = f.adapter->SearchEnvelopes(f.ctx, q, done);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->Page.Done);
  // The request count is unchanged, so the finished cursor was answered without the server.
  EXPECT_EQ(f.fake.Requests().size(), before);
}

}  // namespace
}  // namespace varlo::graph
