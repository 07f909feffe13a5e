/*
 * Drives the server search page by page against fake providers and checks the rows that come out,
 * the calls that reach the server and the log line of a page. A test adds its accounts, calls
 * Build, gives the fake its answers or a hook, then asks for pages. Pages with one search id
 * continue one stream; a new id starts another and retires the current one. Time has two separate
 * sources: the harness clock, which Advance moves, and the page timers, which fire on FireAll. So
 * the tests can tell the budget measured between calls from the deadline that ends a call in
 * flight.
 */
#include "internal/service/reading/remote_search.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/service/actions/actionstest.h"

namespace varlo::service {
namespace {

using namespace testing;

// The actions world (runner, fake providers, database) with the server
// search over it, on the harness clock and timers the test fires by hand.
class RemoteWorld : public ActionsWorld {
 public:
  // The harness's own customize is kept and runs first, so its settings stay and just the Outlook
  // builder is replaced. The new builder answers the fake registered under the account id, read
  // under h.mu because h.fakes is shared with the harness.
  RemoteWorld() {
    h.customize = [this, inner = h.customize](SyncRunner::Deps& deps) {
      if (inner) inner(deps);
      deps.builders.Outlook = [this](const std::string& id, const std::string&,
                                     const std::string&) -> base::Result<ProviderPtr> {
        std::lock_guard l(h.mu);
        return ProviderPtr(h.fakes[id]);
      };
    };
  }

  // h.Build has to come first: Actions and RemoteSearch both take the runner pointer it creates.
  // RemoteSearch reads the harness clock through a lambda, so an Advance after Build is seen by
  // pages already under way.
  RemoteSearch& Build(bool demo = false) {
    h.Build(demo);
    actions = std::make_unique<Actions>(h.t.db(), CtxFn(), h.runner.get(),
                                        [this] { return h.clockNow(); });
    search = std::make_unique<RemoteSearch>(
        h.t.db(), h.t.db(), CtxFn(), h.runner.get(), actions.get(),
        RemoteSearchClock{[this] { return h.clockNow(); }, pageTimers.Func()});
    return *search;
  }

