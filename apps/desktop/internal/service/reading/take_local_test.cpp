#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "internal/provider/provider.h"
#include "internal/service/actions/actions.h"
#include "internal/service/actions/actionstest.h"
#include "internal/service/reading/remote_search.h"

namespace varlo::service {
namespace {

using namespace testing;

// An IMAP account whose server holds thread "th1" (m1, m2) and "th2" (m3);
// nothing is stored locally until a case says so.
class TakeWorld : public ActionsWorld {
 public:
  TakeWorld() {
    fake = Account("a", "imap", {{"archive", "Archive"}, {"trash", "Trash"}});
    Account("b", "imap", {});
    Folder("b", "work", "Work", "custom");
    for (auto [id, thread] : {std::pair{"m1", "th1"}, {"m2", "th1"}, {"m3", "th2"}}) {
      provider::Message m = Msg(id);
      m.ThreadProviderID = thread;
      fake->PutMessage(m);
    }
  }
  ~TakeWorld() {
    if (h.runner) (void)h.runner->Close(30s);
  }

  RemoteSearch& Build(bool demo = false) {
    h.Build(demo);
    actions = std::make_unique<Actions>(h.t.db(), CtxFn(), h.runner.get(),
                                        [this] { return h.clockNow(); });
    search =
        std::make_unique<RemoteSearch>(h.t.db(), h.t.db(), CtxFn(), h.runner.get(), actions.get(),
                                       RemoteSearchClock{[this] { return h.clockNow(); }, {}});
    return *search;
  }

  base::Result<std::string> Take(const std::string& thread, const std::string& account = "a") {
    auto r = search->TakeLocal({account, thread});
    if (!r) return r.error();
    return r->ThreadID;
  }
  int64_t Stored() { return h.Int("SELECT COUNT(*) FROM messages"); }
  int Updates() { return h.shell->Count(R"(sync:updated {"account_id":"a"})"); }

  // Holds every listing at the server until `release` is set; `entered`
  // fires at the first.
  void HoldListing() {
    fake->OnCall("ListThread", [this](const providertest::Call&) -> base::Status {
      std::call_once(entered_once, [this] { entered.set_value(); });
      released.wait();
      return base::Ok();
    });
  }

