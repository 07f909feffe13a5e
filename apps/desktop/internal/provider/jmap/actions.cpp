// Writing to the server: keyword and mailbox patches, destruction, drafts
// (uploaded and imported whole) and sending (imported, then submitted with
// every recipient in the envelope).
#include "internal/base/format.h"
#include "internal/base/jsonfield.h"
#include "internal/base/text.h"
#include "internal/compose/build.h"
#include "internal/logging/logging.h"
#include "internal/model/message_id.h"
#include "internal/provider/helpers.h"
#include "internal/provider/jmap/adapter.h"

namespace varlo::jmap {
namespace {

using base::ArrayField;
using base::StringField;

}  // namespace

std::string domainOf(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return "localhost";
  return std::string(address.substr(at + 1));
}

// Builds the patch for one Email. Each key is a path into the Email, where true sets an entry and
// null removes it, so mailboxes and keywords that are not named stay as they are. A move with
// addID "arc" and removeIDs {"in"} gives {"mailboxIds/arc": true, "mailboxIds/in": null}.
JSON actionPatch(std::string_view kind, std::string_view addID,
                 const std::vector<std::string>& removeIDs) {
  using namespace provider;  // NOLINT: the action kinds
  JSON patch = JSON::object();
  if (kind == kActionMove || kind == kActionTrash || kind == kActionSnooze ||
      kind == kActionArchive || kind == kActionUnsnooze) {
    // An empty addID adds nothing, so the patch then holds removals only. Removals are written
    // second: an id given on both sides ends as null.
    if (!addID.empty()) patch["mailboxIds/" + std::string(addID)] = true;
    for (const std::string& id : removeIDs) patch["mailboxIds/" + id] = nullptr;
  } else if (kind == kActionMarkRead) {
    patch["keywords/$seen"] = true;
  } else if (kind == kActionMarkUnread) {
    patch["keywords/$seen"] = nullptr;
  }
  // A kind that no branch knows leaves the patch an empty object, which asks for no change.
  return patch;
}

base::Status Adapter::ApplyAction(const base::Context& ctx, const provider::Action& action) {
  // Deletion has to branch off before the patch is built. actionPatch does not know the kind and
  // would return an empty patch, and the update would then pass as success with the messages still
  // there.
  if (action.Kind == provider::kActionDelete) return destroyEmails(ctx, action.MessageProviderIDs);
  JSON patch = actionPatch(action.Kind, action.AddFolderProviderID, action.RemoveFolderProviderIDs);
  JSON update = JSON::object();
  // Each message gets the same patch in a single request. The object is keyed by id, so an id
  // listed twice is sent once.
  for (const std::string& id : action.MessageProviderIDs) update[id] = patch;
  auto answer =
      TRY(call(ctx, "Email/set", {{"Email/set", {{"accountId", accountID_}, {"update", update}}}}));
  // One refused id fails the whole action although the others may have been changed already.
  // Applying the action again is harmless for those, since the patches set fixed values and do not
  // toggle.
  return checkEmailSet(answer);
}

base::Status Adapter::destroyEmails(const base::Context& ctx, const std::vector<std::string>& ids) {
  auto answer = TRY(call(ctx, "Email/set destroy",
                         {{"Email/set", {{"accountId", accountID_}, {"destroy", ids}}}}));
  // A message already gone counts as destroyed; any other refusal, or a
  // method error, leaves the message on the server and must not pass for
  // success.
  const JSON* args = TRY(firstResponse(answer, "Email/set"));
  // With {"gone": notFound, "kept": forbidden} the loop passes over the first entry and fails on
  // the second. Only the first real refusal is named in the error.
  for (const auto& [id, why] : base::ObjectField(*args, "notDestroyed").items()) {
    std::string type = StringField(why, "type");
    if (type != "notFound") return base::Errorf("jmap Email/set not destroyed %s: %s", id, type);
  }
  return base::Ok();
}

base::Status Adapter::DeleteDraft(const base::Context& ctx, std::string_view draft_id) {
  return destroyEmails(ctx, {std::string(draft_id)});
}

// Needs no request, and so does not check that the message exists or is a draft.
base::Result<std::string> Adapter::DraftIDForMessage(const base::Context& ctx,
                                                     std::string_view message_id) {
  (void)ctx;
  return std::string(message_id);
}

// The upload does not go through call(), so its errors are wrapped here. That way a refused token
// is reported as ErrAuthenticationFailed on this path too.
base::Result<std::string> Adapter::uploadBlob(const base::Context& ctx, std::string_view bytes) {
  auto blob = client_->Upload(ctx, accountID_, bytes);
  if (!blob) return wrapError("upload", blob.error());
  return std::move(*blob);
}

// Asks the server each time and keeps nothing, so mailbox changes between two saves are seen.
base::Result<Adapter::MailboxIDs> Adapter::resolveMailboxIDs(const base::Context& ctx) {
  auto answer = TRY(call(ctx, "Mailbox/get", {{"Mailbox/get", {{"accountId", accountID_}}}}));
  JSON got = TRY(firstMailboxGet(answer));
  MailboxIDs ids;
  for (const JSON& m : ArrayField(got, "list")) {
    std::string role = StringField(m, "role");
    // Assignments overwrite, so of two mailboxes with the same role the one listed last is used.
    if (role == "drafts") ids.drafts = StringField(m, "id");
    if (role == "sent") ids.sent = StringField(m, "id");
  }
  // Only Drafts is required, because the import files the Email there. `sent` may stay empty, and
  // submitEmail handles that.
  if (ids.drafts.empty()) return base::Error::New("jmap: account has no Drafts mailbox");
  return ids;
}

base::Result<std::string> Adapter::importDraftEmail(const base::Context& ctx,
                                                    std::string_view blobID,
                                                    std::string_view draftsID) {
  // "import" is the creation id, and the answer is looked up under the same word below; the two
  // must change together. "$seen" keeps the user's own draft from counting as unread.
  JSON emails = {{"import",
                  {{"blobId", blobID},
                   {"mailboxIds", {{draftsID, true}}},
                   {"keywords", {{"$draft", true}, {"$seen", true}}}}}};
  auto answer = TRY(call(ctx, "Email/import",
                         {{"Email/import", {{"accountId", accountID_}, {"emails", emails}}}}));
  return firstEmailImport(answer, "import");
}

// Shared by saving, which passes includeBcc true, and sending, which passes false. The message is
// built before any request, so a bad address fails without leaving a blob or an Email on the
// server.
base::Result<Adapter::Imported> Adapter::buildAndImport(const base::Context& ctx,
                                                        const provider::OutgoingMessage& message,
                                                        bool includeBcc) {
  base::ZonedTime now{clock(), std::chrono::seconds(0)};
  // A Message-ID chosen when the message was queued is kept, so an
  // interrupted send or upload can be found again by it.
  std::string message_id = message.MessageID.empty() ? messageIDFn(domainOf(message.From.Email))
                                                     : "<" + message.MessageID + ">";
  auto bytes = compose::Build(message, now, message_id, includeBcc);
  // %w keeps the cause inside the new error, so a caller can still test for
  // provider::ErrMessageRejected.
  if (!bytes) return base::Errorf("jmap: build message: %w", bytes.error());
  std::string blob = TRY(uploadBlob(ctx, *bytes));
  MailboxIDs mailboxes = TRY(resolveMailboxIDs(ctx));
  std::string id = TRY(importDraftEmail(ctx, blob, mailboxes.drafts));
  return Imported{std::move(id), std::move(mailboxes)};
}

void Adapter::destroyDraftBestEffort(const base::Context& ctx, std::string_view draftID) {
  // The new copy is in place; an old one left behind is only clutter.
  logging::Error("delete superseded JMAP draft", DeleteDraft(ctx, draftID));
}

// The new copy is imported before the old one is destroyed, so a failed build, upload or import
// leaves the previous draft untouched. Each save yields a new id, given as both draft and message
// id, and the caller must pass that one as ProviderDraftID next time.
base::Result<provider::DraftResult> Adapter::SaveDraft(const base::Context& ctx,
                                                       const provider::OutgoingMessage& message) {
  Imported imported = TRY(buildAndImport(ctx, message, true));
  if (!message.ProviderDraftID.empty()) destroyDraftBestEffort(ctx, message.ProviderDraftID);
  return provider::DraftResult{imported.emailID, imported.emailID};
}

base::Result<std::string> Adapter::identityForEmail(const base::Context& ctx,
                                                    std::string_view address) {
  auto answer = TRY(call(ctx, "Identity/get", {{"Identity/get", {{"accountId", accountID_}}}}));
  JSON got = TRY(firstIdentityGet(answer));
  // A reference, so `got` must stay alive for the rest of the method.
  const JSON& list = ArrayField(got, "list");
  for (const JSON& identity : list) {
    if (base::EqualFoldAscii(StringField(identity, "email"), address)) {
      return StringField(identity, "id");
    }
  }
  // Reached when no identity has the address. The first one listed then stands in, and only an
  // empty list is an error.
  if (list.empty()) return base::Error::New("jmap: account has no identities");
  return StringField(list[0], "id");
}

// Bcc addresses belong here because sending builds the message without a Bcc header; the envelope
// is the only place that still names them.
JSON submissionRecipients(const provider::OutgoingMessage& message) {
  JSON rcpt = JSON::array();
  for (const auto* list : {&message.To, &message.Cc, &message.Bcc}) {
    for (const model::Address& a : *list) rcpt.push_back({{"email", a.Email}});
  }
  return rcpt;
}

base::Status Adapter::submitEmail(const base::Context& ctx, std::string_view emailID,
                                  std::string_view identityID, std::string_view draftsID,
                                  std::string_view sentID,
                                  const provider::OutgoingMessage& message) {
  JSON envelope = {{"mailFrom", {{"email", message.From.Email}}}};
  if (JSON rcpt = submissionRecipients(message); !rcpt.empty()) envelope["rcptTo"] = rcpt;
  JSON args = {{"accountId", accountID_},
               {"create",
                {{"submission",
                  {{"emailId", emailID}, {"identityId", identityID}, {"envelope", envelope}}}}}};
  // The server applies this patch only once the submission created as "submission" succeeds, so a
  // refused mail stays a draft. Without a Sent mailbox the patch is left out whole: taking the
  // Email out of Drafts would leave it in no mailbox, which JMAP does not allow.
  if (!sentID.empty()) {
    args["onSuccessUpdateEmail"] = {{"#submission",
                                     {{"keywords/$draft", nullptr},
                                      {"mailboxIds/" + std::string(draftsID), nullptr},
                                      {"mailboxIds/" + std::string(sentID), true}}}};
  }
  auto answer = TRY(call(ctx, "EmailSubmission/set", {{"EmailSubmission/set", std::move(args)}}));
  return checkEmailSubmissionSet(answer, "submission");
}

// The superseded draft goes last, so a failed import, identity lookup or submission leaves it in
// place. Once the mail is submitted, trouble removing that draft is only logged and cannot turn
// the send into a failure.
base::Status Adapter::SendMessage(const base::Context& ctx,
                                  const provider::OutgoingMessage& message) {
  Imported imported = TRY(buildAndImport(ctx, message, false));
  std::string identity = TRY(identityForEmail(ctx, message.From.Email));
  TRY(submitEmail(ctx, imported.emailID, identity, imported.mailboxes.drafts,
                  imported.mailboxes.sent, message));
  if (!message.ProviderDraftID.empty()) destroyDraftBestEffort(ctx, message.ProviderDraftID);
  return base::Ok();
}

// Looks first through the server's header filter, then through the newest messages. An empty list
// means not found, and also covers an id that normalizes to nothing and an account without the
// wanted mailbox; errors are kept for failed requests.
base::Result<std::vector<std::string>> Adapter::FindByMessageID(const base::Context& ctx,
                                                                std::string_view message_id,
                                                                std::string_view folder_role) {
  std::string id = model::NormalizeMessageID(message_id);
  if (id.empty()) return std::vector<std::string>{};
  auto folders = TRY(ListFolders(ctx));
  // Any role other than "drafts" searches the Sent mailbox.
  std::string role = folder_role == "drafts" ? "drafts" : "sent";
  std::string mailbox;
  for (const provider::Folder& f : folders) {
    if (f.Role == role) mailbox = f.ProviderID;
  }
  if (mailbox.empty()) return std::vector<std::string>{};
  // The header filter matches by substring; the ids it finds are checked
  // against the exact Message-ID read back in the same exchange.
  auto matching = [&](JSON query) -> base::Result<std::vector<std::string>> {
    // Both calls travel in one request, and "#ids" takes its value from the result of call "0".
    // Email/query must therefore stay first in the list.
    query["accountId"] = accountID_;
    auto answer =
        TRY(call(ctx, "Email/query",
                 {{"Email/query", std::move(query)},
                  {"Email/get",
                   {{"accountId", accountID_},
                    {"#ids", {{"resultOf", "0"}, {"name", "Email/query"}, {"path", "/ids"}}},
                    {"properties", {"id", "messageId"}}}}}));
    // If the query itself fails, its method error comes first in the answer and is returned here,
    // so it does not pass for an empty match.
    JSON got = TRY(firstEmailGet(answer));
    std::vector<std::string> ids;
    for (const JSON& email : ArrayField(got, "list")) {
      if (model::SameMessageID(firstMessageID(email), id)) ids.push_back(StringField(email, "id"));
    }
    return ids;
  };
  JSON filter = {{"inMailbox", mailbox}, {"header", {"Message-ID", "<" + id + ">"}}};
  std::vector<std::string> ids = TRY(matching({{"filter", filter}}));
  if (!ids.empty()) return ids;
  // A server whose header filter minds case, or a gateway that changed the
  // id's form, is caught among the mailbox's newest messages, where an
  // interrupted send or upload is.
  return matching({{"filter", {{"inMailbox", mailbox}}},
                   {"sort", newestFirst()},
                   {"limit", kFindRecentMessages}});
}

}  // namespace varlo::jmap
