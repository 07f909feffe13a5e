// Gmail sending and drafts. Gmail's SMTP server files what it sends under
// the Sent label itself, so no copy is appended. A draft is the message in
// the Drafts mailbox; its id is that message's X-GM-MSGID, new on every save.
#include "internal/base/format.h"
#include "internal/compose/build.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/imap/imapclient/search.h"
#include "internal/logging/logging.h"
#include "internal/provider/imap/gmail.h"

namespace varlo::imapprovider {

namespace {

// `include_bcc` decides whether the built text carries a Bcc header: false for what goes out by
// SMTP, true for a stored draft. A build failure comes back wrapped, so its text starts with
// "gmail imap: build message:".
base::Result<std::string> buildGmailMessage(const provider::OutgoingMessage& message,
                                            std::string_view message_id, bool include_bcc) {
  auto bytes = compose::Build(message, dateOf(message), message_id, include_bcc);
  if (!bytes) return base::Errorf("gmail imap: build message: %w", bytes.error());
  return std::move(*bytes);
}

}  // namespace

base::Status GmailAdapter::SubmitMessage(const base::Context& ctx,
                                         const provider::OutgoingMessage& message,
                                         const provider::SubmitObserver& observer) {
  std::string bytes = TRY(buildGmailMessage(message, messageIDFor(message), false));
  // Bcc recipients travel in the envelope only.
  return base_->submitSMTP(ctx, message.From.Email, recipientsOf(message), bytes, observer);
}

base::Status GmailAdapter::StoreSentCopy(const base::Context&, const provider::OutgoingMessage&) {
  return base::Ok();
}

// The draft is touched after a successful submit and not before, so a refused send leaves it in
// place. A failed deletion is logged instead of returned: the mail is already out, and an error
// here would report it as unsent.
base::Status GmailAdapter::SendMessage(const base::Context& ctx,
                                       const provider::OutgoingMessage& message) {
  TRY(SubmitMessage(ctx, message, {}));
  if (!message.ProviderDraftID.empty())
    logging::Error("delete Gmail draft after send", DeleteDraft(ctx, message.ProviderDraftID));
  return base::Ok();
}

// Takes no notice of `ProviderDraftID`, so a second call adds a second draft; replacing the old
// one is SaveDraft's part. Both ids in the result are the same value.
base::Result<provider::DraftResult> GmailAdapter::UploadDraft(
    const base::Context& ctx, const provider::OutgoingMessage& message) {
  // A draft keeps its Bcc.
  std::string bytes = TRY(buildGmailMessage(message, messageIDFor(message), true));
  std::string id = formatGmailID(TRY(appendDraft(ctx, bytes)));
  return provider::DraftResult{id, id};
}

// If the upload fails, TRY returns before the old draft is touched. If the deletion fails, the
// save still succeeds and both drafts stay in the mailbox.
base::Result<provider::DraftResult> GmailAdapter::SaveDraft(
    const base::Context& ctx, const provider::OutgoingMessage& message) {
  provider::DraftResult saved = TRY(UploadDraft(ctx, message));
  // Only once the new copy has its id is the old one superseded.
  if (!message.ProviderDraftID.empty() && message.ProviderDraftID != saved.ProviderDraftID)
    logging::Error("delete superseded Gmail draft", DeleteDraft(ctx, message.ProviderDraftID));
  return saved;
}

// APPEND reports a UID, not the X-GM-MSGID that callers need, so the id is fetched by that UID in
// a second step under the same withOp call.
base::Result<uint64_t> GmailAdapter::appendDraft(const base::Context& ctx, std::string_view bytes) {
  return base_->withOp(ctx, [&]() -> base::Result<uint64_t> {
    ClientPtr c = TRY(client(ctx));
    auto data = base_->appendRaw(c, boxes_->at(gmailBox::kDrafts), bytes,
                                 {imap::Flag("\\Draft"), imap::Flag("\\Seen")});
    if (!data) return classifyGmailError(data.error());
    // Zero means the reply named no UID, and without one the new message cannot be looked up.
    if (data->UID == 0) return base::Error::New("gmail imap: draft append returned no UID");
    // The box is examined anew so the new UID is known to this selection.
    TRY(selectBox(ctx, gmailBox::kDrafts, true, true));
    idMap ids = TRY(msgIDsForUIDs(c, gmailBox::kDrafts, {data->UID}));
    auto it = ids.find(data->UID);
    if (it == ids.end() || it->second == 0)
      return base::Error::New("gmail imap: appended draft not found");
    forget({it->second});
    return it->second;
  });
}

// Searching inside Drafts doubles as a membership test: the id of a message elsewhere gives an
// empty list, not an error. DeleteDraft passes `read_only` false because its STORE and EXPUNGE
// need a writable selection.
base::Result<std::vector<uint32_t>> GmailAdapter::draftUIDs(const base::Context& ctx,
                                                            const ClientPtr& c, uint64_t id,
                                                            bool read_only) {
  TRY(selectBox(ctx, gmailBox::kDrafts, read_only, false));
  imap::SearchCriteria criteria;
  criteria.GmailMsgID = {id};
  auto uids = uidSearch(*c, criteria);
  if (!uids) return fail(base::Errorf("gmail imap: search draft: %w", uids.error()));
  return *uids;
}

// The id is parsed before withOp, so a malformed one is refused without a connection.
base::Status GmailAdapter::DeleteDraft(const base::Context& ctx, std::string_view draft_id) {
  uint64_t id = TRY(parseGmailID(draft_id));
  return base_->withOp(ctx, [&]() -> base::Status {
    ClientPtr c = TRY(client(ctx));
    std::vector<uint32_t> uids = TRY(draftUIDs(ctx, c, id, false));
    // A draft already gone counts as deleted.
    if (uids.empty()) return base::Ok();
    imap::UIDSet set = uidSetOf(uids);
    imap::StoreFlags flags{.Op = imap::StoreFlagsOp::kAdd, .Silent = true, .Flags = {"\\Deleted"}};
    base::Status st = c->Store(set, flags)->Close();
    if (!st) return fail(base::Errorf("gmail imap: mark draft deleted: %w", st.error()));
    // UID EXPUNGE is bound to this set; a plain EXPUNGE would also remove other messages in Drafts
    // that carry \Deleted.
    st = c->UIDExpunge(set)->Close();
    if (!st) return fail(base::Errorf("gmail imap: expunge draft: %w", st.error()));
    forget({id});
    return base::Ok();
  });
}

// Draft id and message id are one value here, so the lookup just confirms that the message is in
// Drafts and returns its input.
base::Result<std::string> GmailAdapter::DraftIDForMessage(const base::Context& ctx,
                                                          std::string_view message_id) {
  uint64_t id = TRY(parseGmailID(message_id));
  return base_->withOp(ctx, [&]() -> base::Result<std::string> {
    ClientPtr c = TRY(client(ctx));
    std::vector<uint32_t> uids = TRY(draftUIDs(ctx, c, id, true));
    if (uids.empty()) return provider::ErrDraftNotFound;
    return std::string(message_id);
  });
}

}  // namespace varlo::imapprovider
