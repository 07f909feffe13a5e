/*
 * Exercises the fake from both of its sides: the setters that shape the mailbox, and the provider
 * operations that read or change it. Each test starts from a fresh mailbox of three inbox messages
 * and checks answers, recorded calls or the model read back. Tests of change tracking take a state
 * token first, alter the mailbox, then ask for the difference, so the order of their statements
 * matters. Scripted answers, injected failures, hooks and cancellation are tested last, since they
 * replace or interrupt the model that the earlier tests establish.
 */
#include "internal/provider/providertest/fake_provider.h"

#include <gtest/gtest.h>

namespace varlo::providertest {
namespace {

using provider::Changes;

// Gives every message a thread of its own, named after its id: "m1" lands in "t-m1", which the
// thread and state expectations rely on.
provider::Message Msg(std::string id, std::string date, std::vector<std::string> folders,
                      std::string subject = "hello") {
  provider::Message m;
  // Copied, not moved, because the thread id is still built from it.
  m.ProviderID = id;
  m.ThreadProviderID = "t-" + id;
  m.Date = std::move(date);
  m.FolderProviderIDs = std::move(folders);
  m.Subject = std::move(subject);
  // Starting unread lets marking a message as read show up as a real change.
  m.Unread = true;
  return m;
}

class FakeProviderTest : public ::testing::Test {
 protected:
  // The factory's default mask grants all four capabilities, whereas constructing FakeProvider
  // directly grants none.
  FakeProviderTest() : fake_(NewFakeProvider()) {
    // No archive folder is added here: EnsureArchive must have one to create, and a later test
    // counts exactly three folders.
    fake_->AddFolder({"INBOX", "Inbox", "", "inbox"});
    fake_->AddFolder({"Sent", "Sent", "", "sent"});
    fake_->AddFolder({"Drafts", "Drafts", "", "drafts"});
    // Dates rise with the ids, so newest first means m3, m2, m1, and a search for "budget" gives
    // m3, m1.
    fake_->PutMessage(Msg("m1", "2024-05-01T10:00:00Z", {"INBOX"}, "Budget"));
    fake_->PutMessage(Msg("m2", "2024-05-02T10:00:00Z", {"INBOX"}, "Lunch"));
    fake_->PutMessage(Msg("m3", "2024-05-03T10:00:00Z", {"INBOX"}, "Budget again"));
  }
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<FakeProvider> fake_;
};

TEST_F(FakeProviderTest, ChangesFollowTheStateToken) {
  // Taken after the fixture's messages were logged, so they are not reported and the first query
  // hands back the same token.
  std::string token = *fake_->CurrentState(ctx_);
  EXPECT_EQ(*fake_->ChangedSince(ctx_, token), (Changes{{}, {}, {}, token}));

  fake_->PutMessage(Msg("m4", "2024-05-04T10:00:00Z", {"INBOX"}));
  fake_->SetUnread("m1", false);
  fake_->RemoveMessage("m2");
  // Created and gone again within the span: the caller never hears of it.
  fake_->PutMessage(Msg("tmp", "2024-05-04T10:00:00Z", {"INBOX"}));
  fake_->RemoveMessage("tmp");
  auto changes = fake_->ChangedSince(ctx_, token);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->Created, std::vector<std::string>{"m4"});
  EXPECT_EQ(changes->Updated, std::vector<std::string>{"m1"});
  // Unlike "tmp", m2 existed when the token was taken, so the caller has to be told it is gone.
  EXPECT_EQ(changes->Destroyed, std::vector<std::string>{"m2"});
  EXPECT_NE(changes->NewState, token);
  // Resuming from NewState reports nothing twice.
  EXPECT_EQ(*fake_->ChangedSince(ctx_, changes->NewState),
            (Changes{{}, {}, {}, changes->NewState}));

