// The send, status and outbox methods through the real socket server, over
// a real database file, the real compose, agents and settings services and
// the real sync engine; only the mail providers are scripted fakes.
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentserver/agentcomposetest.h"
#include "internal/repo/outbox.h"

namespace varlo::agentserver {
namespace {

using agentapi::Json;
using repo::testing::Bg;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The compose service, refusing sends while `refuse` is set.
class RefusingComposer final : public Composer {
 public:
  // Shares ownership of the wrapped service, so the real one lives at least as long as this
  // wrapper.
  explicit RefusingComposer(std::shared_ptr<Composer> real) : real_(std::move(real)) {}
  // Atomic, because a test sets it on its own thread while the server's handlers call SendNow.
  std::atomic<bool> refuse = false;
  // Counts each SendNow call, refused ones included, so a test can tell "never asked" from "asked
  // and refused".
  std::atomic<int> send_nows = 0;

  // Drafting calls pass straight through, so drafts, replies and attachments behave as in the real
  // service; SendNow alone is altered.
  base::Result<model::Draft> StartDraft(const service::NewDraftInput& in) override {
    return real_->StartDraft(in);
  }
  base::Result<model::Draft> StartReply(const service::ReplyInput& in) override {
    return real_->StartReply(in);
  }
  base::Result<model::Draft> StartForward(const service::ForwardInput& in) override {
    return real_->StartForward(in);
  }
  base::Result<model::Draft> SaveDraft(const service::SaveDraftInput& in) override {
    return real_->SaveDraft(in);
  }
  base::Result<model::DraftAttachment> AddAttachment(
      const service::AddAttachmentInput& in) override {
    return real_->AddAttachment(in);
  }
  base::Status PushDraft(std::string_view id) override { return real_->PushDraft(id); }
  base::Status Discard(std::string_view id) override { return real_->Discard(id); }
  // The counter goes up before the refusal check. A refusal returns before the real service is
  // reached, so nothing is queued or dispatched for it.
  base::Status SendNow(std::string_view id) override {
    ++send_nows;
    if (refuse) return base::Error::New("a resized inline image could not be prepared");
    return real_->SendNow(id);
  }
  base::Result<std::vector<service::OutboxItem>> ListOutbox() override {
    return real_->ListOutbox();
  }

 private:
  std::shared_ptr<Composer> real_;
};

// Accounts a1 and a4 "act", a2 "read", a3 "none".
class SendWorld : public testing::AgentComposeWorld {
 public:
  SendWorld() : AgentComposeWorld({{"a1", "act"}, {"a2", "read"}, {"a3", "none"}, {"a4", "act"}}) {
    // The wrapper has to take the real service out of backend.Compose before that field is
    // overwritten. The concrete pointer is kept as well, because `refuse` and `send_nows` cannot
    // be reached through the Composer interface.
    composer = std::make_shared<RefusingComposer>(backend.Compose);
    backend.Compose = composer;
    // The limiter's clock moves an hour at every look, so its tokens never
    // run short: the daily cap alone limits these sends.
    backend.Limiter = std::make_shared<Limiter>(
        [this] { return h.clockNow() + std::chrono::hours(++limiter_looks); },
        [](const base::Context&, std::chrono::nanoseconds) { return base::Ok(); });
    // Pauses really pass (briefly), so the runner's dispatch gets to work.
    backend.Sleep = [](const base::Context& ctx, std::chrono::nanoseconds) {
      // The requested length is ignored and the backend's clock is not moved, so with this pause
      // awaitSend ends on a new status or on the request's end, not on its deadline.
      return sleepContext(ctx, std::chrono::milliseconds(5));
    };
  }

  Json Send(const std::string& id) { return Call("send", Json{{"id", id}}); }
  Json Status(const std::string& id) { return Call("status", Json{{"id", id}}); }

