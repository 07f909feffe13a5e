/*
 * Tests the local search over a read-only database handle: how field, person and query become
 * search terms, how pages follow each other by cursor, and which running searches a new one
 * cancels. The cancellation tests need a fixed order between threads. They get it by occupying the
 * handle's connections, so that searches block in the database, and by counting context requests
 * to learn that a search has begun. Releasing the connections then lets the surviving searches
 * finish.
 */
#include "internal/service/reading/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "internal/base/json.h"
#include "internal/repo/cursor.h"
#include "internal/repo/mailworld_testutil.h"
#include "internal/repo/search.h"
#include "internal/service/runner/runnertest.h"

namespace varlo::service {
namespace {

using repo::testing::Bg;
using repo::testing::MailWorld;
using testing::LogCapture;

// The person counts only for "from" and "to", where it is trimmed, quoted and put before the
// trimmed query. A person that is blank once quotes and spaces are gone drops the field too, so
// the search covers all fields. In the other cases the query passes with its spaces kept. Field
// names are matched exactly, so "From" is unknown.
TEST(LocalSearch, SearchTermsFieldRules) {
  struct Case {
    std::string field, person, query;
    std::string want_field, want_query, want_error;
  } cases[] = {
      {"", "Ann", "lunch", "", "lunch", ""},
      {"body", "Ann", "lunch", "body", "lunch", ""},
      {"subject", "", " lunch ", "subject", " lunch ", ""},
      {"from", "", "lunch", "", "lunch", ""},
      {"from", R"( "" " )", " lunch", "", " lunch", ""},
      {"to", "Ann", "lunch", "to", R"("Ann" lunch)", ""},
      {"from", R"( "Ann Lee" )", "", "from", R"("Ann Lee")", ""},
      {"from", "ann@example.com", "  budget  ", "from", R"("ann@example.com" budget)", ""},
      {"cc", "Ann", "lunch", "", "", R"(search: unknown field "cc")"},
      {"From", "", "lunch", "", "", R"(search: unknown field "From")"},
      {"to\n", "", "", "", "", R"(search: unknown field "to\n")"},
  };
  for (const auto& c : cases) {
    auto got = searchTerms(c.field, c.person, c.query);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.field;
      EXPECT_EQ(got.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << c.field << ": " << got.error().text();
    EXPECT_EQ(got->first.value, c.want_field) << c.field << "/" << c.person;
    EXPECT_EQ(got->second, c.want_query) << c.field << "/" << c.person;
  }
}

TEST(LocalSearch, InputReadsItsJSONKeys) {
  auto in = base::DecodeJSON<SearchInput>(
      R"({"query":"q","folder_id":"f","all_inboxes":true,"unread_only":true,"field":"to",)"
      R"("person":"Ann","limit":5,"after":"c"})");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->Query, "q");
  EXPECT_EQ(in->FolderID, "f");
  EXPECT_TRUE(in->AllInboxes);
  EXPECT_TRUE(in->UnreadOnly);
  EXPECT_EQ(in->Field, "to");
  EXPECT_EQ(in->Person, "Ann");
  EXPECT_EQ(in->Limit, 5);
  EXPECT_EQ(in->After, "c");
}

// `n` one-message inbox threads of a1 that mention a budget, sent by Ann
// Lee or (every third) by Bob.
struct SearchWorld : MailWorld {
  // Message i is dated i minutes after midnight, so a higher number is newer: 59 gives 00:59 and,
  // with n = 60, the first row. The hour stays valid up to n = 1440.
  explicit SearchWorld(int n) {
    Folder("in1", "inbox");
    repo::Search index(db());
    for (int i = 0; i < n; ++i) {
      std::string t = base::Sprintf("t%03d", i), m = base::Sprintf("m%03d", i);
      // True for 0, 3, 6 and so on: 20 of 60 threads are Bob's.
      const bool bob = i % 3 == 0;
      Thread(t);
      Message({.id = m,
               .thread = t,
               .date = base::Sprintf("2026-03-01T%02d:%02d:00Z", i / 60, i % 60),
               .folders = {"in1"},
               .subject = "Plans",
               .from_json = bob ? R"([{"name":"Bob","email":"bob@example.com"}])"
                                : R"([{"name":"Ann Lee","email":"ann@example.com"}])"});
      // Recomputed after the message is in place, since the thread's summary is derived from its
      // messages.
      EXPECT_TRUE(repo::Threads(db()).Recompute(Bg(), t));
      // The word "budget" is only in the indexed body, while the subject and sender go in as
      // separate texts, so a search can be narrowed to one of them.
      EXPECT_TRUE(index.Index(Bg(), m, "Plans",
                              bob ? "Bob bob@example.com" : "Ann Lee ann@example.com",
                              "the budget for next year"));
    }
    // Opened once the rows are written; the searches under test use this handle, not the writable
    // one.
    auto opened = db::OpenReadOnly(path());
    EXPECT_TRUE(opened) << opened.error().text();
    if (opened) ro = std::move(*opened);
  }
  // Destroyed before the base class, so the read-only handle closes while the world's database
  // still exists.
  std::unique_ptr<db::DB> ro;
};

TEST(LocalSearch, PagesByCursorWithoutRepeatingAndCountsIgnoringThePage) {
  SearchWorld w(60);
  // A local search needs neither a context getter nor a runner.
  Search search(*w.ro, nullptr, nullptr);

  LogCapture log;
  auto first = search.Local({.Query = "budget"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 50u);  // the store's default page
  EXPECT_NE(log.Take().find("local search: window 0, after false, 50 threads (query "),
            std::string::npos);
  std::set<std::string> seen;
  for (const auto& row : *first) {
    EXPECT_TRUE(repo::DecodeSearchCursor(row.Cursor).value().has_value()) << row.Cursor;
    seen.insert(row.ID);
  }
  EXPECT_EQ((*first)[0].ID, "t059");  // newest first

  // Continues after the last row of the first page, which leaves 60 - 50 = 10 rows.
  auto rest = search.Local({.Query = "budget", .After = first->back().Cursor});
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->size(), 10u);
  // The insert reports false for an id already seen, so a thread repeated across the pages fails
  // here.
  for (const auto& row : *rest) EXPECT_TRUE(seen.insert(row.ID).second) << row.ID;

  // Both the limit and the broken cursor must be ignored: the count covers all matches and does
  // not decode the cursor.
  auto count = search.LocalCount({.Query = "budget", .Limit = 3, .After = "not a cursor"});
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, 60);

