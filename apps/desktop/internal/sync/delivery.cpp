// The durable steps of a delivery; see delivery.h.

#include "internal/sync/delivery.h"

#include <chrono>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/model/folder.h"

namespace varlo::sync {

outboxDelivery::outboxDelivery(repo::Outbox& outbox, repo::Accounts& accounts,
                               const base::Clock& clock, BeginActivityFunc activity)
    : outbox_(outbox), accounts_(accounts), clock_(clock), activity_(std::move(activity)) {}

base::Time outboxDelivery::messageDate(const repo::OutboxAction& row) const {
  // Only a message already out, or going on in an upload session, keeps
  // its date (a session takes the rest of the same bytes); any new attempt
  // is built afresh.
  const bool same_bytes = !row.Step.empty() || !row.UploadSession.empty();
  if (auto at = base::ParseRFC3339(row.MessageDate); at && same_bytes) return *at;
  return std::chrono::floor<std::chrono::seconds>(clock_());
}

base::Result<outboxDelivery::attempt> outboxDelivery::begin(const base::Context& ctx,
                                                            provider::Provider& p,
                                                            const repo::OutboxAction& row,
                                                            std::string_view folder_role,
                                                            repo::SendingMark mark) {
  attempt d;
  d.messageID = row.MessageID;
  d.date = messageDate(row);
  if (d.messageID.empty()) {
    // A row queued before rows carried their Message-ID.
    auto account = TRY(accounts_.Get(ctx, row.AccountID));
    d.messageID = repo::NewMessageID(account.Email);
  }
  if (row.Sending) {
    // The last attempt may have reached the server before the program
    // stopped: what the server holds decides, not what the outbox says.
    d.found = TRY(p.FindByMessageID(ctx, d.messageID, folder_role));
    if (!d.found.empty()) {
      logging::Printf("outbox %s: found on the server, not made again", row.Kind);
      return d;
    }
  }
  // Committed before the call, so a crash after the server took the message
  // leaves a row that looks first. When this cannot be written (a full
  // disk), nothing is sent.
  mark.MessageID = d.messageID;
  mark.MessageDate = base::FormatRFC3339(d.date);
  if (!TRY(outbox_.MarkSending(ctx, row.ID, mark))) d.gone = true;
  return d;
}

void outboxDelivery::recordStep(const repo::OutboxAction& row, std::string_view step,
                                std::string& at) {
  at = std::string(step);
  auto recorded = outbox_.RecordStep(base::Context::Background(), row.ID, step);
  if (!recorded) logging::Error("record outbox step", recorded.error());
}

base::Status outboxDelivery::sendWhole(const base::Context& ctx, provider::Provider& p,
                                       const repo::OutboxAction& row,
                                       const provider::OutgoingMessage& m) {
  auto* resumable = provider::Capability<provider::ResumableSender>(p);
  if (resumable == nullptr) return p.SendMessage(ctx, m);
  // Recorded as soon as the server opens it, whatever the context: a
  // restart goes on in this session instead of uploading everything again.
  return resumable->SendResumable(ctx, m, row.UploadSession, [&](const std::string& session) {
    auto recorded = outbox_.RecordUploadSession(base::Context::Background(), row.ID, session);
    if (!recorded) logging::Error("record upload session", recorded.error());
    reached("send:session", row);
  });
}

base::Result<bool> outboxDelivery::deliverSteps(const base::Context& ctx, provider::Provider& p,
                                                const repo::OutboxAction& row,
                                                provider::OutgoingMessage& m,
                                                const std::string& label, std::string& at) {
  auto* staged = provider::Capability<provider::StagedSender>(p);
  m.MessageID = row.MessageID;
  m.Date = messageDate(row);
  if (at.empty()) {
    auto d = TRY(begin(ctx, p, row, model::kRoleSent));
    if (d.gone) return false;
    m.MessageID = d.messageID;
    m.Date = d.date;
    if (!d.found.empty()) {
      // Submitted and filed before the program stopped.
      recordStep(row, repo::kStepSentCopied, at);
    } else if (staged) {
      reached("send:marked", row);
      provider::SubmitObserver observer;
      observer.DataWritten = [&] { reached("send:data-written", row); };
      // Recorded before anything else happens, the session's close
      // included: from here on no restart submits this row again.
      observer.Accepted = [&] {
        reached("send:accepted", row);
        recordStep(row, repo::kStepSubmitted, at);
        reached("send:submitted", row);
      };
      auto done = activity_(label);
      base::Status sent = staged->SubmitMessage(ctx, m, observer);
      done(sent);
      if (!sent) return sent.error();
      // A server that accepted without the client reading a reply cannot
      // happen; an implementation that never calls back still submitted.
      if (at.empty()) recordStep(row, repo::kStepSubmitted, at);
    } else {
      reached("send:marked", row);
      auto done = activity_(label);
      base::Status sent = sendWhole(ctx, p, row, m);
      done(sent);
      if (!sent) return sent.error();
      reached("send:sent", row);
      // One call submits and files the Sent copy.
      recordStep(row, repo::kStepSentCopied, at);
      reached("send:sent-copied", row);
    }
  }
  if (at == repo::kStepSubmitted) {
    if (staged) {
      base::Status copied = staged->StoreSentCopy(ctx, m);
      // Stopping: the copy is made by the next run.
      if (!copied && ctx.Done()) return copied.error();
      // Delivered is delivered: a server that refuses the copy does not
      // turn the send into a failure to repeat.
      if (!copied) logging::Error("store sent copy after delivery", copied.error());
      reached("send:sent-copy-stored", row);
    }
    recordStep(row, repo::kStepSentCopied, at);
    reached("send:sent-copied", row);
  }
  return true;
}

}  // namespace varlo::sync