  fake_->ExpireStateTokens();
  // A string that never was a token gets the same error as an expired one.
  for (const std::string& t : {token, changes->NewState, std::string("garbage")}) {
    auto expired = fake_->ChangedSince(ctx_, t);
    ASSERT_FALSE(expired);
    EXPECT_TRUE(base::Is(expired.error(), provider::ErrSyncTokenExpired));
  }
  // The mailbox is untouched since the expiry, yet this token works while the equally recent
  // NewState was refused, so expiring must also change the current token.
  EXPECT_TRUE(fake_->ChangedSince(ctx_, *fake_->CurrentState(ctx_)));
}

TEST_F(FakeProviderTest, CapabilitiesAreExactlyTheChosenOnes) {
  // Four bits give 16 masks, 0 to 15; mask 5, for example, is 1 + 4 and must expose only
  // StateFetcher and ArrivalDater.
  for (unsigned mask = 0; mask <= kAllCapabilities; ++mask) {
    std::shared_ptr<provider::Provider> p = NewFakeProvider("me@example.com", mask);
    EXPECT_EQ(provider::Capability<provider::StateFetcher>(*p) != nullptr,
              (mask & kStateFetcher) != 0);
    EXPECT_EQ(provider::Capability<provider::ArchiveEnsurer>(*p) != nullptr,
              (mask & kArchiveEnsurer) != 0);
    EXPECT_EQ(provider::Capability<provider::ArrivalDater>(*p) != nullptr,
              (mask & kArrivalDater) != 0);
    EXPECT_EQ(provider::Capability<provider::FolderDeltaCacheInvalidator>(*p) != nullptr,
              (mask & kFolderDeltaCacheInvalidator) != 0);
  }
  provider::Provider& p = *fake_;
  auto states = provider::Capability<provider::StateFetcher>(p)->FetchStates(ctx_, {"m1", "gone"});
  ASSERT_TRUE(states);
  // The unknown id is left out of the answer instead of failing the whole fetch.
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0], (provider::MessageState{"m1", "t-m1", {"INBOX"}, true, false}));
  auto* ensurer = provider::Capability<provider::ArchiveEnsurer>(p);
  // The answer tells whether a folder had to be created: true the first time, false once it
  // exists.
  EXPECT_TRUE(*ensurer->EnsureArchive(ctx_));
  EXPECT_FALSE(*ensurer->EnsureArchive(ctx_));
  // m2 was stored without an arrival time, so its Date is answered.
  EXPECT_EQ(base::FormatRFC3339(
                *provider::Capability<provider::ArrivalDater>(p)->ArrivalDate(ctx_, "m2")),
            "2024-05-02T10:00:00Z");
  EXPECT_TRUE(
      base::Is(provider::Capability<provider::ArrivalDater>(p)->ArrivalDate(ctx_, "x").error(),
               provider::ErrMessageNotFound));
  provider::Capability<provider::FolderDeltaCacheInvalidator>(p)->InvalidateFolderDeltaCache();
  EXPECT_EQ(fake_->CallCount("InvalidateFolderDeltaCache"), 1u);
}

TEST_F(FakeProviderTest, ActionsChangeTheMailbox) {
  fake_->AddFolder({"Archive", "Archive", "", "archive"});
  std::string token = *fake_->CurrentState(ctx_);
  // Adds "Archive" and takes away "INBOX", leaving m1 in one folder; the unknown id neither fails
  // the action nor appears among the updates.
  ASSERT_TRUE(fake_->ApplyAction(ctx_, {"archive", {"m1", "unknown"}, "Archive", {"INBOX"}}));
  ASSERT_TRUE(fake_->ApplyAction(ctx_, {"mark_read", {"m2"}, "", {}}));
  ASSERT_TRUE(fake_->ApplyAction(ctx_, {"delete", {"m3"}, "", {}}));
  EXPECT_EQ(fake_->GetMessage("m1")->FolderProviderIDs, std::vector<std::string>{"Archive"});
  EXPECT_FALSE(fake_->GetMessage("m2")->Unread);
  // Deleting removes the message from the model altogether, hence Destroyed below and not Updated.
  EXPECT_FALSE(fake_->GetMessage("m3"));
  auto changes = *fake_->ChangedSince(ctx_, token);
  EXPECT_EQ(changes.Updated, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(changes.Destroyed, std::vector<std::string>{"m3"});
  EXPECT_FALSE(fake_->ApplyAction(ctx_, {"explode", {"m1"}, "", {}}));

  auto calls = fake_->CallsOf("ApplyAction");
  // The rejected "explode" action counts too, because recording comes before the action is
  // examined.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Action->AddFolderProviderID, "Archive");
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"m1", "unknown"}));
}

