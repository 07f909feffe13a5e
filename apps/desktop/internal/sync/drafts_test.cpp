/*
 * Exercises the draft side of the outbox against a fake provider. A test stores a draft, queues a
 * row, lets one dispatch carry it out, then compares the store, the provider's recorded calls and
 * the captured log. A hook set with OnCall runs inside the provider call, so it can edit or delete
 * the draft after the upload has read it and before the outcome is recorded. The later tests cover
 * the sweep that queues dirty drafts, local message deletion and the mirror's rendering.
 */
#include "internal/sync/drafts.h"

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
using testing::LogCapture;
using testing::Msg;
using testing::OutboxHarness;

// Reads the stored draft afresh, since the copy from MakeDraft does not follow what a dispatch
// records. The result is dereferenced unchecked, so the draft must still exist.
model::Draft Reload(OutboxHarness& h, const std::string& id) {
  return *repo::Drafts(h.db()).Get(Bg(), id);
}

TEST(SaveDraft, UploadsTheDraftAndRekeysItsMirror) {
  OutboxHarness h;
  auto d = h.MakeDraft("d1");
  // Gives the upload a local message to move to the server's message id, which the rekeyed outcome
  // below reports.
  ASSERT_TRUE(h.e->WriteDraftMirror(Bg(), "d1"));
  h.Enqueue("save_draft", h.DraftPayload("d1"));
  LogCapture log;
  ASSERT_TRUE(h.Dispatch());
  std::string out = log.Take();

  auto calls = h.p->CallsOf("SaveDraft");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Message->Subject, "Plans");
  EXPECT_EQ(calls[0].Message->From.Name, "Me Myself");
  auto after = Reload(h, "d1");
  // The stamp is the uploaded version's UpdatedAt, not the time of the upload, so a later edit can
  // show up as dirty.
  EXPECT_EQ(after.PushedAt, d.UpdatedAt);
  EXPECT_FALSE(after.Dirty());
  ASSERT_EQ(h.p->Drafts().count(after.ProviderDraftID), 1u);
  EXPECT_EQ(after.ProviderMessageID, h.p->Drafts()[after.ProviderDraftID]);
  EXPECT_EQ(
      h.Int("SELECT COUNT(*) FROM messages WHERE provider_id = '" + after.ProviderMessageID + "'"),
      1);
  EXPECT_EQ(Count(out, "draft upload succeeded: duration_ms="), 1) << out;
  EXPECT_EQ(Count(out, "retry_count=0"), 1) << out;
  EXPECT_EQ(Count(out, "draft mirror rekey: outcome=rekeyed"), 1) << out;
  EXPECT_TRUE(h.Rows().empty());

  // Nothing changed since: the next row uploads nothing.
  h.Enqueue("save_draft", h.DraftPayload("d1"));
  ASSERT_TRUE(h.Dispatch());
  EXPECT_EQ(h.p->CallCount("SaveDraft"), 1u);
  EXPECT_TRUE(h.Rows().empty());
}

TEST(SaveDraft, AnEditDuringTheUploadIsUploadedNext) {
  OutboxHarness h;
  auto d = h.MakeDraft("d1");
  h.Enqueue("save_draft", h.DraftPayload("d1"));
  // Saved within the same second as the upload that read the draft.
  h.p->OnCall("SaveDraft", [&](const providertest::Call&) -> base::Status {
    d.Subject = "Plans, take two";
    return repo::Drafts(h.db()).Update(Bg(), d);
  });
  ASSERT_TRUE(h.Dispatch());
  // Left in place, the hook would repeat the edit during the second upload.
  h.p->OnCall("SaveDraft", nullptr);
  // What was recorded is the version read before the hook ran, so the edit made inside the call
  // still counts as not uploaded.
  EXPECT_TRUE(Reload(h, "d1").Dirty());

  auto accounts = h.e->EnqueueDirtyDraftPushes(Bg());
  ASSERT_TRUE(accounts);
  EXPECT_EQ(*accounts, std::vector<std::string>{kAccount});
  ASSERT_TRUE(h.Dispatch(base::FormatRFC3339(base::Now())));  // the sweep queues due now
  auto calls = h.p->CallsOf("SaveDraft");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Message->Subject, "Plans, take two");
  EXPECT_EQ(calls[1].Message->ProviderDraftID, Reload(h, "d1").ProviderDraftID);
  EXPECT_FALSE(Reload(h, "d1").Dirty());
}