  // A person narrows "from"; a thread-list cursor is not a search cursor.
  auto bob = search.LocalCount({.Query = "budget", .Field = "from", .Person = "Bob"});
  ASSERT_TRUE(bob) << bob.error().text();
  EXPECT_EQ(*bob, 20);
  // A well-formed cursor of the wrong kind must be refused, not read as a position in the search
  // results.
  auto wrong = search.Local(
      {.Query = "budget", .After = repo::ThreadCursor{"2026", "2026", "t001"}.Encode()});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), repo::ErrInvalidListCursor));
  auto field = search.LocalCount({.Query = "budget", .Field = "cc"});
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error().text(), R"(search: unknown field "cc")");
}

TEST(LocalSearch, AHugeLimitIsCut) {
  SearchWorld w(3);
  Search search(*w.ro, nullptr, nullptr);
  // The largest 64-bit value must not overflow on its way to the store; the three existing rows
  // still come back.
  auto rows = search.Local({.Query = "budget", .Limit = std::numeric_limits<int64_t>::max()});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->size(), 3u);
}

// Holds every connection of the read-only handle, so a search started on
// another thread waits for one inside the database layer until released.
struct HeldReads {
  explicit HeldReads(db::DB& ro) {
    // The number of transactions has to match the connections the handle can open; with one left
    // free, a search would run through instead of waiting.
    for (int i = 0; i < 4; ++i) {
      auto tx = ro.Begin(Bg());
      EXPECT_TRUE(tx) << tx.error().text();
      // A read transaction takes its connection with its first statement.
      if (tx) {
        EXPECT_TRUE(tx->Exec(Bg(), "SELECT 1"));
        held.push_back(std::move(*tx));
      }
    }
  }
  // Destroying the transactions ends them and gives their connections back, which wakes the
  // waiting searches.
  void Release() { held.clear(); }
  std::vector<db::Tx> held;
};