  // Stores how much of a folder is held locally. Without `since` the time stays zero; otherwise it
  // must be valid RFC 3339, because the parse result is dereferenced unchecked.
  void Cover(const std::string& folder_id, const std::string& state,
             const std::string& since = "") {
    repo::Coverage c{state, since.empty() ? base::Time{} : *base::ParseRFC3339(since)};
    ASSERT_TRUE(repo::Folders(h.t.db()).SetCoverage(Bg(), folder_id, c));
  }
  // Moves the clock alone and fires no timer: a page sees time pass when it next reads the clock,
  // while its deadline stays pending until pageTimers.FireAll.
  void Advance(std::chrono::seconds d) {
    h.now += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

  // Asks for the next page of the stream `search_id`. The query is the same word each time, so a
  // test that repeats an id continues that search instead of changing it.
  base::Result<RemotePage> Page(const std::string& search_id, const std::string& account = "a",
                                bool unread_only = false) {
    RemotePageInput in;
    in.SearchID = search_id;
    in.AccountID = account;
    in.Query = "report";
    in.UnreadOnly = unread_only;
    return search->Page(in);
  }

  // The search goes first because it holds raw pointers to the runner and the actions, and must
  // not outlive the runner's shutdown. The runner is null when a test never called Build.
  ~RemoteWorld() {
    search.reset();
    if (h.runner) (void)h.runner->Close(30s);
  }

  FakeTimers pageTimers;
  std::unique_ptr<RemoteSearch> search;
};

// An envelope whose texts all derive from its id, so an assertion can tell which message a row
// took its subject or snippet from. An empty `thread` stands for a provider that names no thread.
provider::Envelope Env(const std::string& id, const std::string& thread, bool unread = true,
                       const std::string& from = "Ann") {
  provider::Envelope e;
  e.ProviderID = id;
  e.ThreadProviderID = thread;
  e.MessageID = id + "@example.com";
  e.From = {{from, "x@example.com"}};
  e.Subject = "Report " + id;
  e.Date = "2023-06-01T10:00:00Z";
  e.Snippet = "snippet " + id;
  e.Unread = unread;
  return e;
}

// One scripted server answer. With `done` left false the stream stays open, so a page that got no
// row from it may call the server again.
provider::EnvelopeSearch Found(std::vector<provider::Envelope> envelopes, bool done = false) {
  provider::EnvelopeSearch s;
  s.Page.Envelopes = std::move(envelopes);
  s.Page.Done = done;
  return s;
}

// The provider ids of the rows in page order: the thread's id, or the message's own id where the
// envelope named no thread.
std::vector<std::string> IDs(const RemotePage& page) {
  std::vector<std::string> out;
  for (const RemoteRow& r : page.Rows) out.push_back(r.Item.ProviderID);
  return out;
}

TEST(RemoteSearch, RowIDIsTheDigestOfAccountZeroAndKey) {
  // The literal pins the whole form, "r_" and 24 hex digits. A change of digest, separator or
  // length would give the same conversation a new row id, and this line would fail.
  EXPECT_EQ(remoteRowID("a", "t"), "r_a084032a4d8b0be8d246b22d");
  // The zero byte keeps ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(remoteRowID("ab", "c"), remoteRowID("a", "bc"));
}

// The text is the bare code, which callers can compare, while the cause stays reachable through
// base::Is. remoteCode also finds the code under an added prefix, and answers "" for an error that
// carries none.
TEST(RemoteSearch, RemoteErrorTextIsTheCodeAndItsCauseStaysFindable) {
  const base::Error cause = base::Error::New("imap: connection reset");
  const base::Error err = remoteError(kRemoteUnavailable, cause);
  EXPECT_EQ(err.text(), "remote_unavailable");
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(remoteCode(base::Errorf("take local: %w", err)), "remote_unavailable");
  EXPECT_EQ(remoteCode(remoteError(kRemoteSearchSuperseded)), "search_superseded");
  EXPECT_EQ(remoteCode(cause), "");
  // The outermost code wins over one it wraps.
  EXPECT_EQ(remoteCode(remoteError(kRemoteGone, remoteError(kRemoteUnavailable))), "remote_gone");
}

// Mail held as a whole needs no server call, a known start date limits the call to older mail, and
// unknown coverage asks without a bound. For "since" the bound is one second past the stored time:
// 00:00:00 becomes 00:00:01, so mail of the boundary second is asked for too.
TEST(RemoteSearch, CoverageDecidesWhatTheServerIsAskedFor) {
  struct Case {
    std::string state, since;
    bool calls;
    std::string before;  // "" for no bound
  } cases[] = {
      {"whole", "", false, ""},
      {"since", "2024-03-01T00:00:00Z", true, "2024-03-01T00:00:01Z"},
      {"unknown", "", true, ""},
  };
  RemoteWorld w;
  auto fake = w.Account("a", "imap", {{"archive", "Archive"}});
  RemoteSearch& rs = w.Build();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    w.Cover("f-a-inbox", c.state, c.since);
    // The second folder is held as a whole in each round, so the account's answer follows the
    // inbox: one incomplete folder is enough to make the search go to the server.
    w.Cover("f-a-archive", "whole");
    fake->ClearCalls();
    LogCapture log;
    // Each case takes a new search id, since a finished stream would answer the next case without
    // looking at the changed coverage.
    auto page = w.Page("s" + std::to_string(n++));
    std::string lines = log.Take();
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_TRUE(page->Done);
    EXPECT_TRUE(page->Rows.empty());
    auto cutoff = rs.Cutoff({"a", "", false});
    ASSERT_TRUE(cutoff);
    EXPECT_EQ(*cutoff, (RemoteCutoff{c.state, c.since}));
    auto calls = fake->CallsOf("SearchEnvelopes");
    if (!c.calls) {
      EXPECT_TRUE(calls.empty());
      // The duration is exactly 0 because nothing moves the harness clock during the page.
      EXPECT_NE(lines.find("remote search page: provider=imap outcome=done cutoff=whole "
                           "duration_ms=0 provider_calls=0 envelopes=0 rows=0"),
                std::string::npos)
          << lines;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    const provider::EnvelopeQuery& q = *calls[0].Query;
    EXPECT_EQ(q.Query, "report");
    EXPECT_EQ(q.Limit, 50);
    EXPECT_TRUE(q.FolderProviderIDs.empty());
    EXPECT_EQ(c.before.empty() ? "" : base::FormatRFC3339(q.Before), c.before);
    EXPECT_EQ(base::IsZeroTime(q.Before), c.before.empty());
  }
  // A folder scope reads that folder's coverage and asks for that folder.
  w.Cover("f-a-inbox", "whole");
  // The two folders swap roles: the inbox is now whole and the archive unknown, so the one call
  // expected below comes from the archive's coverage.
  w.Cover("f-a-archive", "unknown");
  fake->ClearCalls();
  RemotePageInput in{"scoped", "a", "report", "subject", "", "f-a-archive", false, false};
  ASSERT_TRUE(rs.Page(in));
  ASSERT_EQ(fake->CallCount("SearchEnvelopes"), 1u);
  // The query carries the provider's folder id, "Archive", not the local id "f-a-archive" that the
  // input named.
  EXPECT_EQ(fake->CallsOf("SearchEnvelopes")[0].Query->FolderProviderIDs,
            std::vector<std::string>{"Archive"});
  EXPECT_EQ(fake->CallsOf("SearchEnvelopes")[0].Query->Field, model::SearchField("subject"));
}

TEST(RemoteSearch, RowsSkipWhatTheStreamOrTheStoreAlreadyHas) {
  RemoteWorld w;
  auto fake = w.Account("a", "imap", {});
  // A thread T1 with one stored message exists locally. It makes "m-stored" a known message and
  // gives T1's row a local thread to point to, although e1 and e2 are not stored.
  w.Thread("a", "T1", {{"m-stored", {"f-a-inbox"}}});
  RemoteSearch& rs = w.Build();
  (void)rs;
  // The two differ in each merged property: e1 alone is unread, e2 alone has an attachment. The
  // row showing both proves that the flags are combined over the envelopes and not taken from one.
  auto e1 = Env("e1", "T1", true, "Ann");
  auto e2 = Env("e2", "T1", false, "Bob");
  e2.HasAttachments = true;
  // Five envelopes make two rows: e1 and e2 merge into T1, "m-stored" is dropped as local, e4
  // stands alone, and the second e1 is dropped as seen. The log line checked at the end counts the
  // same: envelopes=5, rows=2, dropped_seen=1, dropped_local=1.
  fake->Script<provider::EnvelopeSearch>(
      "SearchEnvelopes", Found({e1, e2, Env("m-stored", "T1"), Env("e4", ""), Env("e1", "T1")}));
  fake->Script<provider::EnvelopeSearch>("SearchEnvelopes",
                                         Found({Env("e1", "T1"), Env("e5", "T1")}, true));

  LogCapture log;
  auto first = w.Page("s");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->Done);
  ASSERT_EQ(IDs(*first), (std::vector<std::string>{"T1", "e4"}));
  const RemoteRow& t1 = first->Rows[0];
  EXPECT_EQ(t1.Item.ID, remoteRowID("a", "T1"));
  EXPECT_EQ(t1.Item.MessageCount, 2);
  EXPECT_EQ(t1.Item.Subject, "Report e1");
  EXPECT_EQ(t1.Item.Participants, "Bob, Ann");  // from the last envelope to the first
  EXPECT_TRUE(t1.Item.Unread);
  EXPECT_TRUE(t1.Item.HasAttachments);
  EXPECT_EQ(t1.Item.AccountEmail, "a@example.com");
  EXPECT_EQ(t1.LocalThreadID, "t-T1");
  EXPECT_EQ(t1.Envelope.Snippet, "snippet e1");
  EXPECT_EQ(first->Rows[1].Item.ID, remoteRowID("a", "e4"));  // no thread: keyed by message
  EXPECT_EQ(first->Rows[1].LocalThreadID, "");