TEST_F(FakeProviderTest, WindowsThreadsAndSearch) {
  // The limit keeps the newest two, cutting off m1.
  EXPECT_EQ(*fake_->ListWindow(ctx_, {"INBOX", 2, ""}), (std::vector<std::string>{"m3", "m2"}));
  // Here the date bound does the cutting: m3 arrived ten hours after it, while the limit of 500
  // has no effect.
  EXPECT_EQ(*fake_->ListWindow(ctx_, {"INBOX", 500, "2024-05-03T00:00:00Z"}),
            (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(*fake_->ListThread(ctx_, "t-m1"), std::vector<std::string>{"m1"});
  EXPECT_TRUE(base::Is(fake_->ListThread(ctx_, "t-none").error(), provider::ErrThreadNotFound));
  // Matching ignores case, and a limit of 0 does not cap the result.
  EXPECT_EQ(*fake_->SearchServer(ctx_, "budget", "subject", "INBOX", 0),
            (std::vector<std::string>{"m3", "m1"}));

  // A page size of 1 splits the two matches, forcing the second to be fetched through the cursor.
  provider::EnvelopeQuery q{"budget", "", {}, {}, 1};
  auto first = fake_->SearchEnvelopes(ctx_, q, nullptr);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Page.Envelopes.size(), 1u);
  EXPECT_EQ(first->Page.Envelopes[0].ProviderID, "m3");
  EXPECT_FALSE(first->Page.Done);
  auto second = fake_->SearchEnvelopes(ctx_, q, first->Next);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Page.Envelopes[0].ProviderID, "m1");
  // The last page is full yet already reports Done, so no extra empty fetch is needed.
  EXPECT_TRUE(second->Page.Done);
  // A cursor state of a type the fake did not create must be refused with an error.
  struct Foreign : provider::EnvelopeCursorState {};
  EXPECT_FALSE(fake_->SearchEnvelopes(ctx_, q, std::make_shared<Foreign>()));
}

TEST_F(FakeProviderTest, DraftsAndSending) {
  // A fixed clock makes the filed draft's date predictable.
  fake_->SetClock(base::FixedClock(*base::ParseRFC3339("2024-06-01T12:00:00Z")));
  provider::OutgoingMessage out;
  out.From = {"Me", "me@example.com"};
  out.Subject = "Draft 1";
  auto saved = fake_->SaveDraft(ctx_, out);
  ASSERT_TRUE(saved);
  EXPECT_EQ(fake_->GetMessage(saved->ProviderMessageID)->Date, "2024-06-01T12:00:00Z");
  EXPECT_EQ(fake_->GetMessage(saved->ProviderMessageID)->FolderProviderIDs,
            std::vector<std::string>{"Drafts"});
  EXPECT_EQ(*fake_->DraftIDForMessage(ctx_, saved->ProviderMessageID), saved->ProviderDraftID);

  // Carrying the draft id turns the next save into a replacement: the draft id stays, but the
  // message behind it is a new one and the old one disappears.
  out.ProviderDraftID = saved->ProviderDraftID;
  out.Subject = "Draft 2";
  auto replaced = *fake_->SaveDraft(ctx_, out);
  EXPECT_EQ(replaced.ProviderDraftID, saved->ProviderDraftID);
  EXPECT_FALSE(fake_->GetMessage(saved->ProviderMessageID));
  EXPECT_TRUE(base::Is(fake_->DraftIDForMessage(ctx_, saved->ProviderMessageID).error(),
                       provider::ErrDraftNotFound));

  // The message still carries its draft id, so sending also uses up the draft and its stored
  // message.
  ASSERT_TRUE(fake_->SendMessage(ctx_, out));
  EXPECT_TRUE(fake_->Drafts().empty());
  EXPECT_FALSE(fake_->GetMessage(replaced.ProviderMessageID));
  ASSERT_EQ(fake_->Sent().size(), 1u);
  EXPECT_EQ(fake_->Sent()[0].Subject, "Draft 2");
  auto in_sent = fake_->SearchServer(ctx_, "Draft 2", "subject", "Sent", 0);
  EXPECT_EQ(in_sent->size(), 1u);
  EXPECT_TRUE(base::Is(fake_->DeleteDraft(ctx_, replaced.ProviderDraftID).error(),
                       provider::ErrDraftNotFound));

  provider::Message with_part = Msg("m9", "2024-05-09T10:00:00Z", {"INBOX"});
  with_part.Attachments = {{"p1", "", "a.pdf", "application/pdf", 3}};
  fake_->PutMessage(with_part);
  fake_->PutAttachmentContent("m9", "p1", "pdf");
  auto part = fake_->DownloadAttachment(ctx_, "m9", "p1");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->Content, "pdf");
  EXPECT_EQ(part->Part.Filename, "a.pdf");
  EXPECT_TRUE(base::Is(fake_->DownloadAttachment(ctx_, "gone", "p1").error(),
                       provider::ErrMessageNotFound));
}