  std::shared_ptr<providertest::FakeProvider> fake;
  std::unique_ptr<RemoteSearch> search;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag entered_once;
};

// Only the messages missing locally are fetched; the answer is the local
// thread, found by its provider id or, when the server threads differently,
// through the first stored message it lists.
TEST(TakeLocal, FetchesWhatIsMissingAndAnswersTheLocalThread) {
  struct Case {
    std::string name;
    std::function<void(TakeWorld&)> local;  // what is stored beforehand
    std::string want;                       // "" for the thread the fetch made
    Ids fetched;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"nothing stored",
       [](TakeWorld&) {},
       "",
       {"m2", "m1"},
       "provider=imap outcome=ok duration_ms=0 provider_calls=2 listed=2 "
       "fetched=2"},
      {"one of two stored",
       [](TakeWorld& w) {
         w.Thread("a", "th1", {{"m1", {kInbox}}});
       },
       "t-th1",
       {"m2"},
       "provider_calls=2 listed=2 fetched=1"},
      {"all stored: the listing only",
       [](TakeWorld& w) {
         w.Thread("a", "th1", {{"m1", {kInbox}}, {"m2", {kInbox}}});
       },
       "t-th1",
       {},
       "provider_calls=1 listed=2 fetched=0"},
      {"the server threads differently",
       [](TakeWorld& w) {
         w.Thread("a", "local-th", {{"m1", {kInbox}}, {"m2", {kInbox}}});
       },
       "t-local-th",
       {},
       "fetched=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeWorld w;
    c.local(w);
    w.Build();
    LogCapture log;
    auto id = w.Take("th1");
    std::string out = log.Take();
    ASSERT_TRUE(id) << id.error().text();
    if (c.want.empty()) {
      EXPECT_EQ(*id, w.h.Text("SELECT thread_id FROM messages WHERE provider_id = 'm1'"));
    } else {
      EXPECT_EQ(*id, c.want);
    }
    auto fetches = w.fake->CallsOf("FetchMessages");
    if (c.fetched.empty()) {
      EXPECT_TRUE(fetches.empty());
      EXPECT_EQ(w.Updates(), 0);
    } else {
      ASSERT_EQ(fetches.size(), 1u);
      EXPECT_EQ(fetches[0].Args, c.fetched);
      EXPECT_EQ(w.Updates(), 1);
    }
    EXPECT_EQ(w.h.Int("SELECT COUNT(*) FROM messages WHERE provider_id IN ('m1', 'm2')"), 2);
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
  }
}

TEST(TakeLocal, Failures) {
  struct Case {
    std::string name;
    std::function<void(TakeWorld&)> setup;
    std::string thread;
    std::string err;
    std::string log;  // "" for no log line
    bool demo = false;
  };
  const base::Error reset = base::Error::New("imap: connection reset");
  const std::vector<Case> cases = {
      {"empty ids", {}, "", "take local: account id and provider thread id are required", ""},
      {"deleted on the server",
       {},
       "th-gone",
       "remote_gone",
       "outcome=remote_gone duration_ms=0 provider_calls=1 listed=0 fetched=0 "
       "class=error"},
      {"listed empty",
       [](TakeWorld& w) { w.fake->Script<std::vector<std::string>>("ListThread", Ids{}); }, "th1",
       "remote_gone", "outcome=remote_gone"},
      {"listing fails", [&](TakeWorld& w) { w.fake->FailNext("ListThread", reset); }, "th1",
       "remote_unavailable", "outcome=remote_unavailable"},
      {"fetch fails", [&](TakeWorld& w) { w.fake->FailNext("FetchMessages", reset); }, "th1",
       "remote_unavailable", "provider_calls=2 listed=2 fetched=0"},
      {"demonstration mode",
       {},
       "th1",
       "remote_unavailable",
       "provider=unknown outcome=remote_unavailable",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeWorld w;
    w.Build(c.demo);
    if (c.setup) c.setup(w);
    LogCapture log;
    auto id = w.Take(c.thread);
    std::string out = log.Take();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), c.err);
    if (c.log.empty()) {
      EXPECT_EQ(out.find("remote take-local"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
    if (c.name == "deleted on the server") {
      EXPECT_TRUE(base::Is(id.error(), provider::ErrThreadNotFound));
    }
  }
}

// Two requests for one thread share one listing and one fetch.
TEST(TakeLocal, ConcurrentRequestsForOneThreadShareOneRun) {
  TakeWorld w;
  w.Build();
  w.HoldListing();
  auto first = std::async(std::launch::async, [&] { return w.Take("th1"); });
  w.entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return w.Take("th1"); });
  std::this_thread::sleep_for(50ms);
  w.release.set_value();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(w.fake->CallCount("ListThread"), 1u);
  EXPECT_EQ(w.fake->CallCount("FetchMessages"), 1u);

  // Once finished, a new request runs afresh and finds everything stored.
  w.fake->OnCall("ListThread", nullptr);
  auto again = w.Take("th1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(w.fake->CallCount("ListThread"), 2u);
  EXPECT_EQ(w.fake->CallCount("FetchMessages"), 1u);
}

RemoteActionInput Act(std::string action, std::string thread = "th1") {
  RemoteActionInput in;
  in.AccountID = "a";
  in.ProviderThreadID = std::move(thread);
  in.Action = std::move(action);
  in.ViewedFolderID = kInbox;
  return in;
}

// A request that cannot run is refused before a token is issued and before
// any server call.
TEST(TakeLocalAndAct, InvalidRequestsAreRefusedUpFront) {
  struct Case {
    std::string name;
    RemoteActionInput in;
    std::string err;
  };
  RemoteActionInput move_elsewhere = Act("move");
  move_elsewhere.FolderID = "f-b-work";
  RemoteActionInput move_nowhere = Act("move");
  move_nowhere.FolderID = "f-none";
  RemoteActionInput bad_wake = Act("snooze");
  bad_wake.WakeAt = "tomorrow";
  RemoteActionInput no_thread = Act("archive", "");
  const std::vector<Case> cases = {
      {"unknown action", Act("delete"), "remote action: unknown action \"delete\""},
      {"move to another account's folder", move_elsewhere,
       "remote action: move destination is not a folder of the account"},
      {"move to no folder", move_nowhere,
       "remote action: move destination is not a folder of the account"},
      {"wake time not RFC 3339", bad_wake, "remote action: wake time is not RFC3339: "},
      {"no thread", no_thread, "remote action: account id and provider thread id are required"},
  };
  TakeWorld w;
  RemoteSearch& rs = w.Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = rs.TakeLocalAndAct(c.in);
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().text().starts_with(c.err)) << token.error().text();
  }
  EXPECT_TRUE(w.fake->Calls().empty());
}

// The action runs on the thread once it is local; the snooze's wake time is
// stored in UTC like that of a snooze on a local thread.
TEST(TakeLocalAndAct, RunsTheActionOnceTheThreadIsLocal) {
  TakeWorld w;
  RemoteSearch& rs = w.Build();
  RemoteActionInput snooze = Act("snooze");
  snooze.WakeAt = "2026-12-17T09:00:00+02:00";
  auto token = rs.TakeLocalAndAct(snooze);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_TRUE(token->starts_with("ra_"));
  auto result = rs.AwaitAction(*token);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->Undone);
  EXPECT_EQ(result->ThreadID, w.h.Text("SELECT thread_id FROM messages WHERE provider_id = 'm1'"));
  EXPECT_EQ(w.h.Text("SELECT wake_at FROM snoozes"), "2026-12-17T07:00:00Z");
  EXPECT_EQ(w.Rows().size(), 1u);