  // The server lists e1 again: it is not shown twice, but the thread comes
  // back with its new message under the same row id.
  auto second = w.Page("s");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->Done);
  ASSERT_EQ(IDs(*second), std::vector<std::string>{"T1"});
  EXPECT_EQ(second->Rows[0].Item.ID, t1.Item.ID);
  // The count covers the new envelopes of this page, here e5 alone, not the two that T1 had on the
  // first page.
  EXPECT_EQ(second->Rows[0].Item.MessageCount, 1);

  // A finished stream answers without asking the server.
  auto third = w.Page("s");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Done && third->Rows.empty());
  EXPECT_EQ(fake->CallCount("SearchEnvelopes"), 2u);

  std::string lines = log.Take();
  EXPECT_NE(lines.find("outcome=ok cutoff=unknown duration_ms=0 provider_calls=1 envelopes=5 "
                       "rows=2 dropped_seen=1 dropped_local=1 dropped_read=0"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("outcome=done cutoff=unknown duration_ms=0 provider_calls=1 envelopes=2 "
                       "rows=1 dropped_seen=1 dropped_local=0 dropped_read=0"),
            std::string::npos)
      << lines;
}

// A message has to be remembered before the unread filter drops it. Otherwise r1, read in the
// first answer and unread in the second, would appear as a new hit in the middle of the same
// search.
TEST(RemoteSearch, UnreadOnlyDropsReadMailButStillRemembersIt) {
  RemoteWorld w;
  auto fake = w.Account("a", "imap", {});
  w.Build();
  fake->Script<provider::EnvelopeSearch>("SearchEnvelopes",
                                         Found({Env("r1", "T1", false), Env("r2", "T2", false)}));
  fake->Script<provider::EnvelopeSearch>(
      "SearchEnvelopes", Found({Env("r1", "T1", true), Env("u1", "T3", true)}, true));
  // The first answer has no row, so the same call asks again.
  auto page = w.Page("s", "a", true);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(fake->CallCount("SearchEnvelopes"), 2u);
  EXPECT_EQ(IDs(*page), std::vector<std::string>{"T3"});  // r1 was seen on the first answer
}

TEST(RemoteSearch, OutlookMailStoredUnderAnotherIDIsKnownByItsMessageID) {
  RemoteWorld w;
  auto fake = w.Account("o", "outlook", {});
  w.Thread("o", "T9", {{"sync-id-1", {"f-o-inbox"}}});
  // The stored row gets the Message-ID that the search copy will carry, while the provider ids
  // stay different. Matching by provider id alone would miss it and show mail that is already
  // held.
  w.h.t.Exec("UPDATE messages SET message_id = 'same@example.com' WHERE provider_id = 'sync-id-1'");
  w.Build();
  auto copy = Env("AQMkSearchCopy", "T9");
  // Env would have derived a Message-ID from the new id, so it is overwritten to make the two
  // copies meet.
  copy.MessageID = "same@example.com";
  fake->Script<provider::EnvelopeSearch>("SearchEnvelopes",
                                         Found({copy, Env("fresh", "T8")}, true));
  LogCapture log;
  auto page = w.Page("s", "o");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(IDs(*page), std::vector<std::string>{"T8"});
  // The log names the provider "graph" although the account's kind is "outlook".
  EXPECT_NE(log.Take().find("provider=graph outcome=done"), std::string::npos);
}

TEST(RemoteSearch, ANewerSearchSupersedesTheRunningOne) {
  RemoteWorld w;
  auto fake = w.Account("a", "imap", {});
  w.Build();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls = 0;
  // Just the first call blocks, so the old search is held inside the server while the new one
  // passes through. The counter is atomic because the two pages run on different threads, and a
  // second set_value on the promise would throw.
  fake->OnCall("SearchEnvelopes", [&](const providertest::Call&) -> base::Status {
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
    return base::Ok();
  });
  fake->Script<provider::EnvelopeSearch>("SearchEnvelopes", Found({Env("x", "TX")}, true));
  auto old = std::async(std::launch::async, [&] { return w.Page("old"); });
  // Waits until the old search is really inside its server call. Without this the new search could
  // start first, and then the wrong one would be superseded.
  entered.get_future().wait();
  // Capture starts before the newer search and is read after old.get(), so it holds both the
  // notice of the takeover and the old page's own outcome line.
  LogCapture log;
  auto newer = w.Page("new");
  ASSERT_TRUE(newer) << newer.error().text();
  // The old page must be released before old.get(), which would otherwise wait for it forever.
  release.set_value();
  auto old_result = old.get();
  ASSERT_FALSE(old_result);
  EXPECT_EQ(old_result.error().text(), "search_superseded");
  std::string lines = log.Take();
  EXPECT_NE(lines.find("remote search: superseded by a newer search"), std::string::npos);
  EXPECT_NE(lines.find("outcome=superseded"), std::string::npos) << lines;

  // The old id stays refused, without a server call.
  const size_t before = fake->CallCount("SearchEnvelopes");
  auto again = w.Page("old");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "search_superseded");
  EXPECT_EQ(fake->CallCount("SearchEnvelopes"), before);