// Counts the calls of the shell-context getter, the first thing every
// search does.
struct CountingCtx {
  // The getter captures this object, so it must outlive the searches that use it. The counter is
  // atomic because they call it from their own threads.
  CtxFn fn() {
    return [this] {
      ++calls;
      return base::Context::Background();
    };
  }
  // Reaching n shows that n searches have begun, not that they already wait for a connection.
  void WaitFor(int n) {
    ASSERT_TRUE(testing::WaitUntil([&] { return calls.load() >= n; }));
  }
  std::atomic<int> calls = 0;
};

TEST(LocalSearch, ANewFirstPageCancelsTheFirstPageStillRunning) {
  SearchWorld w(5);
  CountingCtx shell;
  Search search(*w.ro, shell.fn(), nullptr);
  LogCapture log;
  HeldReads held(*w.ro);

  auto old_page = std::async(std::launch::async, [&] { return search.Local({.Query = "budget"}); });
  // Makes sure the old page has begun before the new one starts; otherwise the two could swap
  // roles.
  shell.WaitFor(1);
  auto new_page = std::async(std::launch::async, [&] { return search.Local({.Query = "budge"}); });
  // Returns while the connections are still held, so the old page can only have ended by being
  // cancelled.
  auto overtaken = old_page.get();
  ASSERT_FALSE(overtaken);
  EXPECT_TRUE(base::Is(overtaken.error(), base::ErrCanceled)) << overtaken.error().text();

  held.Release();
  auto rows = new_page.get();
  ASSERT_TRUE(rows) << rows.error().text();
  // "budge" finds the same five threads as "budget", which shows that the newer search ran to its
  // end.
  EXPECT_EQ(rows->size(), 5u);
  EXPECT_NE(log.Take().find("local search failed: class=canceled"), std::string::npos);
}

TEST(LocalSearch, ALaterPageAndACountAreNeverCancelledByANewSearch) {
  SearchWorld w(5);
  CountingCtx shell;
  Search search(*w.ro, shell.fn(), nullptr);
  // Runs before the connections are taken, because it needs one itself.
  auto first = search.Local({.Query = "budget", .Limit = 2});
  ASSERT_TRUE(first) << first.error().text();
  const std::string after = first->back().Cursor;

  HeldReads held(*w.ro);
  // The first page has already raised the counter, so the waits below count from here.
  const int before = shell.calls.load();
  auto later = std::async(std::launch::async,
                          [&] { return search.Local({.Query = "budget", .After = after}); });
  auto count =
      std::async(std::launch::async, [&] { return search.LocalCount({.Query = "budget"}); });
  // Both searches must have begun before the newer one, or it would have nothing it could wrongly
  // cancel.
  shell.WaitFor(before + 2);
  auto newer = std::async(std::launch::async, [&] { return search.Local({.Query = "plans"}); });
  shell.WaitFor(before + 3);
  // Released only after the newer search has begun, while the two older ones cannot yet have
  // finished.
  held.Release();
  auto rows = later.get();
  ASSERT_TRUE(rows) << rows.error().text();
  // Five threads less the two on the first page.
  EXPECT_EQ(rows->size(), 3u);
  auto n = count.get();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 5);
  ASSERT_TRUE(newer.get());
}

TEST(LocalSearch, ServerSearchNeedsARunnerThatSyncs) {
  SearchWorld w(0);
  EXPECT_FALSE(Search(*w.ro, nullptr, nullptr).ServerEnabled());
  for (bool demo : {true, false}) {
    testing::Harness h;
    auto& runner = h.Build(demo);
    Search search(*w.ro, nullptr, &runner);
    // Asked through the desktop wrapper, which must give the same answer as the search itself.
    EXPECT_EQ(DesktopSearch(search).ServerEnabled(), !demo);
  }
}

}  // namespace
}  // namespace varlo::service
