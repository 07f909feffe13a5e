// Sending over SMTP with a copy in Sent, and saving drafts, by APPEND.
#include "internal/base/format.h"
#include "internal/compose/build.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/imap/imapclient/search.h"
#include "internal/logging/logging.h"
#include "internal/provider/imap/adapter.h"
#include "internal/smtp/submit.h"

namespace varlo::imapprovider {

std::string domainOf(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return "localhost";
  return std::string(address.substr(at + 1));
}

// MessageID is held without angle brackets, which are added here. A message that has one gets the
// same result on every call, which lets StoreSentCopy find an earlier copy. Without one an id is
// generated, so a caller that needs it twice must keep the result.
std::string messageIDFor(const provider::OutgoingMessage& message) {
  if (!message.MessageID.empty()) return "<" + message.MessageID + ">";
  return compose::GenerateMessageID(domainOf(message.From.Email));
}

namespace {

base::Result<std::string> buildMessage(const provider::OutgoingMessage& message,
                                       std::string_view message_id, bool include_bcc) {
  auto bytes = compose::Build(message, dateOf(message), message_id, include_bcc);
  if (!bytes) return base::Errorf("imap: build message: %w", bytes.error());
  return std::move(*bytes);
}

}  // namespace

base::ZonedTime dateOf(const provider::OutgoingMessage& message) {
  return base::ZonedTime{base::IsZeroTime(message.Date) ? base::Now() : message.Date, {}};
}

// The envelope recipients in the order To, Cc, Bcc, each address once. To a, b with Cc b, c gives
// a, b, c. The comparison is exact, so two spellings that differ in case both stay.
std::vector<std::string> recipientsOf(const provider::OutgoingMessage& message) {
  std::vector<std::string> out;
  for (const auto* list : {&message.To, &message.Cc, &message.Bcc}) {
    for (const model::Address& a : *list) {
      if (a.Email.empty() || std::find(out.begin(), out.end(), a.Email) != out.end()) continue;
      out.push_back(a.Email);
    }
  }
  return out;
}

smtp::Options Adapter::smtpOptions() const {
  smtp::Options o;
  o.TLSConfig = options_.TLSConfig;
  return o;
}

smtp::Server Adapter::smtpServer() const {
  return smtp::Server{settings_.SMTP.Host, static_cast<int>(settings_.SMTP.Port),
                      settings_.SMTP.Security, settings_.SMTP.Username, credentials_.SMTPPassword};
}

base::Status Adapter::submitSMTP(const base::Context& ctx, std::string_view sender,
                                 const std::vector<std::string>& recipients,
                                 std::string_view message,
                                 const provider::SubmitObserver& observer) {
  smtp::Options opts = smtpOptions();
  opts.DataWritten = observer.DataWritten;
  opts.Accepted = observer.Accepted;
  return smtp::Submit(ctx, smtpServer(), sender, recipients, message, opts);
}

// Stores no Sent copy and deletes no draft. Those are separate steps, so a caller can record each
// and resume after an interruption.
base::Status Adapter::SubmitMessage(const base::Context& ctx,
                                    const provider::OutgoingMessage& message,
                                    const provider::SubmitObserver& observer) {
  // Bcc travels in the envelope only: neither the sent bytes nor the Sent
  // copy name those recipients.
  std::string bytes = TRY(buildMessage(message, messageIDFor(message), false));
  return submitSMTP(ctx, message.From.Email, recipientsOf(message), bytes, observer);
}

// Can be repeated for a message that has its own MessageID: a copy already in the sent folder ends
// the call with success and nothing is appended.
base::Status Adapter::StoreSentCopy(const base::Context& ctx,
                                    const provider::OutgoingMessage& message) {
  std::string message_id = messageIDFor(message);
  // A newly generated id has no earlier copy to find, so the lookup is skipped for it. If the
  // lookup fails, the error is returned before the append, since a copy might already be there.
  if (!message.MessageID.empty() && !TRY(FindByMessageID(ctx, message_id, "sent")).empty()) {
    return base::Ok();
  }
  std::string bytes = TRY(buildMessage(message, message_id, false));
  TRY(appendToRole(ctx, "sent", bytes, {imap::Flag("\\Seen")}));
  return base::Ok();
}

// Submits, then files the copy, then deletes the draft. Errors up to and including the submission
// are returned; later ones go to the log, because a caller that took them for a failed send and
// tried again would deliver twice.
base::Status Adapter::SendMessage(const base::Context& ctx,
                                  const provider::OutgoingMessage& message) {
  std::string message_id = messageIDFor(message);
  std::string bytes = TRY(buildMessage(message, message_id, false));
  TRY(submitSMTP(ctx, message.From.Email, recipientsOf(message), bytes));
  // The server has the message: what follows is best effort.
  auto copy = appendToRole(ctx, "sent", bytes, {imap::Flag("\\Seen")});
  logging::Error("append IMAP sent copy after delivery", copy);
  if (!message.ProviderDraftID.empty()) {
    logging::Error("delete IMAP Draft after send", DeleteDraft(ctx, message.ProviderDraftID));
  }
  return base::Ok();
}

// Unlike a sent message, the draft is built with its Bcc, which would otherwise be lost when the
// draft is read back. Both fields of the result hold the same id.
base::Result<provider::DraftResult> Adapter::UploadDraft(const base::Context& ctx,
                                                         const provider::OutgoingMessage& message) {
  std::string message_id = messageIDFor(message);
  std::string bytes = TRY(buildMessage(message, message_id, true));
  auto [data, mailbox] =
      TRY(appendToRole(ctx, "drafts", bytes, {imap::Flag("\\Draft"), imap::Flag("\\Seen")}));
  auto [uid, validity] = TRY(resolveAppendedUID(ctx, mailbox, data, message_id));
  std::string id = encodeMessageID(validity, mailbox, uid);
  return provider::DraftResult{id, id};
}

// If the upload fails, the call returns before the delete and the earlier draft stays. If only the
// delete fails, both copies remain and the new id is still returned.
base::Result<provider::DraftResult> Adapter::SaveDraft(const base::Context& ctx,
                                                       const provider::OutgoingMessage& message) {
  provider::DraftResult saved = TRY(UploadDraft(ctx, message));
  // Only now that the new copy has its id is the old one superseded.
  if (!message.ProviderDraftID.empty()) {
    logging::Error("expunge superseded IMAP Draft", DeleteDraft(ctx, message.ProviderDraftID));
  }
  return saved;
}

// Returns the mailbox name along with the append data, because resolveAppendedUID and the encoded
// id both need the folder the role led to.
base::Result<std::pair<imapclient::AppendData, std::string>> Adapter::appendToRole(
    const base::Context& ctx, std::string_view role, std::string_view message,
    const std::vector<imap::Flag>& flags) {
  return withOp(ctx, [&]() -> base::Result<std::pair<imapclient::AppendData, std::string>> {
    ClientPtr c = TRY(conn(ctx));
    std::string mailbox = TRY(mailboxForRole(c, role));
    imapclient::AppendData data = TRY(appendRaw(c, mailbox, message, flags));
    return std::pair{data, mailbox};
  });
}

base::Result<imapclient::AppendData> Adapter::appendRaw(const ClientPtr& c,
                                                        const std::string& mailbox,
                                                        std::string_view message,
                                                        const std::vector<imap::Flag>& flags) {
  imapclient::AppendOptions opts;
  opts.Flags = flags;
  // The internal date is the moment of the append, independent of the message's own Date.
  opts.Time = base::ZonedTime{base::Now(), {}};
  // The size is announced before the bytes, as an IMAP literal requires, so exactly message.size()
  // bytes must follow. Write, Close and Wait keep this order; the server's answer with the UID is
  // read by Wait.
  auto cmd = c->Append(mailbox, static_cast<int64_t>(message.size()), &opts);
  if (base::Status st = cmd->Write(message); !st) {
    (void)cmd->Close();
    return dropConn(base::Errorf("imap: append %s: write: %w", mailbox, st.error()));
  }
  if (base::Status st = cmd->Close(); !st) {
    return dropConn(base::Errorf("imap: append %s: close: %w", mailbox, st.error()));
  }
  imapclient::AppendData data;
  if (base::Status st = cmd->Wait(&data); !st) {
    return dropConn(base::Errorf("imap: append %s: %w", mailbox, st.error()));
  }
  return data;
}

// The pair is UID first, then UIDVALIDITY, the reverse of the order encodeMessageID takes them in.
// Both are uint32_t, so swapping them would compile.
base::Result<std::pair<uint32_t, uint32_t>> Adapter::resolveAppendedUID(
    const base::Context& ctx, const std::string& mailbox, const imapclient::AppendData& data,
    std::string_view message_id) {
  return withOp(ctx, [&]() -> base::Result<std::pair<uint32_t, uint32_t>> {
    // A server may claim UIDPLUS and still answer without APPENDUID; UID 0
    // names no message, so such an answer is looked up like any other.
    if (caps_.Has("UIDPLUS") && data.UID != 0 && data.UIDValidity != 0) {
      return std::pair{data.UID, data.UIDValidity};
    }
    ClientPtr c = TRY(conn(ctx));
    TRY(selectMailbox(ctx, mailbox, true));
    imap::SearchCriteria criteria;
    criteria.Header = {{"Message-Id", std::string(message_id)}};
    auto uids = uidSearch(*c, criteria);
    if (!uids) {
      return dropConn(base::Errorf("imap: search message-id in %s: %w", mailbox, uids.error()));
    }
    if (uids->empty()) {
      // The append has already succeeded by now, so the new copy may exist although the call
      // fails. SaveDraft returns on this error without deleting the earlier draft.
      return base::Errorf("imap: appended draft not found by Message-ID in %s", mailbox);
    }
    return std::pair{static_cast<uint32_t>(uids->back()), uidValidity(mailbox)};
  });
}

}  // namespace varlo::imapprovider