  // Ending another id changes nothing; ending the current one retires it.
  w.search->EndSearch("old");
  // Neither id is the current one, so the running search "new" keeps its place and still answers.
  w.search->EndSearch("unknown");
  EXPECT_TRUE(w.Page("new"));
  w.search->EndSearch("new");
  auto ended = w.Page("new");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "search_superseded");
}

TEST(RemoteSearch, The33rdRetirementForgetsTheEarlierIDs) {
  RemoteWorld w;
  w.Account("a", "imap", {});
  w.Cover("f-a-inbox", "whole");  // no server calls
  w.Build();
  // Each new id retires the one before it, so 33 ids leave 32 retired and the last one current.
  for (int i = 0; i <= 32; ++i) ASSERT_TRUE(w.Page("s" + std::to_string(i)));
  // s0..s31 are retired; s32 is current.
  auto refused = w.Page("s31");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "search_superseded");
  // Retiring s32 exceeds the 32 remembered ids and pushes out the oldest, s0. No search is current
  // afterwards, so starting s0 again retires nothing and s32 is still refused.
  w.search->EndSearch("s32");  // the 33rd
  EXPECT_TRUE(w.Page("s0")) << "a forgotten id starts afresh";
  auto last = w.Page("s32");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "search_superseded");
}

TEST(RemoteSearch, ARetiredIDStaysRefusedUntil32MoreAreRetired) {
  RemoteWorld w;
  w.Account("a", "imap", {});
  w.Cover("f-a-inbox", "whole");  // no server calls
  w.Build();
  for (int i = 0; i <= 32; ++i) ASSERT_TRUE(w.Page("s" + std::to_string(i)));
  w.search->EndSearch("s32");  // the 33rd: only s0 is forgotten
  // A refused page retires nothing and changes no order, so all 32 ids can be checked one after
  // another.
  for (int i = 1; i <= 32; ++i) {
    auto refused = w.Page("s" + std::to_string(i));
    ASSERT_FALSE(refused) << "s" << i;
    EXPECT_EQ(refused.error().text(), "search_superseded");
  }
  ASSERT_TRUE(w.Page("s0"));
  // Starting t0 puts s0 back among the retired as the newest. They were s1 to s32, already 32, so
  // s1 has to go.
  ASSERT_TRUE(w.Page("t0"));  // retires s0 again; s1 is forgotten now
  EXPECT_TRUE(w.Page("s1"));
}