  // Undo in the window goes through the snooze's own token.
  auto undone = w.actions->Undo(*token);
  ASSERT_TRUE(undone);
  EXPECT_TRUE(*undone);
  EXPECT_TRUE(w.Rows().empty());

  auto gone = rs.TakeLocalAndAct(Act("archive", "th-gone"));
  ASSERT_TRUE(gone);
  auto failed = rs.AwaitAction(*gone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "remote_gone");

  auto unknown = rs.AwaitAction("ra_0000000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "remote action: unknown token");
}

// An undo while the thread is being taken local: the thread still becomes
// local, nothing else happens, and the waiter hears "undone".
TEST(TakeLocalAndAct, UndoneBeforeTheThreadIsLocal) {
  TakeWorld w;
  RemoteSearch& rs = w.Build();
  w.HoldListing();
  auto token = rs.TakeLocalAndAct(Act("archive"));
  ASSERT_TRUE(token);
  w.entered.get_future().wait();
  auto undone = w.actions->Undo(*token);
  ASSERT_TRUE(undone);
  EXPECT_TRUE(*undone);
  w.release.set_value();
  auto result = rs.AwaitAction(*token);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->Undone);
  EXPECT_FALSE(result->ThreadID.empty());
  EXPECT_EQ(w.Stored(), 2);
  EXPECT_TRUE(w.Rows().empty());
}

// A waiter is released when the shell closes, with the shell's error.
TEST(TakeLocalAndAct, AwaitEndsWithTheShell) {
  TakeWorld w;
  w.Build();
  auto [shell, close] = base::Context::WithCancel(base::Context::Background());
  RemoteSearch rs(
      w.h.t.db(), w.h.t.db(), [shell = shell] { return shell; }, w.h.runner.get(), w.actions.get());
  w.HoldListing();
  auto token = rs.TakeLocalAndAct(Act("archive"));
  ASSERT_TRUE(token);
  auto waiting = std::async(std::launch::async, [&] { return rs.AwaitAction(*token); });
  close();
  auto result = waiting.get();
  w.release.set_value();
  // The task still points at this service: wait for it before asserting.
  (void)w.h.runner->Close(30s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace varlo::service