  // A draft of the account made in the composer, with `to` recipients.
  std::string UserDraft(const std::string& account, int to = 1, std::string subject = "Hello") {
    // Goes to the service itself and leaves no ledger row, so ownedDraft treats the result as the
    // user's own draft and agents may not send it.
    auto d = compose->StartDraft({account});
    // EXPECT instead of ASSERT, since ASSERT_* only compiles in functions returning void.
    EXPECT_TRUE(d) << d.error().text();
    service::SaveDraftInput in{.ID = d->ID, .Subject = std::move(subject), .HTML = "<p>Hi</p>"};
    // With `to` = 0 the loop adds nobody, which gives the draft without recipients that send()
    // must refuse; `to` = 2 gives r0 and r1.
    for (int i = 0; i < to; ++i) in.To.push_back({"", base::Sprintf("r%d@example.org", i)});
    EXPECT_TRUE(compose->SaveDraft(in));
    return d->ID;
  }
  // The same with a ledger row, as "draft.create" leaves it.
  std::string AgentDraft(const std::string& account, int to = 1, std::string subject = "Hello") {
    std::string id = UserDraft(account, to, std::move(subject));
    // This ledger row is what makes the draft an agent's: ownedDraft looks the ID up there, and
    // the row starts in state "draft".
    EXPECT_TRUE(ledger.Record(Bg(), id, account, "claude", base::FormatRFC3339(h.clockNow())));
    return id;
  }
  // A ledger row alone, queued at `queued_at` ("" leaves it a draft).
  void LedgerRow(const std::string& id, const std::string& account, const std::string& queued_at) {
    // No draft exists in the store behind this row. That is enough for checkDailyCap, which reads
    // the ledger alone.
    EXPECT_TRUE(ledger.Record(Bg(), id, account, "claude", base::FormatRFC3339(h.clockNow())));
    if (!queued_at.empty()) {
      // The time is handed over as text and not parsed here, so a test can also plant one that
      // cannot be read.
      EXPECT_TRUE(ledger.MarkQueued(Bg(), id, account, queued_at));
    }
  }

  // Counts send rows of all accounts, so a test using it has to know what else its world has
  // queued.
  int64_t SendRows() { return h.t.Int("SELECT COUNT(*) FROM outbox_actions WHERE kind = 'send'"); }
  // Waits (boundedly) until the account's fake server holds `n` sent
  // messages, and returns how many it holds.
  size_t AwaitSent(const std::string& account, size_t n) {
    // Uses the steady clock because the world's own clock stands still unless a test moves it, and
    // a bound taken from it would never be reached.
    auto until = std::chrono::steady_clock::now() + testing::kGuard;
    while (fakes[account]->Sent().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The number may be above `n`, and a further message may still arrive later. Tests that must
    // rule out a duplicate pause and count again.
    return fakes[account]->Sent().size();
  }
  // Queues a send row of the draft as the composer's Send does.
  std::string QueueSendRow(const std::string& account, const std::string& draft, bool failed,
                           std::string error = "") {
    // Writes to the outbox directly, without SendNow and without touching the ledger, so store
    // state and ledger state can be set independently.
    repo::OutboxAction row{.AccountID = account,
                           .Kind = "send",
                           .Payload = repo::sendActionPayload{draft}.Encode(),
                           .NextAttemptAt = "2026-12-16T10:00:06Z"};
    auto id = repo::Outbox(db()).Enqueue(Bg(), row);
    EXPECT_TRUE(id);
    if (failed) {
      // A failed row stays in the outbox with its error and a later attempt time; "status" answers
      // it as "retrying" and "outbox" marks it failed.
      EXPECT_TRUE(repo::Outbox(db()).Fail(Bg(), *id, error, "2026-12-16T10:05:00Z"));
    }
    return *id;
  }

  // The same object as backend.Compose, so changing `refuse` here affects the running server.
  std::shared_ptr<RefusingComposer> composer;
  // The limiter's first look sees the world's clock plus 1 hour, the second plus 2, and so on. The
  // number also shows whether a method asked the limiter at all.
  std::atomic<int64_t> limiter_looks = 0;
};

// Follows one send through the whole path: queued in the ledger, dispatched, waited for, then the
// activity's result changed from "queued" to the final "sent".
TEST(SendMethod, SendsOnceAnswersSentAndRecordsTheSend) {
  SendWorld w;
  w.Start();
  // The quotes in the subject check that the activity summary escapes them.
  std::string id = w.AgentDraft("a1", 3, "Q4 \"plan\"");

  Json r = w.Send(id);
  ASSERT_EQ(SendWorld::Outcome(r), "ok") << r.dump();
  // Compares the whole object, so an unexpected field such as "last_error" would fail here too.
  EXPECT_EQ(r["result"],
            (Json{{"draft_id", id}, {"account", "a1@example.com"}, {"status", "sent"}}));
  EXPECT_EQ(w.fakes["a1"]->Sent().size(), 1u);
  EXPECT_EQ(w.LedgerStatus(id), "sent");
  auto activity = w.Activities();
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].Kind, "send");
  EXPECT_EQ(activity[0].Summary, "Sent \"Q4 \\\"plan\\\"\" to 3 recipients");
  EXPECT_EQ(activity[0].DraftID, id);
  EXPECT_EQ(activity[0].Agent, "claude");
  EXPECT_EQ(activity[0].Result, "sent");