// A first call that times out leaves nothing to show, so the page fails. After an earlier call has
// answered, the timeout just closes the page, empty and unfinished, and the caller can ask again.
TEST(RemoteSearch, TheDeadlineFailsAFirstCallButOnlyEndsALaterOne) {
  RemoteWorld w;
  auto fake = w.Account("a", "imap", {});
  w.Build();
  // Every call runs into the 12 seconds.
  fake->OnCall("SearchEnvelopes", [&](const providertest::Call&) -> base::Status {
    // Firing the timers inside the hook makes the deadline pass while the call is in flight. The
    // hook itself returns no error, so the failure comes from the expired deadline; the clock
    // stands still, hence duration_ms=0.
    w.pageTimers.FireAll();
    return base::Ok();
  });
  LogCapture log;
  auto first = w.Page("s1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "remote_unavailable");
  EXPECT_TRUE(base::Is(first.error(), base::ErrDeadlineExceeded));
  EXPECT_NE(log.Take().find("outcome=failed cutoff=unknown duration_ms=0 provider_calls=1 "
                            "envelopes=0 rows=0 dropped_seen=0 dropped_local=0 dropped_read=0 "
                            "class=timeout"),
            std::string::npos);

  // Now the first call answers without a row in time and the second runs
  // out of time.
  int calls = 0;
  fake->OnCall("SearchEnvelopes", [&](const providertest::Call&) -> base::Status {
    if (++calls == 2) w.pageTimers.FireAll();
    return base::Ok();
  });
  fake->Script<provider::EnvelopeSearch>("SearchEnvelopes", Found({}));
  LogCapture log2;
  auto later = w.Page("s2");
  ASSERT_TRUE(later) << later.error().text();
  // An empty page with Done false: no rows yet, but the search is not over.
  EXPECT_EQ(*later, RemotePage{});
  EXPECT_NE(log2.Take().find("outcome=budget_elapsed cutoff=unknown duration_ms=0 "
                             "provider_calls=2"),
            std::string::npos);
}

TEST(RemoteSearch, ScanBudgetStopsCallingAndTheNextPageGoesOn) {
  RemoteWorld w;
  auto fake = w.Account("a", "imap", {});
  w.Build();
  // Each call costs 4 seconds on the clock and no timer fires, so what stops the page is the check
  // of elapsed time before another call, not the deadline.
  fake->OnCall("SearchEnvelopes", [&](const providertest::Call&) -> base::Status {
    w.Advance(4s);
    return base::Ok();
  });
  // Three empty, unfinished answers use up the first page's budget. The fourth answer, with the
  // one hit, is left for the next page, which starts with a budget of its own.
  for (int i = 0; i < 3; ++i) fake->Script<provider::EnvelopeSearch>("SearchEnvelopes", Found({}));
  fake->Script<provider::EnvelopeSearch>("SearchEnvelopes", Found({Env("late", "TL")}, true));
  LogCapture log;
  auto empty = w.Page("s");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, RemotePage{});
  // Calls at 0 s and 4 s leave time; after the one at 8 s, 12 s have passed.
  EXPECT_EQ(fake->CallCount("SearchEnvelopes"), 3u);
  EXPECT_NE(log.Take().find("outcome=budget_elapsed cutoff=unknown duration_ms=12000 "
                            "provider_calls=3"),
            std::string::npos);
  auto next = w.Page("s");
  ASSERT_TRUE(next);
  EXPECT_EQ(IDs(*next), std::vector<std::string>{"TL"});
  EXPECT_TRUE(next->Done);
}