// The draft is discarded while its upload is on the wire: the copy that
// upload makes goes too, instead of staying in the server's Drafts with
// nothing here that knows of it.
TEST(SaveDraft, ADraftDiscardedDuringItsUploadLeavesNoCopy) {
  OutboxHarness h;
  h.MakeDraft("d1");
  h.Enqueue("save_draft", h.DraftPayload("d1"));
  h.p->OnCall("SaveDraft", [&](const providertest::Call&) -> base::Status {
    // Dispatch has already read the draft here, so the upload goes through and makes a copy with
    // no local draft to record it on.
    return repo::Drafts(h.db()).Delete(Bg(), "d1");
  });
  LogCapture log;
  ASSERT_TRUE(h.Dispatch());
  h.p->OnCall("SaveDraft", nullptr);
  std::string out = log.Take();
  EXPECT_EQ(h.p->CallCount("SaveDraft"), 1u);
  EXPECT_TRUE(h.p->Drafts().empty()) << out;
  EXPECT_EQ(Count(out, "draft mirror rekey: outcome=missing_draft"), 1) << out;
  EXPECT_TRUE(h.Rows().empty());
}

// A rejection blocks only the version that was rejected. Unchanged, UnpushableAt equals UpdatedAt
// and the sweep returns 0 accounts; edited during the call, the mark stays empty and the sweep
// returns 1.
TEST(SaveDraft, RejectedContentBlocksTheDraftUnlessEditedMeanwhile) {
  for (bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited" : "unchanged");
    OutboxHarness h;
    auto d = h.MakeDraft("d1");
    h.Enqueue("save_draft", h.DraftPayload("d1"));
    h.p->OnCall("SaveDraft", [&](const providertest::Call&) -> base::Status {
      if (edited) {
        d.Subject = "fixed";
        EXPECT_TRUE(repo::Drafts(h.db()).Update(Bg(), d));
      }
      return base::Errorf("gmail: %w: bad To", provider::ErrMessageRejected);
    });
    LogCapture log;
    ASSERT_TRUE(h.Dispatch());
    std::string out = log.Take();
    // A rejection is final for this row: it is deleted, not kept with a retry time as other
    // failures are.
    EXPECT_TRUE(h.Rows().empty());
    EXPECT_EQ(Count(out, "draft upload failed: "), 1) << out;
    EXPECT_EQ(Count(out, "drop invalid Draft push failed: "), 1) << out;
    auto after = Reload(h, "d1");
    EXPECT_EQ(after.UnpushableAt, edited ? "" : d.UpdatedAt);
    auto accounts = h.e->EnqueueDirtyDraftPushes(Bg());
    ASSERT_TRUE(accounts);
    EXPECT_EQ(accounts->size(), edited ? 1u : 0u);
  }
}

TEST(SaveDraft, AQueuedSendCarriesTheContent) {
  OutboxHarness h;
  h.MakeDraft("d1");
  h.Enqueue("save_draft", h.DraftPayload("d1"));
  // Due at 10:00:10, the send is still queued after the dispatch, which drops the save_draft row
  // without a provider call.
  repo::OutboxAction send{"", kAccount, "send", h.DraftPayload("d1"), 0, "2024-05-02T10:00:10Z",
                          ""};
  ASSERT_TRUE(repo::Outbox(h.db()).Enqueue(Bg(), send));
  ASSERT_TRUE(h.Dispatch());
  EXPECT_EQ(h.p->CallCount("SaveDraft"), 0u);
  ASSERT_EQ(h.Rows().size(), 1u);
  EXPECT_EQ(h.Rows()[0].Kind, "send");
  // Nor is it mirrored again while the send waits.
  LogCapture log;
  EXPECT_FALSE(h.e->WriteDraftMirror(Bg(), "d1"));
  EXPECT_EQ(Count(log.Take(), "draft mirror write: outcome=send_pending duration_ms="), 1);
}