  // Running it again never sends twice: the answer comes from the ledger.
  for (int i = 0; i < 2; ++i) {
    // The status is already "sent", so sendAgain answers before it gets to SendNow. That is why
    // `send_nows` still stands at 1 below.
    Json again = w.Send(id);
    EXPECT_EQ(again["result"]["status"], "sent") << again.dump();
  }
  EXPECT_EQ(w.AwaitSent("a1", 1), 1u);
  EXPECT_EQ(w.Activities().size(), 1u);
  EXPECT_EQ(w.composer->send_nows, 1);
}

// Each draft is set up to fall at a different check of send(), and the end of the test makes sure
// that none of them left a trace.
TEST(SendMethod, RefusalsByLevelAndDraftState) {
  SendWorld w;
  w.Start();
  std::string on_read = w.AgentDraft("a2");
  std::string on_none = w.AgentDraft("a3");
  std::string users = w.UserDraft("a1");
  std::string empty = w.AgentDraft("a1", 0);
  std::string discarded = w.AgentDraft("a1");
  ASSERT_TRUE(w.compose->Discard(discarded));
  std::string moved = w.AgentDraft("a1");
  // The ledger row was recorded for a1 while the store now says a2. send() checks access on the
  // store's account, so moving a draft cannot carry the old account's rights along.
  ASSERT_TRUE(w.compose->SetDraftAccount({moved, "a2"}));

  struct Case {
    std::string name;
    Json params;
    std::string want;
  } cases[] = {
      {"read-only account", Json{{"id", on_read}},
       "access_denied: Agents have \"Read only\" access to a2@example.com, and this command needs "
       "\"Read and act\". Ask the user to change it in Varlo > Settings > AI."},
      {"account without access", Json{{"id", on_none}},
       "access_denied: Agents have \"None\" access to a3@example.com, and this command needs "
       "\"Read and act\". Ask the user to change it in Varlo > Settings > AI."},
      {"moved to a read-only account", Json{{"id", moved}},
       "access_denied: Agents have \"Read only\" access to a2@example.com, and this command needs "
       "\"Read and act\". Ask the user to change it in Varlo > Settings > AI."},
      {"the user's own draft", Json{{"id", users}},
       "access_denied: Draft " + users +
           " was not created with varlo. Agents may only send or discard drafts they created; ask "
           "the user to send it from Varlo."},
      {"no such draft", Json{{"id", "d_0000000000000000"}},
       "not_found: Varlo has no draft d_0000000000000000."},
      {"blank id", Json{{"id", "  "}}, "invalid_input: Give a draft ID from `varlo-cli draft`."},
      {"no recipients", Json{{"id", empty}},
       "invalid_input: Draft " + empty + " has no recipients."},
      {"discarded", Json{{"id", discarded}},
       "not_found: Draft " + discarded + " was discarded and cannot be sent."},
  };
  for (const Case& c : cases) {
    // Send() builds the parameters anew from the ID alone, so the case with an extra option has to
    // use Call directly, below.
    EXPECT_EQ(SendWorld::Outcome(w.Send(c.params["id"])), c.want) << c.name;
  }
  // This draft would also be denied for its account's level; the answer shows that the parameters
  // are decoded before the draft is looked up.
  EXPECT_THAT(SendWorld::Outcome(w.Call("send", Json{{"id", on_read}, {"to", "x"}})),
              StartsWith("invalid_input: The command's options could not be read: "));
  // No outbox row, no SendNow call, no activity and no queue time: a refused send must not use up
  // any of the daily cap.
  EXPECT_EQ(w.SendRows(), 0);
  EXPECT_EQ(w.composer->send_nows, 0);
  EXPECT_TRUE(w.Activities().empty());
  EXPECT_EQ(w.h.t.Int("SELECT COUNT(*) FROM agent_drafts WHERE queued_at IS NOT NULL"), 0);
}

// send() marks the ledger row queued before it calls SendNow, so a refusal has to undo that mark.
// Otherwise the draft would count towards the cap and the next send would take the sendAgain path.
TEST(SendMethod, ARefusedSendIsPutBackAndDoesNotCount) {
  SendWorld w;
  w.Start();
  std::string id = w.AgentDraft("a1");
  w.composer->refuse = true;
  // The agent gets a general message; the service's own error text does not appear in the answer.
  EXPECT_EQ(SendWorld::Outcome(w.Send(id)),
            "internal: Varlo could not complete the request. Details are in Varlo's log.");
  EXPECT_EQ(w.LedgerStatus(id), "draft");
  EXPECT_EQ(w.h.t.Int("SELECT COUNT(*) FROM agent_drafts WHERE queued_at IS NOT NULL"), 0);
  EXPECT_TRUE(w.Activities().empty());

  w.composer->refuse = false;
  // The row is back in "draft", so this call runs the full path again. One activity results,
  // because the refused call returned before recording any.
  Json r = w.Send(id);
  EXPECT_EQ(r["result"]["status"], "sent") << r.dump();
  EXPECT_EQ(w.Activities().size(), 1u);
}

TEST(SendMethod, AFailingSendAnswersRetryingWithItsErrorCut) {
  SendWorld w;
  w.Start();
  // 400 bytes is well over the 300 kept of an error, so the cut must show.
  w.fakes["a1"]->FailAlways("SendMessage", base::Error::New(std::string(400, 'x')));
  std::string id = w.AgentDraft("a1");

  Json r = w.Send(id);
  ASSERT_EQ(SendWorld::Outcome(r), "ok") << r.dump();
  EXPECT_EQ(r["result"]["status"], "retrying");
  std::string last = r["result"]["last_error"];
  // 300 bytes of the error plus the three dots.
  EXPECT_EQ(last.size(), 303u);
  EXPECT_THAT(last, ::testing::EndsWith("xxx..."));
  EXPECT_EQ(w.Activities().at(0).Result, "retrying");
  // The ledger knows nothing of the failure: "retrying" is read from the store's pending row,
  // while the ledger stays "queued" until the draft is sent or gone.
  EXPECT_EQ(w.LedgerStatus(id), "queued");

  // Sending it again asks for a dispatch and waits again; nothing new is
  // queued or recorded.
  Json again = w.Send(id);
  EXPECT_EQ(again["result"]["status"], "retrying") << again.dump();
  EXPECT_EQ(w.SendRows(), 1);
  EXPECT_EQ(w.Activities().size(), 1u);
}

// Neither sent nor failed within the minute: "queued"; "status" learns the
// outcome later, and the draft is sent once however often it is sent again.
TEST(SendMethod, AnUnfinishedSendAnswersQueuedAndStatusFollowsIt) {
  SendWorld w;
  // Each pause moves the backend's clock by its length: the minute passes
  // at once.
  w.backend.Sleep = [&w](const base::Context&, std::chrono::nanoseconds d) {
    // `now` counts nanoseconds. Each pause brings awaitSend's deadline nearer without real time
    // passing, and returning Ok keeps its loop going.
    w.h.now += d.count();
    return base::Ok();
  };
  w.Start();
  std::string id = w.AgentDraft("a1", 1);
  // While this lock is held the account's dispatch cannot finish, so the send stays pending for as
  // long as the test needs.
  std::optional<std::unique_lock<std::mutex>> held = w.HoldDispatch("a1");
  base::Time before = w.h.clockNow();

  Json r = w.Send(id);
  EXPECT_EQ(r["result"]["status"], "queued") << r.dump();
  // Shows that the answer came after the full wait and not from the first look.
  EXPECT_GE(w.h.clockNow() - before, kSendOutcomeWait);
  EXPECT_EQ(w.Activities().at(0).Result, "queued");
  // awaitSend takes a new deadline from the current clock, so this call waits a whole period again
  // before it answers.
  Json again = w.Send(id);
  EXPECT_EQ(again["result"]["status"], "queued") << again.dump();
  EXPECT_EQ(w.SendRows(), 1);
  EXPECT_EQ(w.Activities().size(), 1u);
  EXPECT_EQ(w.Status(id)["result"]["status"], "queued");

  // Destroys the lock and so releases the mutex, letting the pending send go out.
  held.reset();
  EXPECT_EQ(w.AwaitSent("a1", 1), 1u);
  // The dispatch task may still be writing its last rows.
  auto until = std::chrono::steady_clock::now() + testing::kGuard;
  // The message reaches the fake server before the ledger says "sent", so seeing it there is not
  // enough to read the final status.
  while (w.LedgerStatus(id) != "sent" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(w.Status(id)["result"],
            (Json{{"draft_id", id}, {"account", "a1@example.com"}, {"status", "sent"}}));
  EXPECT_EQ(w.Send(id)["result"]["status"], "sent");
  EXPECT_EQ(w.fakes["a1"]->Sent().size(), 1u);
}

// The wait for the outcome ends with the request, not a minute later.
TEST(SendMethod, TheWaitEndsWithTheRequest) {
  SendWorld w;
  // Real pauses; the backend's clock stands still, so only the request's
  // end can stop the wait.
  w.backend.Sleep = nullptr;
  // The request ends after 1.5 seconds. The ten-second bound below leaves room for a slow machine
  // and is still far shorter than the minute's wait.
  w.Start(std::chrono::milliseconds(1500));
  std::string id = w.AgentDraft("a1");
  auto held = w.HoldDispatch("a1");
  auto start = std::chrono::steady_clock::now();
  Json r = w.Send(id);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The request's end races with the answer: either none arrives, or awaitSend still gets its last
  // status out, which must then be "queued".
  if (!r.contains("unanswered")) {
    EXPECT_EQ(r["result"]["status"], "queued") << r.dump();
  }
  // The end of the request does not take the send back. Ledger calls run under ledgerContext(),
  // not under the request's context.
  EXPECT_EQ(w.LedgerStatus(id), "queued");
}

TEST(SendMethod, SendsOfOneDraftRacingEachOtherSendItOnce) {
  SendWorld w;
  w.Start();
  std::string id = w.AgentDraft("a1");
  // Declared after the world, so the futures are destroyed first; those from std::async wait for
  // their threads, which use `w` and `id` by reference.
  std::vector<std::future<Json>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return w.Send(id); }));
  }
  // The losers succeed too: they find the row no longer "draft", at the first look or again inside
  // the slot, and wait for the winner's outcome.
  for (auto& a : answers) {
    Json r = a.get();
    EXPECT_EQ(SendWorld::Outcome(r), "ok") << r.dump();
  }
  EXPECT_EQ(w.AwaitSent("a1", 1), 1u);
  EXPECT_EQ(w.Activities().size(), 1u);
  // AwaitSent returns at the first message, so this pause gives a second one time to show up
  // before the final count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(w.fakes["a1"]->Sent().size(), 1u);
}