// With 120 hits and 50 per call the pages hold 50, 50 and 20. Had the failed call moved the
// cursor, the page after it would start at the 101st hit and 50 messages would be lost.
TEST(RemoteSearch, AFailedServerCallIsRepeatedFromTheSameCursor) {
  RemoteWorld w;
  auto fake = w.Account("a", "imap", {});
  for (int i = 0; i < 120; ++i) {
    provider::Message m = Msg(base::Sprintf("m%03d", i));
    m.Subject = "report " + m.ProviderID;
    fake->PutMessage(m);
  }
  w.Build();
  auto first = w.Page("s");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Rows.size(), 50u);
  // Only the next call fails, and the stream survives it: the same search id goes on afterwards
  // instead of being refused.
  fake->FailNext("SearchEnvelopes", base::Error::New("imap: connection reset"));
  auto failed = w.Page("s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "remote_unavailable");
  auto second = w.Page("s");
  ASSERT_TRUE(second) << second.error().text();
  auto third = w.Page("s");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Done);
  // Nothing skipped, nothing twice.
  std::set<std::string> all;
  for (const RemotePage* p : {&*first, &*second, &*third}) {
    for (const std::string& id : IDs(*p)) all.insert(id);
  }
  EXPECT_EQ(second->Rows.size(), 50u);
  EXPECT_EQ(third->Rows.size(), 20u);
  EXPECT_EQ(all.size(), 120u);
}

