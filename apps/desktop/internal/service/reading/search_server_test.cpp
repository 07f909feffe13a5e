/*
 * Runs the server search against a fake provider and a test database, and checks what reaches the
 * provider, what is stored and what the caller gets back. The shared world holds one message on
 * both sides and three on the server only, so a search has something to skip and something to
 * fetch. Besides the returned rows, the tests read the fake's recorded calls, the captured log and
 * the activity tracker, since these show which steps ran. The call counts add up over a test, so
 * later expectations include the earlier searches.
 */
#include <gtest/gtest.h>

#include "internal/service/actions/actionstest.h"
#include "internal/service/reading/search.h"

namespace varlo::service {
namespace {

using namespace testing;

class ServerSearchWorld : public ActionsWorld {
 public:
  ServerSearchWorld() {
    fake = Account("a", "imap", {{"archive", "Archive"}});
    // Stored already: s1, alone in its thread.
    Thread("a", "th-s1", {{"s1", {"f-a-inbox"}}});
    for (const char* id : {"s1", "n1", "n2", "n3"}) {
      provider::Message m = Msg(id);
      m.Subject = std::string("quarterly ") + id;
      fake->PutMessage(m);
    }
    // n1 and n2 share a thread on the server.
    provider::Message n2 = *fake->GetMessage("n2");
    n2.ThreadProviderID = "th-n1";
    fake->PutMessage(n2);
    // Build comes before the search is made, because Search is handed the harness's runner as a
    // raw pointer.
    ActionsWorld::Build();
    search = std::make_unique<Search>(h.t.db(), CtxFn(), h.runner.get());
  }

  // Keeps the row order, so that comparisons check the ranking as well as the contents.
  std::vector<std::string> ProviderIDs(const std::vector<repo::ThreadListItem>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ProviderID);
    return out;
  }

  std::shared_ptr<providertest::FakeProvider> fake;
  std::unique_ptr<Search> search;
};

TEST(ServerSearch, StoresTheMissingHitsAndAnswersTheirThreadsOnce) {
  ServerSearchWorld w;
  // The order matters: n2 comes first and lies in th-n1, so that thread must lead the rows
  // although its other message, n1, is the last hit.
  w.fake->Script<std::vector<std::string>>("SearchServer",
                                           std::vector<std::string>{"n2", "s1", "n1"});
  LogCapture log;
  auto rows = w.search->Server({"a", "quarterly", "", true, "subject", "", 25});
  std::string lines = log.Take();
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(w.ProviderIDs(*rows), (std::vector<std::string>{"th-n1", "th-s1"}));
  // Both n1 and n2 were stored before the row was read, so the count is already complete.
  EXPECT_EQ((*rows)[0].MessageCount, 2);
  EXPECT_TRUE((*rows)[0].Cursor.empty());

  // "all_inboxes" leaves the scope to the provider; the limit passes as is.
  auto calls = w.fake->CallsOf("SearchServer");
  ASSERT_EQ(calls.size(), 1u);
  // The third argument is the folder's provider id, empty because no folder was given.
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"quarterly", "subject", "", "25"}));
  auto fetched = w.fake->CallsOf("FetchMessages");
  ASSERT_EQ(fetched.size(), 1u);
  // Only the two hits not stored are fetched, in hit order; s1 is left out.
  EXPECT_EQ(fetched[0].Args, (std::vector<std::string>{"n2", "n1"}));
  for (const char* want : {"server search: started", "server search: 3 provider results",
                           "server search: 1 already stored, fetching 2",
                           "server search: stored 2 in ", "server search: 2 threads in "}) {
    EXPECT_NE(lines.find(want), std::string::npos) << want << "\n" << lines;
  }
  // The activity has ended and left no error behind.
  auto snap = w.h.tracker->Snapshot();
  EXPECT_TRUE(snap.Operations.empty());
  EXPECT_TRUE(snap.Errors.empty());

  // Asked again, everything is stored: nothing is fetched.
  w.fake->Script<std::vector<std::string>>("SearchServer",
                                           std::vector<std::string>{"n2", "s1", "n1"});
  LogCapture again;
  auto same = w.search->Server({"a", "quarterly"});
  ASSERT_TRUE(same);
  EXPECT_EQ(w.ProviderIDs(*same), w.ProviderIDs(*rows));
  // Still the one call of the first search.
  EXPECT_EQ(w.fake->CallCount("FetchMessages"), 1u);
  EXPECT_NE(again.Take().find("server search: 3 already stored, fetching 0"), std::string::npos);
}

TEST(ServerSearch, AFolderNarrowsTheSearchToItsProviderID) {
  ServerSearchWorld w;
  auto rows = w.search->Server({"a", "quarterly", "f-a-archive"});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_TRUE(rows->empty());  // nothing of the fake lies in Archive
  ASSERT_EQ(w.fake->CallCount("SearchServer"), 1u);
  // The provider gets its own id for the folder, not the local f-a-archive.
  EXPECT_EQ(w.fake->CallsOf("SearchServer")[0].Args[2], "Archive");
}

TEST(ServerSearch, Failures) {
  ServerSearchWorld w;
  const base::Error refused = base::Error::New("imap: search refused");
  w.fake->FailNext("SearchServer", refused);
  LogCapture log;
  auto failed = w.search->Server({"a", "quarterly"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), refused));
  EXPECT_NE(log.Take().find("server search failed: class=error"), std::string::npos);
  // The failure also reaches the tracker, through the done function called with the error.
  auto errors = w.h.tracker->Snapshot().Errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Label, "Searching server...");

  // Refused before any server call.
  struct Case {
    ServerSearchInput in;
    std::string want;
  } cases[] = {
      {{"a", "q", "f-none"}, "search: folder f-none not found"},
      {{"a", "q", "", false, "cc"}, R"(search: unknown field "cc")"},
  };
  for (const Case& c : cases) {
    auto got = w.search->Server(c.in);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Both counts still stem from the refused search above: the two cases return before the activity
  // begins and before the provider is asked.
  EXPECT_EQ(w.fake->CallCount("SearchServer"), 1u);
  EXPECT_EQ(w.h.tracker->Snapshot().Errors.size(), 1u);

  // With the account stopped, opening the account operation is what fails, so the error text is
  // the runner's own.
  EXPECT_TRUE(w.h.runner->stopAndWait("a"));
  auto removing = w.search->Server({"a", "quarterly"});
  ASSERT_FALSE(removing);
  EXPECT_EQ(removing.error().text(), "account removal is already in progress");
}

TEST(ServerSearch, OffWithoutARunningRunner) {
  ActionsWorld w;
  w.Account("a", "imap", {});
  // In demonstration mode a runner exists but server search is off; the null runner below must be
  // refused in the same way.
  w.h.Build(/*demo=*/true);
  Search demo(w.h.t.db(), CtxFn(), w.h.runner.get());
  auto got = demo.Server({"a", "q"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "search: server search is off");
  Search none(w.h.t.db(), CtxFn(), nullptr);
  EXPECT_FALSE(none.Server({"a", "q"}));
}

}  // namespace
}  // namespace varlo::service