// The cap is counted inside the account's limiter slot: of 200 sends at
// once exactly 150 pass, and the others are told when to try again.
TEST(SendMethod, TwoHundredConcurrentSendsPassTheCapExactly150Times) {
  SendWorld w;
  // No waiting for outcomes: the first look answers.
  w.backend.Sleep = [](const base::Context&, std::chrono::nanoseconds) -> base::Status {
    // A failed pause makes awaitSend return the status it has just read, so each call looks once
    // and the test stays short.
    return base::Error::New("no waiting");
  };
  w.Start();
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(w.AgentDraft("a1"));
  std::string other = w.AgentDraft("a4");

  std::vector<std::future<Json>> answers;
  for (const std::string& id : ids) {
    // The ID is copied into the task, and only the world is shared by reference.
    answers.push_back(std::async(std::launch::async, [&w, id] { return w.Send(id); }));
  }
  int passed = 0;
  int capped = 0;
  for (auto& a : answers) {
    Json r = a.get();
    if (!r.contains("error")) {
      // Whatever status the single look found counts as passed; what matters here is that the cap
      // let the send through.
      ++passed;
      continue;
    }
    EXPECT_EQ(SendWorld::Outcome(r),
              "rate_limited: Agents have sent the daily maximum of 150 messages from this account. "
              "Varlo caps agent sending to protect the account from its provider's abuse limits.");
    // The clock stands still, so the oldest queue time equals now and the full 24-hour window is
    // left: 24 * 3600 = 86400.
    EXPECT_EQ(r["error"]["retry_after_seconds"], 86400);
    ++capped;
  }
  EXPECT_EQ(passed, 150);
  EXPECT_EQ(capped, 50);
  // Capped sends return before MarkQueued, so the ledger holds a queue time for the passed ones
  // alone.
  EXPECT_EQ(w.h.t.Int("SELECT COUNT(*) FROM agent_drafts WHERE queued_at IS NOT NULL"), 150);
  EXPECT_EQ(w.AwaitSent("a1", 150), 150u);
  // Another account has a cap of its own.
  EXPECT_EQ(SendWorld::Outcome(w.Send(other)), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(w.fakes["a1"]->Sent().size(), 150u);
}

// The wait is oldest + 24 hours - now, rounded up and at least 1. Now 10:00:00.300 with the oldest
// at 10:00:10 the day before leaves 9.7 seconds, answered as 10; with the oldest at 10:00:00 it is
// -0.3, which rounds to 0 and is raised to 1. A time that cannot be parsed gives the fixed 3600.
TEST(SendMethod, TheRetryTimeIsUntilTheOldestSendLeavesTheWindow) {
  struct Case {
    std::string name;
    std::string now;
    std::string oldest;  // the earliest of 150 queue times
    int64_t want;        // 0: passes
  } cases[] = {
      {"149 in the window pass", "2026-12-16T10:00:00Z", "", 0},
      {"a started second counts whole", "2026-12-16T10:00:00.300Z", "2026-12-15T10:00:10Z", 10},
      {"whole seconds", "2026-12-16T10:00:00Z", "2026-12-15T10:00:10Z", 10},
      {"at the window's edge at least 1", "2026-12-16T10:00:00.300Z", "2026-12-15T10:00:00Z", 1},
      {"an unreadable time", "2026-12-16T10:00:00Z", "2026-12-15T23:xx:00Z", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so that neither ledger rows nor the clock carry over into the
    // next count.
    SendWorld w;
    w.Start();
    w.h.SetNow(c.now);
    for (int i = 0; i < 149; ++i) {
      // 149 rows are one short of the cap. The case's own oldest row, where given, makes it 150,
      // and the send under test is then refused.
      w.LedgerRow(base::Sprintf("d_old%03d", i), "a1", "2026-12-16T09:00:00Z");
    }
    if (!c.oldest.empty()) w.LedgerRow("d_oldest", "a1", c.oldest);
    // Outside the window and on another account: not counted.
    w.LedgerRow("d_yesterday", "a1", "2026-12-15T09:59:59Z");
    // Together with the row above, which lies one second before the window's start, this would
    // push the first case over the cap if it were counted.
    w.LedgerRow("d_elsewhere", "a4", "2026-12-16T09:00:00Z");
    std::string id = w.AgentDraft("a1");
    Json r = w.Send(id);
    if (c.want == 0) {
      EXPECT_EQ(SendWorld::Outcome(r), "ok") << r.dump();
      continue;
    }
    EXPECT_THAT(SendWorld::Outcome(r), StartsWith("rate_limited: "));
    EXPECT_EQ(r["error"]["retry_after_seconds"], c.want) << r.dump();
    // The first cap check refuses before a token is taken or the row is marked, so the draft can
    // be sent later as it is.
    EXPECT_EQ(w.LedgerStatus(id), "draft");
    EXPECT_EQ(w.composer->send_nows, 0);
  }
}

// Every pair of ledger state and store state, as "status" answers it.
TEST(StatusMethod, EveryLedgerAndStoreState) {
  struct Case {
    std::string ledger;  // "draft", "queued", "sent", "discarded"
    std::string store;   // "draft", "queued", "retrying", "gone"
    std::string want;
    std::string ledger_after;
  } cases[] = {
      {"draft", "draft", "draft", "draft"},
      {"draft", "queued", "queued", "draft"},
      {"draft", "retrying", "retrying", "draft"},
      {"draft", "gone", "discarded", "draft"},
      {"queued", "draft", "queued", "queued"},
      {"queued", "queued", "queued", "queued"},
      {"queued", "retrying", "retrying", "queued"},
      // Gone without a recorded send: deleted, never "sent".
      {"queued", "gone", "discarded", "discarded"},
      {"sent", "gone", "sent", "sent"},
      {"discarded", "gone", "discarded", "discarded"},
  };
  SendWorld w;
  w.Start();
  // One byte over the 300 kept, the smallest error that must be cut.
  std::string long_error = "smtp: 552 " + std::string(291, 'y');  // 301 bytes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ledger + "/" + c.store);
    // An account with read access is enough, as "status" asks for no more than that.
    std::string id = w.AgentDraft("a2");
    if (c.ledger != "draft") {
      // Rows that end as "sent" or "discarded" are queued first too, and moved on further down.
      EXPECT_TRUE(w.ledger.MarkQueued(Bg(), id, "a2", "2026-12-16T09:00:00Z"));
    }
    if (c.store == "queued" || c.store == "retrying") {
      w.QueueSendRow("a2", id, c.store == "retrying", long_error);
    }
    if (c.store == "gone") {
      // Deletes the draft in the store directly, so the ledger is not told and "status" has to
      // work out what the absence means.
      EXPECT_TRUE(repo::Drafts(w.db()).Delete(Bg(), id));
    }
    if (c.ledger == "sent") {
      EXPECT_TRUE(w.ledger.MarkSent(Bg(), id, "2026-12-16T09:01:00Z"));
    }
    if (c.ledger == "discarded") {
      // The row was queued above, so it goes back to "draft" before it is marked discarded.
      EXPECT_TRUE(w.ledger.Unqueue(Bg(), id));
      EXPECT_TRUE(w.ledger.MarkDiscarded(Bg(), id));
    }

    Json want{{"draft_id", id}, {"account", "a2@example.com"}, {"status", c.want}};
    if (c.want == "retrying") want["last_error"] = long_error.substr(0, 300) + "...";
    Json r = w.Status(id);
    EXPECT_EQ(r["result"], want) << r.dump();
    // Asking for the status can change the ledger: queued/gone is written back as "discarded",
    // while draft/gone gives the same answer but leaves the row a draft.
    EXPECT_EQ(w.LedgerStatus(id), c.ledger_after);
  }
}

TEST(StatusMethod, NeedsReadOnTheDraftsAccountAndTakesNoToken) {
  SendWorld w;
  w.Start();
  std::string on_none = w.AgentDraft("a3");
  std::string users = w.UserDraft("a1");
  std::string moved = w.AgentDraft("a3");
  // From an account without access to a readable one: as with send(), the store's current account
  // decides, this time in the draft's favour.
  ASSERT_TRUE(w.compose->SetDraftAccount({moved, "a2"}));
  // Read after the setup, so that equality at the end covers the status calls alone, refused and
  // answered ones alike.
  int64_t looks = w.limiter_looks;

  EXPECT_EQ(SendWorld::Outcome(w.Status(on_none)),
            "access_denied: Agents have \"None\" access to a3@example.com, and this command needs "
            "\"Read only\". Ask the user to change it in Varlo > Settings > AI.");
  EXPECT_THAT(SendWorld::Outcome(w.Status(users)), StartsWith("access_denied: Draft "));
  EXPECT_EQ(SendWorld::Outcome(w.Status("")),
            "invalid_input: Give a draft ID from `varlo-cli draft`.");
  Json r = w.Status(moved);
  EXPECT_EQ(r["result"],
            (Json{{"draft_id", moved}, {"account", "a2@example.com"}, {"status", "draft"}}));
  EXPECT_EQ(w.limiter_looks, looks);
}

TEST(OutboxMethod, ListsReadableSendsWhoeverQueuedThem) {
  SendWorld w;
  w.Start();
  // The held dispatches keep the queued rows in the outbox while it is listed; the locks last
  // until the test ends.
  auto held1 = w.HoldDispatch("a1");
  auto held2 = w.HoldDispatch("a2");
  auto held3 = w.HoldDispatch("a3");
  EXPECT_EQ(w.Call("outbox", std::nullopt)["result"], Json::array());

  // Made without a ledger row, which is what "by_agent": false rests on in the answer.
  std::string users = w.UserDraft("a1", 2, "From the composer");
  ASSERT_TRUE(w.compose->Send(users));  // in its undo window
  std::string agents = w.AgentDraft("a2", 1, "From an agent");
  // Queued as failed with 310 bytes of error, so the listing must cut the text to 300 plus dots.
  w.QueueSendRow("a2", agents, true, std::string(310, 'e'));
  std::string hidden = w.AgentDraft("a3");
  // An agent made this draft, yet it must stay out of the list: the account's level decides, not
  // who wrote it.
  w.QueueSendRow("a3", hidden, false);

  // "outbox" never looks at its parameters, so an unknown option is ignored here, where "send"
  // would refuse it.
  Json r = w.Call("outbox", Json{{"anything", 1}});
  ASSERT_EQ(SendWorld::Outcome(r), "ok") << r.dump();
  EXPECT_EQ(r["result"], (Json::array({
                             Json{{"draft_id", users},
                                  {"account", "a1@example.com"},
                                  {"subject", "From the composer"},
                                  {"recipients", "r0@example.org, r1@example.org"},
                                  {"failed", false},
                                  {"send_at", "2026-12-16T10:00:06Z"},
                                  {"by_agent", false}},
                             Json{{"draft_id", agents},
                                  {"account", "a2@example.com"},
                                  {"subject", "From an agent"},
                                  {"recipients", "r0@example.org"},
                                  {"failed", true},
                                  {"last_error", std::string(300, 'e') + "..."},
                                  {"by_agent", true}},
                         })));
  // With no readable account the list is empty, not refused.
  for (const char* a : {"a1", "a2"}) EXPECT_TRUE(w.agents->SetAgentAccessLevel(a, "none"));
  // The rows are still pending; the list is empty because access levels are read anew on each
  // call.
  EXPECT_EQ(w.Call("outbox", std::nullopt)["result"], Json::array());
}

}  // namespace
}  // namespace varlo::agentserver
