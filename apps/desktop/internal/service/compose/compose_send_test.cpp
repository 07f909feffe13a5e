/*
 * Follows a draft through the outbox as it is queued, taken back, sent at once, retried, listed or
 * discarded. Most tests make a draft with Ready(), move the test clock with SetNow and then look
 * at the queued row, the folder of the mirrored message and the log. Dispatches run apart from the
 * calling test, so the outcome of a send is awaited with WaitUntil, and HoldDispatch keeps them
 * away while a row is inspected. The last test uses a staged provider to stop a send after
 * submission but before its Sent copy is filed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/model/provider_id.h"
#include "internal/provider/providertest/capability_fakes.h"
#include "internal/service/compose/composetest.h"

namespace varlo::service::testing {
namespace {

// Gives each test one account with a drafts folder. The expected due times rest on a clock that
// starts at 2026-12-16T10:00:00Z and an undo window of six seconds.
class ComposeSendTest : public ::testing::Test, public ComposeWorld {
 protected:
  void SetUp() override {
    fake = Account("a1", "imap", {{"drafts", "Drafts"}});
    // A sync the dispatch starts keeps the folders the server lists.
    fake->AddFolder({"Drafts", "Drafts", "", "drafts"});
    BuildCompose();
  }

  // A saved, mirrored draft addressed to Bob.
  model::Draft Ready(const std::string& html = "<p onclick=\"x()\">Hi</p>") {
    // Checks in here are EXPECT and not ASSERT, because a fatal assertion needs a function that
    // returns void. The default HTML carries an onclick attribute, which lets tests see that a
    // send sanitizes the body.
    auto d = compose->StartDraft({"a1"});
    EXPECT_TRUE(d) << d.error().text();
    SaveDraftInput in;
    in.ID = d->ID;
    in.To = {{"Bob", "bob@example.com"}, {"", "carol@example.com"}};
    in.Cc = {{"", "cc@example.com"}};
    in.Subject = "Plans";
    in.HTML = html;
    EXPECT_TRUE(compose->SaveDraft(in));
    // Writes the mirror directly instead of waiting for it, so the message is in the drafts folder
    // before the test goes on. The draft is read again afterwards to include what this changed.
    EXPECT_TRUE(h.runner->engine().WriteDraftMirror(Bg(), d->ID));
    return Draft(d->ID);
  }
  std::string MirrorPid(const model::Draft& d) { return model::LocalDraftMessageProviderID(d.ID); }
  std::vector<Row> SendRows() {
    std::vector<Row> out;
    for (const auto& r : Rows())
      if (r.kind == "send") out.push_back(r);
    return out;
  }
  // Lets the runner's dispatch run and waits until it has settled the row.
  void DispatchAt(const std::string& now) {
    // The clock has to move before the dispatch is asked for, or the row would not yet count as
    // due. The call does not wait for the result; callers do that with WaitUntil.
    h.SetNow(now);
    h.runner->DispatchNow("a1");
  }

  std::shared_ptr<providertest::FakeProvider> fake;
};

TEST_F(ComposeSendTest, UndoWithinTheWindowTakesTheSendBack) {
  auto d = Ready();
  LogCapture log;
  ASSERT_TRUE(compose->Send(d.ID));
  const std::string payload = repo::sendActionPayload{d.ID}.Encode();
  // Queued at 10:00:00, the row is due six seconds later. The mirrored message has left its folder
  // by then, so the draft is not listed while it waits.
  EXPECT_EQ(SendRows(), (std::vector<Row>{{"send", payload, "2026-12-16T10:00:06Z"}}));
  EXPECT_TRUE(FoldersOf("a1", MirrorPid(d)).empty());
  // The timer that dispatches one second after the window.
  EXPECT_EQ(h.timers.Pending().size(), 1u);

  // One second before the row is due, the last whole second at which an undo still works.
  h.SetNow("2026-12-16T10:00:05Z");
  auto undone = compose->UndoSend(d.ID);
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_TRUE(undone->Undone);
  // The returned draft is the one Send stored, so the onclick attribute is gone even though the
  // send was taken back. The message is back in the drafts folder as well.
  EXPECT_EQ(undone->Draft.HTML, "<p>Hi</p>");
  EXPECT_TRUE(undone->Draft.Dirty());
  EXPECT_TRUE(SendRows().empty());
  EXPECT_EQ(FoldersOf("a1", MirrorPid(d)), Ids{"f-a1-drafts"});
  std::string out = log.Take();
  EXPECT_NE(out.find("inline image send preparation succeeded: eligible=0 transformed=0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("send delayed for undo window"), std::string::npos);
  EXPECT_NE(out.find("undo send completed"), std::string::npos);
}

TEST_F(ComposeSendTest, UndoTooLateIsAnOrdinaryAnswer) {
  struct Case {
    const char* name;
    std::function<void(const model::Draft&)> after_send;
    std::string reason;
  };
  // Each case ends at a different point of UndoSend. A null `after_send` means Send is not called
  // at all. An undo at exactly the due time is already too late, and one failed attempt closes the
  // window although the clock has not moved. In the last case the draft itself is gone.
  const Case cases[] = {
      {"never sent", nullptr, "reason=no_action"},
      {"the window just ended",
       [&](const model::Draft&) { h.SetNow("2026-12-16T10:00:06Z"); }, "reason=dispatched"},
      {"failed once",
       [&](const model::Draft&) {
         h.t.Exec("UPDATE outbox_actions SET attempts = 1, last_error = 'x'");
       },
       "reason=dispatched"},
      {"already sent",
       [&](const model::Draft& d) {
         DispatchAt("2026-12-16T10:00:07Z");
         ASSERT_TRUE(WaitUntil([&] { return !DraftExists(d.ID); }));
       },
       "reason=sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases move the clock, so it is set back before each new draft.
    h.SetNow("2026-12-16T10:00:00Z");
    auto d = Ready();
    if (c.after_send) {
      ASSERT_TRUE(compose->Send(d.ID));
      c.after_send(d);
    }
    // Capture starts after the send, so the log holds the lines of the undo.
    LogCapture log;
    auto undone = compose->UndoSend(d.ID);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_FALSE(undone->Undone);
    EXPECT_EQ(undone->Draft, model::Draft{});
    std::string out = log.Take();
    EXPECT_NE(out.find("undo send too late: " + c.reason), std::string::npos) << out;
    // Cases that were too late leave their row behind, and the next case has to start with an
    // empty outbox.
    h.t.Exec("DELETE FROM outbox_actions");
  }
}

TEST_F(ComposeSendTest, ASecondSendKeepsTheOneRowAndItsDueTime) {
  auto d = Ready();
  // Saving the new draft already listed it and said so once.
  const std::string updated = R"(sync:updated {"account_id":"a1"})";
  // A count taken before the sends, so that only updates caused from here on are measured.
  const int before = h.shell->Count(updated);
  ASSERT_TRUE(compose->Send(d.ID));
  h.SetNow("2026-12-16T10:00:02Z");
  // Neither later call may add a row or move the due time: not the Send two seconds on, and not
  // SendNow, which would otherwise be due at once.
  ASSERT_TRUE(compose->Send(d.ID));
  ASSERT_TRUE(compose->SendNow(d.ID));
  auto rows = SendRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].due, "2026-12-16T10:00:06Z");
  // The dispatches the later calls asked for find nothing due.
  ASSERT_TRUE(WaitUntil([&] { return h.shell->Count(updated) == before + 2; }));
  EXPECT_EQ(fake->CallCount("SendMessage"), 0u);
  EXPECT_EQ(SendRows().size(), 1u);

  DispatchAt("2026-12-16T10:00:07Z");
  ASSERT_TRUE(WaitUntil([&] { return !DraftExists(d.ID); }));
  EXPECT_EQ(fake->CallCount("SendMessage"), 1u);
}

TEST_F(ComposeSendTest, SendNowIsDueAtOnceAndGoesOut) {
  auto d = Ready();
  ASSERT_TRUE(compose->SendNow(d.ID));
  // Waits for the draft and the row, because the row is completed just after the draft is removed.
  ASSERT_TRUE(WaitUntil([&] { return !DraftExists(d.ID) && SendRows().empty(); }));
  auto sent = fake->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The provider gets the sanitized body, and the local mirror of the draft is removed along with
  // it.
  EXPECT_EQ(sent[0].HTML, "<p>Hi</p>");
  EXPECT_TRUE(SendRows().empty());
  EXPECT_EQ(MessagesWithProviderID(MirrorPid(d)), 0);
}

TEST_F(ComposeSendTest, RetryMakesAFailedSendDueAndResendsWithoutARow) {
  auto d = Ready();
  // One failure is planned, so the first attempt records an error and the retry further down
  // succeeds.
  fake->FailNext("SendMessage", base::Error::New("smtp: 451 try later"));
  ASSERT_TRUE(compose->SendNow(d.ID));
  // The attempt count turning 1 shows that the failure has been written, not merely that the send
  // was started.
  ASSERT_TRUE(WaitUntil([&] {
    return h.t.Int("SELECT COUNT(*) FROM outbox_actions WHERE kind = 'send' AND attempts = 1") == 1;
  }));
  {
    // While this is held no dispatch runs for the account, so the row can be read after RetrySend
    // has asked for one. Leaving the block lets the resend go ahead.
    auto hold = HoldDispatch("a1");
    auto listed = compose->ListOutbox();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].Failed);
    EXPECT_EQ((*listed)[0].LastError, "smtp: 451 try later");
    EXPECT_EQ((*listed)[0].SendAt, "");

    h.SetNow("2026-12-16T10:00:03Z");
    ASSERT_TRUE(compose->RetrySend(d.ID));
    // The due time alone has moved; the attempt count and the old error stay until the next
    // attempt.
    EXPECT_EQ(h.t.Text("SELECT next_attempt_at FROM outbox_actions"), "2026-12-16T10:00:03Z");
    EXPECT_EQ(h.t.Int("SELECT attempts FROM outbox_actions"), 1);
    EXPECT_EQ(h.t.Text("SELECT last_error FROM outbox_actions"), "smtp: 451 try later");
  }
  // The draft goes with the send; its outbox row is completed just after.
  ASSERT_TRUE(WaitUntil([&] { return !DraftExists(d.ID) && SendRows().empty(); }));
  EXPECT_EQ(fake->Sent().size(), 1u);

  // A draft with no row: a new send with the undo window.
  auto other = Ready();
  ASSERT_TRUE(compose->RetrySend(other.ID));
  // The clock still stands at 10:00:03 from the retry above, so six seconds more give 10:00:09.
  EXPECT_EQ(SendRows(), (std::vector<Row>{{"send", repo::sendActionPayload{other.ID}.Encode(),
                                           "2026-12-16T10:00:09Z"}}));
}

TEST_F(ComposeSendTest, ListOutboxShowsTheWindowAndSkipsRowsWithoutADraft) {
  auto d = Ready();
  ASSERT_TRUE(compose->Send(d.ID));
  // Same account, kind and due time as the real row, so the missing draft is the one reason for it
  // to be left out.
  repo::OutboxAction orphan;
  orphan.AccountID = "a1";
  orphan.Kind = "send";
  orphan.Payload = repo::sendActionPayload{"d-gone"}.Encode();
  orphan.NextAttemptAt = "2026-12-16T10:00:06Z";
  ASSERT_TRUE(repo::Outbox(h.t.db()).Enqueue(Bg(), orphan));

  auto listed = compose->ListOutbox();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<OutboxItem>{{"a1", d.ID, "Plans",
                                               "Bob <bob@example.com>, carol@example.com", false, "",
                                               "2026-12-16T10:00:06Z"}}));
  // ordered_json keeps the keys in the order they were written, so the dump can be compared as
  // text and pins both the names and the order.
  nlohmann::ordered_json j = (*listed)[0];
  EXPECT_EQ(j.dump(),
            R"({"account_id":"a1","draft_id":")" + d.ID +
                R"(","subject":"Plans","recipients":"Bob <bob@example.com>, carol@example.com",)"
                R"("failed":false,"last_error":"","send_at":"2026-12-16T10:00:06Z"})");

  // With no rows at all the answer is an empty list and not an error.
  h.t.Exec("DELETE FROM outbox_actions");
  listed = compose->ListOutbox();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(ComposeSendTest, AnImageThatCannotBePreparedStopsTheSend) {
  // "!!!!" is not valid base64, so preparation finds one eligible image and stops at the decode
  // stage.
  auto d = Ready("<p>x</p><img src=\"data:image/png;base64,!!!!\" width=\"10\">");
  LogCapture log;
  auto sent = compose->Send(d.ID);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(),
            "a resized inline image could not be prepared; remove, reinsert, or reset the image "
            "before retrying");
  EXPECT_NE(log.Take().find("inline image send preparation failed: stage=decode eligible=1"),
            std::string::npos);
  // The failure comes before the first write: no row is queued, the stored draft equals the one
  // from before, and its message is still listed in the drafts folder.
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Draft(d.ID), d);
  EXPECT_EQ(FoldersOf("a1", MirrorPid(d)), Ids{"f-a1-drafts"});
}

TEST_F(ComposeSendTest, DiscardWhileTheSendWaitsIsNeverReportedAsSent) {
  auto d = Ready();
  repo::AgentDrafts ledger(h.t.db());
  ASSERT_TRUE(ledger.Record(Bg(), d.ID, "a1", "agent", "2026-12-16T09:00:00Z"));
  // The ledger entry is marked queued before the send, so the discard has a state to move away
  // from.
  ASSERT_TRUE(ledger.MarkQueued(Bg(), d.ID, "a1", "2026-12-16T10:00:00Z"));
  ASSERT_TRUE(compose->Send(d.ID));
  ASSERT_TRUE(compose->Discard(d.ID));
  // Discard removes the waiting row and closes the ledger entry in the same call.
  EXPECT_TRUE(SendRows().empty());
  EXPECT_EQ(ledger.Get(Bg(), d.ID)->Status, "discarded");

  // One second past the old due time, when the row would have gone out had it survived.
  DispatchAt("2026-12-16T10:00:07Z");
  ASSERT_TRUE(WaitUntil([&] { return h.shell->Count(R"(sync:updated {"account_id":"a1"})") > 0; }));
  EXPECT_EQ(fake->CallCount("SendMessage"), 0u);
  EXPECT_EQ(ledger.Get(Bg(), d.ID)->Status, "discarded");
}

// Once the server has taken a send, a discard cannot take it back: it
// changes nothing and says it is too late, and the send goes on to file its
// Sent copy and remove the draft, without submitting again.
TEST(ComposeStagedSend, ADiscardAfterTheServerTookTheSendIsTooLate) {
  ComposeWorld w;
  auto& h = w.h;
  w.Account("a1", "imap", {{"drafts", "Drafts"}});
  auto staged = std::make_shared<providertest::StagedFake>("a1@example.com");
  staged->AddFolder({"INBOX", "Inbox", "", "inbox"});
  staged->AddFolder({"Drafts", "Drafts", "", "drafts"});
  staged->AddFolder({"Sent", "Sent", "", "sent"});
  // Puts the staged provider in place of the plain fake that Account made. It takes the submission
  // and the Sent copy as separate steps, so a test can stop between them.
  h.fakes["a1"] = staged;
  auto& compose = w.BuildCompose();
  auto d = compose.StartDraft({"a1"});
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(compose.SaveDraft({.ID = d->ID, .To = {{"", "bob@example.com"}}, .Subject = "Go"}));
  ASSERT_TRUE(compose.Send(d->ID));

  // The program stops while filing the Sent copy: the row stays at its
  // submitted step.
  {
    // Keeps the runner's own dispatches away, so that the direct engine call below is the one that
    // takes the row.
    auto hold = w.HoldDispatch("a1");
    auto [ctx, cancel] = base::Context::WithCancel(Bg());
    // Cancelling from inside the copy step ends the context after the server has accepted the
    // message but before the copy is filed.
    staged->on_copy = cancel;
    (void)h.runner->engine().DispatchOutbox(ctx, "a1", *staged, "2026-12-16T10:00:07Z");
    // Removes the hook so that the next attempt can file its copy.
    staged->on_copy = nullptr;
  }
  // Both facts are needed for the rest of the test: the server took one message, and the row
  // remembers it at its submitted step.
  ASSERT_EQ(staged->submitted.size(), 1u);
  ASSERT_EQ(h.t.Text("SELECT step FROM outbox_actions WHERE kind = 'send'"), "submitted");

  LogCapture log;
  auto discarded = compose.Discard(d->ID);
  ASSERT_FALSE(discarded);
  EXPECT_TRUE(base::Is(discarded.error(), ErrDiscardTooLate));
  EXPECT_EQ(discarded.error().text(), "too late to discard, the message is sent");
  EXPECT_NE(log.Take().find("discard too late: reason=submitted"), std::string::npos);

  // The send finishes at once.
  ASSERT_TRUE(WaitUntil([&] { return !w.DraftExists(d->ID); }));
  // The draft is removed before the row is completed, so the empty outbox is waited for
  // separately.
  EXPECT_TRUE(WaitUntil([&] { return h.Int("SELECT COUNT(*) FROM outbox_actions") == 0; }));
  // Still one submission, but two copy attempts: the interrupted one and the one that finished.
  // The matching MessageID shows that the filed copy belongs to the message already submitted and
  // not to a newly built one.
  EXPECT_EQ(staged->submitted.size(), 1u);
  ASSERT_EQ(staged->copies.size(), 2u);
  EXPECT_EQ(staged->copies[1].MessageID, staged->submitted[0].MessageID);
}

}  // namespace
}  // namespace varlo::service::testing