TEST(RemoteSearch, RefusedPages) {
  RemoteWorld w;
  auto fake = w.Account("a", "imap", {});
  // Account b exists so that "f-b-inbox" is a real folder of another account, which must be
  // refused just like a folder that does not exist.
  w.Account("b", "imap", {});
  // Inserted directly, this account has no folders at all, which is what the all-inboxes case
  // needs to fail.
  w.h.t.Exec("INSERT INTO accounts (id, kind, email) VALUES ('bare', 'imap', 'bare@example.com')");
  w.Build();
  struct Case {
    RemotePageInput in;
    std::string want;
  } cases[] = {
      {{"", "a", "q"}, "remote search: search id and account id are required"},
      {{"s", "", "q"}, "remote search: search id and account id are required"},
      {{"s", "a", "q", "cc"}, R"(search: unknown field "cc")"},
      {{"s", "a", "q", "", "", "f-b-inbox"},
       "remote search: folder f-b-inbox is not a folder of the account"},
      {{"s", "a", "q", "", "", "f-none"},
       "remote search: folder f-none is not a folder of the account"},
      {{"s", "bare", "q", "", "", "", true},
       "remote search: account bare has no inbox folder to scope to"},
      {{"s", "ghost", "q"}, "sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    auto got = w.search->Page(c.in);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Every refusal above happens before the server is asked.
  EXPECT_EQ(fake->CallCount("SearchEnvelopes"), 0u);
  auto cutoff = w.search->Cutoff({"", "", false});
  ASSERT_FALSE(cutoff);
  EXPECT_EQ(cutoff.error().text(), "remote search: account id is required");

  // An account being removed: the gate is closed.
  EXPECT_TRUE(w.h.runner->stopAndWait("a"));
  auto gated = w.Page("s2");
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().text(), "remote_unavailable");
}

// The mode is decided before the input is checked: the same empty input fails in RefusedPages. The
// page is marked done, so a caller that pages until the end stops at once.
TEST(RemoteSearch, DemonstrationModeAnswersAnEmptyFinishedPage) {
  RemoteWorld w;
  auto fake = w.Account("a", "imap", {});
  w.Build(/*demo=*/true);
  auto page = w.search->Page({});  // not even the ids are checked
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, (RemotePage{{}, true, ""}));
  EXPECT_EQ(fake->CallCount("SearchEnvelopes"), 0u);
}

// Pins the keys shared with the page. The rows are compared as ordered_json, which keeps insertion
// order, so the dumped strings also fix the order of the keys.
TEST(RemoteSearch, JSONForms) {
  auto in = base::DecodeJSON<RemotePageInput>(
      R"({"search_id":"s","account_id":"a","query":"q","field":"from","person":"Ann",)"
      R"("folder_id":"f","all_inboxes":true,"unread_only":true})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->SearchID, "s");
  EXPECT_EQ(in->Person, "Ann");
  EXPECT_TRUE(in->AllInboxes && in->UnreadOnly);

  RemoteRow row;
  row.Item.ID = "r_1";
  row.Item.AccountID = "a";
  row.Item.ProviderID = "T";
  // Set on purpose, to show that a remote row leaves the cursor out even when the item has one.
  row.Item.Cursor = "never shown";
  row.LocalThreadID = "t-1";
  row.Envelope.From = {{"Ann", "ann@example.com"}};
  RemotePage page{{row}, true, "2020-01-01T00:00:00Z"};
  nlohmann::ordered_json j = page;
  const auto& r = j["rows"][0];
  EXPECT_FALSE(r.contains("cursor"));
  EXPECT_EQ(r["id"], "r_1");
  EXPECT_EQ(r["has_draft"], false);
  EXPECT_EQ(r["remote"], true);
  EXPECT_EQ(r["local_thread_id"], "t-1");
  EXPECT_EQ(r["envelope"].dump(),
            R"({"from":[{"name":"Ann","email":"ann@example.com"}],"to":[],"cc":[],)"
            R"("subject":"","date":"","snippet":"","unread":false,"has_attachments":false})");
  EXPECT_EQ(j["done"], true);
  EXPECT_EQ(j["capped_at"], "2020-01-01T00:00:00Z");
  // An empty page still writes every key, with "rows" as an empty list and not null, so a reader
  // needs no test for missing values.
  EXPECT_EQ(nlohmann::ordered_json(RemotePage{}).dump(),
            R"({"rows":[],"done":false,"capped_at":""})");
}

}  // namespace
}  // namespace varlo::service