TEST(DiscardDraft, GoneOnTheServerCountsAsDeleted) {
  OutboxHarness h;
  std::vector<std::string> synced;
  h.e->SetDraftSynced([&](const std::string& a) { synced.push_back(a); });
  h.p->PutDraft("sd1", "x");
  h.Enqueue("discard_draft", repo::discardDraftActionPayload{"sd1"}.Encode());
  h.Enqueue("discard_draft", repo::discardDraftActionPayload{"sd-unknown"}.Encode());
  h.Enqueue("discard_draft", repo::discardDraftActionPayload{""}.Encode());
  ASSERT_TRUE(h.Dispatch());
  EXPECT_TRUE(h.Rows().empty());
  // Three rows but two calls: the empty id is dropped before the provider is asked. sd-unknown
  // does reach it, and its row ends like a success, callback included.
  EXPECT_EQ(h.p->CallCount("DeleteDraft"), 2u);
  EXPECT_TRUE(h.p->Drafts().empty());
  EXPECT_EQ(synced, (std::vector<std::string>{kAccount, kAccount}));
}

// Of the four drafts only d3 is queued: d1 is blocked at its current UpdatedAt, d2 already has an
// upload row, and d4 is clean because its two stamps are equal.
TEST(EnqueueDirtyDraftPushes, SkipsBlockedAndQueuedDrafts) {
  OutboxHarness h;
  auto blocked = h.MakeDraft("d1");
  ASSERT_TRUE(repo::Drafts(h.db()).MarkUnpushable(Bg(), "d1", blocked.UpdatedAt));
  h.MakeDraft("d2");
  h.Enqueue("save_draft", h.DraftPayload("d2"));
  h.MakeDraft("d3");
  h.MakeDraft("d4");
  ASSERT_TRUE(h.db().Exec(Bg(), "UPDATE drafts SET pushed_at = updated_at WHERE id = 'd4'"));

  auto accounts = h.e->EnqueueDirtyDraftPushes(Bg());
  ASSERT_TRUE(accounts);
  EXPECT_EQ(*accounts, std::vector<std::string>{kAccount});
  auto rows = h.Rows();
  // Row 0 is the one queued for d2 above, so row 1 is the sweep's.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Payload, h.DraftPayload("d3"));
  EXPECT_EQ(rows[1].Kind, "save_draft");
  // Nothing left to queue.
  EXPECT_TRUE(h.e->EnqueueDirtyDraftPushes(Bg())->empty());
}

TEST(DeleteLocalMessages, DeletesTheKnownOnesAndRecomputesTheirThreads) {
  OutboxHarness h;
  auto a = Msg("a", {"INBOX"});
  auto b = Msg("b", {"INBOX"}, "2024-05-03T10:00:00Z");
  // Puts both messages in th-a, so deleting b leaves a thread to recount, from 2 to 1.
  b.ThreadProviderID = a.ThreadProviderID;
  h.p->PutMessage(a);
  h.p->PutMessage(b);
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"a", "b"}));
  ASSERT_EQ(h.Int("SELECT message_count FROM threads WHERE provider_id = 'th-a'"), 2);

  ASSERT_TRUE(h.e->DeleteLocalMessages(Bg(), kAccount, {"nope", "b"}));
  EXPECT_EQ(h.Messages(), 1);
  EXPECT_EQ(h.Int("SELECT message_count FROM threads WHERE provider_id = 'th-a'"), 1);
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM search_index"), 1);
  EXPECT_TRUE(h.e->DeleteDraftMirror(Bg(), kAccount, "varlo-local:draft:none"));
}

TEST(RenderDraftMirror, SanitisesTheHTMLAndCutsTheSnippet) {
  model::Draft d;
  d.HTML = "<p>Hello <b>there</b></p><script>steal()</script>";
  d.Text = "";
  auto body = renderDraftMirror(d);
  EXPECT_EQ(body.HTML.find("script"), std::string::npos) << body.HTML;
  EXPECT_EQ(body.Text, "");
  // With no text to cut from, the snippet comes from the HTML's words. The exact match also shows
  // that the script's content went with its tag.
  EXPECT_EQ(body.Snippet, "Hello there");
}

}  // namespace
}  // namespace varlo::sync
