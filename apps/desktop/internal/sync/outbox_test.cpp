/*
 * Exercises the retry schedule and the dispatch loop against a fake provider and a real store. A
 * typical test queues rows, scripts the provider's answers, dispatches at a fixed time and reads
 * back the rows: a finished or dropped row is gone, a failed one stays with its error, attempt
 * count and next time. Calls pile up in the fake until ClearCalls, so tests that dispatch more
 * than once either clear them or count across passes. Scripted answers must be set before the
 * dispatch they are meant for.
 */
#include "internal/sync/outbox.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/provider/provider.h"
#include "internal/sync/outboxtest.h"

namespace varlo::sync {
namespace {

using testing::Bg;
using testing::Count;
using testing::kAccount;
using testing::kNow;
using testing::LogCapture;
using testing::OutboxHarness;

// The delay is 2^attempts minutes, cut at 60: five earlier failures give 32, six would give 64 and
// so give 60. The huge counts check that doubling stops at the cap, since going on would overflow
// the delay and loop for ages.
TEST(Backoff, DoublesFromOneMinuteAndStaysAtAnHour) {
  struct Case {
    int64_t attempts;
    const char* next;
  } cases[] = {
      {0, "2024-05-02T10:01:00Z"},         {1, "2024-05-02T10:02:00Z"},
      {2, "2024-05-02T10:04:00Z"},         {3, "2024-05-02T10:08:00Z"},
      {4, "2024-05-02T10:16:00Z"},         {5, "2024-05-02T10:32:00Z"},
      {6, "2024-05-02T11:00:00Z"},         {40, "2024-05-02T11:00:00Z"},
      {1LL << 40, "2024-05-02T11:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(backoffFrom(kNow, c.attempts), c.next) << c.attempts;
  // A zone offset comes back in UTC.
  EXPECT_EQ(backoffFrom("2024-05-02T12:00:00+02:00", 0), "2024-05-02T10:01:00Z");
  // Unreadable: a minute after the current time.
  auto got = base::ParseRFC3339(backoffFrom("yesterday", 0));
  ASSERT_TRUE(got);
  // The clock is read again after the call, so the difference can be at most 60 seconds; the lower
  // bound leaves room for a slow run.
  auto delta = *got - base::Now();
  EXPECT_GT(delta, std::chrono::seconds(55));
  EXPECT_LE(delta, std::chrono::seconds(60));
}

TEST(DispatchOutbox, AFailedRowBacksOffWhileTheOthersFinish) {
  OutboxHarness h;
  h.Enqueue("archive", h.Ids({"m1"}));
  std::string failing = h.Enqueue("trash", h.Ids({"m2"}));
  h.Enqueue("mark_read", h.Ids({"m3"}));
  // Fails the middle row, so that there is one row before the failure and one after it to finish.
  h.p->OnCall("ApplyAction", [](const providertest::Call& c) -> base::Status {
    if (c.Action->Kind == "trash") {
      return base::Errorf("graph: trash m2: %w", base::Error::New("connection reset by peer"));
    }
    return base::Ok();
  });
  LogCapture log;
  ASSERT_TRUE(h.Dispatch());
  std::string out = log.Take();

  auto rows = h.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, failing);
  // The delay is worked out from the count before this failure, 0, which gives one minute; the
  // stored count then becomes 1.
  EXPECT_EQ(rows[0].Attempts, 1);
  EXPECT_EQ(rows[0].LastError, "graph: trash m2: connection reset by peer");
  EXPECT_EQ(rows[0].NextAttemptAt, "2024-05-02T10:01:00Z");
  // Three calls show that the failure did not end the round.
  EXPECT_EQ(h.p->CallCount("ApplyAction"), 3u);
  EXPECT_EQ(Count(out, "dispatch outbox trash failed: "), 1) << out;
  EXPECT_EQ(out.find("connection reset"), std::string::npos) << "the log holds the class only";
  // The read-state change is remembered as settled before its row went.
  EXPECT_TRUE(h.e->readStateSettledSince(kAccount, "m3", base::Time{}));

  // Backing off: not due a minute early; the sixth failure waits an hour.
  h.p->ClearCalls();
  // One second before the retry time the row is not claimed, so the server is not called.
  ASSERT_TRUE(h.Dispatch("2024-05-02T10:00:59Z"));
  EXPECT_EQ(h.p->CallCount("ApplyAction"), 0u);
  // Saves running six failing rounds. The next failure waits 2^6 = 64 minutes, cut to 60, so 10:01
  // becomes 11:01.
  ASSERT_TRUE(h.db().Exec(Bg(), "UPDATE outbox_actions SET attempts = 6"));
  ASSERT_TRUE(h.Dispatch("2024-05-02T10:01:00Z"));
  EXPECT_EQ(h.Rows()[0].NextAttemptAt, "2024-05-02T11:01:00Z");
  EXPECT_EQ(h.Rows()[0].Attempts, 7);
}

TEST(DispatchOutbox, FolderKindsTheServerNeedNotSee) {
  OutboxHarness h;
  // The one id named is local, so nothing is left to send and the row finishes without a call.
  h.Enqueue("move", h.Ids({"varlo-local:draft:d1"}));
  h.Enqueue("archive", "not json");
  // An empty list is not the same as a list emptied by the filter: this row named no ids to begin
  // with, and the call is still made.
  h.Enqueue("mark_read", h.Ids({}));
  // The local id is taken out and m9 is sent on its own.
  h.Enqueue("move", h.Ids({"varlo-local:draft:d2", "m9"}));
  LogCapture log;
  ASSERT_TRUE(h.Dispatch());
  std::string out = log.Take();
  EXPECT_TRUE(h.Rows().empty());
  auto calls = h.p->CallsOf("ApplyAction");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Action->Kind, "mark_read");
  EXPECT_TRUE(calls[0].Action->MessageProviderIDs.empty());
  EXPECT_EQ(calls[1].Action->MessageProviderIDs, std::vector<std::string>{"m9"});
  EXPECT_EQ(out.find("dispatch outbox"), std::string::npos) << out;
}

TEST(DispatchOutbox, TakesFiftyRowsAtATimeOldestFirst) {
  OutboxHarness h;
  // Ten rows more than one batch of 50 holds. A dispatch claims a single batch, so m50 to m59 wait
  // for the second call.
  for (int i = 0; i < 60; ++i) h.Enqueue("archive", h.Ids({"m" + std::to_string(i)}));
  ASSERT_TRUE(h.Dispatch());
  auto calls = h.p->CallsOf("ApplyAction");
  ASSERT_EQ(calls.size(), 50u);
  EXPECT_EQ(calls.front().Action->MessageProviderIDs[0], "m0");
  EXPECT_EQ(calls.back().Action->MessageProviderIDs[0], "m49");
  EXPECT_EQ(h.Rows().size(), 10u);
  ASSERT_TRUE(h.Dispatch());
  EXPECT_TRUE(h.Rows().empty());
}

TEST(DispatchOutbox, EachKindsOutcomeByProviderAnswer) {
  const base::Error transient = base::Error::New("i/o timeout");
  // Wrapped with %w, so handlers must recognise the cause through base::Is and not by comparing
  // the error or its text.
  const base::Error throttled = base::Errorf("graph: send: %w", provider::ErrThrottled);
  const base::Error auth = base::Errorf("imap: login: %w", provider::ErrAuthenticationFailed);
  const base::Error rejected = base::Errorf("compose: %w: To header", provider::ErrMessageRejected);
  const base::Error no_draft = base::Errorf("jmap: %w", provider::ErrDraftNotFound);
  // Here kept means the row is still in the outbox after one dispatch. A rejected message drops a
  // save_draft or meeting_reply row but keeps a send row, and a draft already missing on the
  // server counts as discarded.
  struct Case {
    const char* kind;
    const char* op;
    std::optional<base::Error> err;
    bool kept;
  } cases[] = {
      {"archive", "ApplyAction", std::nullopt, false},
      {"archive", "ApplyAction", transient, true},
      {"archive", "ApplyAction", throttled, true},
      {"archive", "ApplyAction", auth, true},
      {"archive", "ApplyAction", rejected, true},
      {"send", "SendMessage", std::nullopt, false},
      {"send", "SendMessage", transient, true},
      {"send", "SendMessage", throttled, true},
      {"send", "SendMessage", auth, true},
      {"send", "SendMessage", rejected, true},
      {"save_draft", "SaveDraft", std::nullopt, false},
      {"save_draft", "SaveDraft", transient, true},
      {"save_draft", "SaveDraft", throttled, true},
      {"save_draft", "SaveDraft", auth, true},
      {"save_draft", "SaveDraft", rejected, false},
      {"discard_draft", "DeleteDraft", std::nullopt, false},
      {"discard_draft", "DeleteDraft", transient, true},
      {"discard_draft", "DeleteDraft", throttled, true},
      {"discard_draft", "DeleteDraft", auth, true},
      {"discard_draft", "DeleteDraft", no_draft, false},
      {"meeting_reply", "SendMessage", std::nullopt, false},
      {"meeting_reply", "SendMessage", transient, true},
      {"meeting_reply", "SendMessage", throttled, true},
      {"meeting_reply", "SendMessage", auth, true},
      {"meeting_reply", "SendMessage", rejected, false},
  };
  // A new harness for each case keeps rows, recorded calls and scripted failures from leaking into
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s %v", c.kind, c.err ? c.err->text() : "ok"));
    OutboxHarness h;
    std::string kind = c.kind;
    if (kind == "archive") {
      h.Enqueue(kind, h.Ids({"m1"}));
    } else if (kind == "send" || kind == "save_draft") {
      h.MakeDraft("d1");
      h.Enqueue(kind, h.DraftPayload("d1"));
    } else if (kind == "discard_draft") {
      // The draft has to exist on the fake server for the successful delete to have something to
      // remove.
      h.p->PutDraft("sd1", "x");
      h.Enqueue(kind, repo::discardDraftActionPayload{"sd1"}.Encode());
    } else {
      std::string mid = h.AddInvitation("inv");
      h.Enqueue(kind, repo::meetingReplyActionPayload{mid, "accept"}.Encode());
    }
    if (c.err) h.p->FailNext(c.op, *c.err);
    LogCapture log;
    ASSERT_TRUE(h.Dispatch());
    // One call exactly: a failure is not tried again within the same pass.
    EXPECT_EQ(h.p->CallCount(c.op), 1u);
    auto rows = h.Rows();
    ASSERT_EQ(rows.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(rows[0].Attempts, 1);
      EXPECT_EQ(rows[0].LastError, c.err->text());
      // Kept rows share the one-minute delay whatever the kind or error; throttling gets no longer
      // wait here.
      EXPECT_EQ(rows[0].NextAttemptAt, "2024-05-02T10:01:00Z");
    }
  }
}

// A message the server refuses for its size fails at once with its error
// shown in the outbox and is not tried again until the user retries it.
TEST(DispatchOutbox, AMessageTooLargeForTheServerWaitsForTheUser) {
  OutboxHarness h;
  h.MakeDraft("d1");
  std::string id = h.Enqueue("send", h.DraftPayload("d1"));
  // The error carries both causes. The size check in dispatchOutbox has to find ErrMessageTooLarge
  // even though the same error also counts as a rejection.
  const base::Error too_large =
      base::Errorf("graph: send: %w: %w: HTTP 413 ErrorMessageSizeExceeded: too big",
                   provider::ErrMessageTooLarge, provider::ErrMessageRejected);
  h.p->FailNext("SendMessage", too_large);
  ASSERT_TRUE(h.Dispatch());
  EXPECT_EQ(h.Text("SELECT last_error FROM outbox_actions"), too_large.text());
  // Attempts is still 0, which would normally mean one minute; the far date replaces the backoff
  // and keeps the row from coming due.
  EXPECT_EQ(h.Text("SELECT next_attempt_at FROM outbox_actions"), "9999-12-31T23:59:59Z");
  h.p->ClearCalls();
  ASSERT_TRUE(h.Dispatch("2026-05-02T10:00:00Z"));  // two years on: still waiting
  EXPECT_EQ(h.p->CallCount("SendMessage"), 0u);
  // Retried by the user: sent.
  ASSERT_TRUE(repo::Outbox(h.db()).ResetAttemptTime(Bg(), id, kNow));
  // FailNext covered one call, so this send succeeds once the reset has made the row due again.
  ASSERT_TRUE(h.Dispatch());
  EXPECT_EQ(h.p->CallCount("SendMessage"), 1u);
  EXPECT_TRUE(h.Rows().empty());
}

TEST(DispatchOutbox, ACrashMidPassLosesNoRow) {
  OutboxHarness h;
  h.Enqueue("archive", h.Ids({"m1"}));
  h.Enqueue("trash", h.Ids({"m2"}));
  h.Enqueue("mark_read", h.Ids({"m3"}));
  // The process dies during the second row's server call: from then on
  // every statement of the pass fails, recording the failure included.
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  // The trash call itself succeeds, but deleting its row then fails on the cancelled context. The
  // dispatch returns that error, and mark_read is never reached.
  h.p->OnCall("ApplyAction", [cancel = cancel](const providertest::Call& c) -> base::Status {
    if (c.Action->Kind == "trash") cancel();
    return base::Ok();
  });
  LogCapture log;
  // Called on the engine directly, because the pass has to run under the context that gets
  // cancelled.
  EXPECT_FALSE(h.e->DispatchOutbox(ctx, kAccount, *h.p, kNow));
  h.Reopen();
  // Removes the hook, so the next pass runs with the fake's normal answers.
  h.p->OnCall("ApplyAction", nullptr);
  auto left = h.Rows();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].Kind, "trash");
  // Still 0, because no failure was recorded: the row looks as if it had not been tried and is due
  // at once.
  EXPECT_EQ(left[0].Attempts, 0);

  ASSERT_TRUE(h.Dispatch());
  EXPECT_TRUE(h.Rows().empty());
  std::vector<std::string> kinds;
  // The recorded calls include those from before the reopen, hence the archive and the first trash
  // in the list.
  for (const auto& c : h.p->CallsOf("ApplyAction")) kinds.push_back(c.Action->Kind);
  // The interrupted row is carried out again; none is lost.
  EXPECT_EQ(kinds, (std::vector<std::string>{"archive", "trash", "trash", "mark_read"}));
}

}  // namespace
}  // namespace varlo::sync