TEST_F(FakeProviderTest, ScriptsFailuresHooksAndCancellation) {
  // Scripted answers are taken in queue order, so "anything" need not be a real token. The
  // template type must match the operation's result exactly, even for an error, because the stored
  // value is retrieved by exact type.
  fake_->Script<Changes>("ChangedSince", Changes{{"x"}, {}, {}, "s99"});
  fake_->Script<Changes>("ChangedSince", provider::ErrThrottled);
  fake_->Script<void>("SendMessage", base::Errorf("smtp: %w", provider::ErrMessageRejected));
  EXPECT_EQ(fake_->ChangedSince(ctx_, "anything")->NewState, "s99");
  EXPECT_TRUE(base::Is(fake_->ChangedSince(ctx_, "anything").error(), provider::ErrThrottled));
  EXPECT_TRUE(base::Is(fake_->SendMessage(ctx_, {}).error(), provider::ErrMessageRejected));
  // Scripts used up: back to the model.
  EXPECT_TRUE(fake_->SendMessage(ctx_, {}));

  fake_->FailNext("ListFolders", provider::ErrAuthenticationFailed, 2);
  EXPECT_FALSE(fake_->ListFolders(ctx_));
  EXPECT_FALSE(fake_->ListFolders(ctx_));
  // Both injected failures are spent, so the third call reaches the model.
  EXPECT_EQ(fake_->ListFolders(ctx_)->size(), 3u);
  fake_->FailAlways("FetchMessages", provider::ErrThrottled);
  EXPECT_FALSE(fake_->FetchMessages(ctx_, {"m1"}));
  fake_->ClearFailures();
  EXPECT_EQ(fake_->FetchMessages(ctx_, {"m1", "gone", "m2"})->size(), 2u);

  // A hook sees the call and may change the mailbox while it runs.
  fake_->OnCall("FetchMessages", [&](const Call& call) {
    // The hook runs before the model is read, so the fetch below finds m1 already gone and answers
    // an empty list, not an error.
    fake_->RemoveMessage(call.Args[0]);
    return base::Ok();
  });
  EXPECT_TRUE(fake_->FetchMessages(ctx_, {"m1"})->empty());

  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  auto canceled = fake_->ListWindow(ctx, {"INBOX", 10, ""});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled));
  // The cancelled call is still recorded, along with its window.
  EXPECT_EQ(fake_->CallsOf("ListWindow").back().Window->Limit, 10);
  EXPECT_EQ(fake_->AccountEmail(), "me@example.com");
}

}  // namespace
}  // namespace varlo::providertest
