// Sending a queued draft, and the outgoing message built from a draft.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/db/db.h"
#include "internal/logging/logging.h"
#include "internal/model/folder.h"
#include "internal/model/provider_id.h"
#include "internal/repo/agent_drafts.h"
#include "internal/sanitize/pipeline.h"
#include "internal/sync/engine.h"

namespace varlo::sync {

namespace {

// The whole file, or the file system's error as Go's os.ReadFile words it.
base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::MakePathError("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::MakePathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<std::pair<provider::OutgoingMessage, std::vector<model::DraftAttachment>>>
Engine::outgoingFromDraft(const base::Context& ctx, const model::Draft& draft) {
  auto account = TRY(accounts_.Get(ctx, draft.AccountID));
  auto attachments = TRY(drafts_.ListAttachments(ctx, draft.ID));
  provider::OutgoingMessage m;
  for (const auto& a : attachments) {
    auto content = TRY(ReadWholeFile(a.LocalPath));
    m.Attachments.push_back({a.Filename, a.MimeType, std::move(content)});
  }
  m.AccountID = draft.AccountID;
  m.From = {account.DisplayName, account.Email};
  m.To = draft.To;
  m.Cc = draft.Cc;
  m.Bcc = draft.Bcc;
  m.Subject = draft.Subject;
  m.HTML = sanitize::HTML(draft.HTML);
  m.Text = draft.Text;
  m.InReplyToMessageID = draft.InReplyToMessageID;
  m.References = draft.References;
  m.ThreadProviderID = draft.ThreadProviderID;
  m.ProviderDraftID = draft.ProviderDraftID;
  return std::make_pair(std::move(m), std::move(attachments));
}

base::Result<std::optional<model::Draft>> Engine::draftForAction(const base::Context& ctx,
                                                                 const repo::OutboxAction& row) {
  auto payload = repo::sendActionPayload::Decode(row.Payload);
  if (!payload) return std::nullopt;
  auto draft = drafts_.Get(ctx, payload->DraftID);
  if (!draft) {
    // Gone: sent already (a row whose deletion failed) or discarded.
    if (base::Is(draft.error(), db::ErrNoRows)) return std::nullopt;
    return draft.error();
  }
  return std::move(*draft);
}

base::Status Engine::removeSentDraft(const base::Context& ctx, provider::Provider& p,
                                     const model::Draft& draft) {
  std::string draft_id = draft.ProviderDraftID;
  const std::string& message_id = draft.ProviderMessageID;
  if (!message_id.empty() && !model::IsLocalProviderID(message_id)) {
    // Asked first: a server that sends a draft itself may have turned it
    // into the sent message, which must stay.
    auto current = p.DraftIDForMessage(ctx, message_id);
    if (!current && base::Is(current.error(), provider::ErrDraftNotFound)) return base::Ok();
    if (!current) return current.error();
    draft_id = *current;
  }
  base::Status removed = p.DeleteDraft(ctx, draft_id);
  if (!removed && base::Is(removed.error(), provider::ErrDraftNotFound)) return base::Ok();
  return removed;
}

// A send goes through steps, each recorded before the next starts:
// submitted (the moment the server's final reply is read), copied to Sent,
// the server draft removed, and done (the local draft removed with the row).
// A restart goes on at the first step not recorded. Only a stop between the
// server taking the message and its reply being read can still deliver it
// twice: that moment is SMTP's own.
base::Result<bool> Engine::dispatchSend(const base::Context& ctx, provider::Provider& p,
                                        const repo::OutboxAction& row) {
  auto draft = TRY(draftForAction(ctx, row));
  if (!draft) return true;
  const int64_t attempts = row.Attempts;
  if (attempts >= 1) {
    logging::Printf("send retry attempted: persisted_body=reused retry_count=%d", attempts);
  }
  std::string at = row.Step;
  std::vector<model::DraftAttachment> files;
  if (at.empty() || at == repo::kStepSubmitted) {
    auto built = outgoingFromDraft(ctx, *draft);
    if (!built) {
      if (attempts >= 1) {
        logging::Printf("send retry completed: outcome=failed stage=assembly retry_count=%d %s",
                        attempts, logging::Classification(built.error()));
      }
      return built.error();
    }
    files = std::move(built->second);
    auto delivered = delivery_.deliverSteps(ctx, p, row, built->first, "Sending message...", at);
    if (!delivered) {
      if (attempts >= 1) {
        logging::Printf("send retry completed: outcome=failed stage=provider retry_count=%d %s",
                        attempts, logging::Classification(delivered.error()));
      }
      return delivered.error();
    }
    if (!*delivered) return true;
    if (attempts >= 1) {
      logging::Printf("send retry completed: outcome=success stage=provider retry_count=%d",
                      attempts);
    }
  } else {
    files = TRY(drafts_.ListAttachments(ctx, draft->ID));
  }
  // From here on the message is out: nothing below may turn the row into a
  // retry that sends again.
  if (at == repo::kStepSentCopied) {
    if (!draft->ProviderDraftID.empty()) {
      base::Status removed = removeSentDraft(ctx, p, *draft);
      if (!removed && ctx.Done()) return removed.error();
      if (!removed) logging::Error("delete server Draft after send", removed.error());
      delivery_.reached("send:draft-deleted", row);
    }
    delivery_.recordStep(row, repo::kStepDraftRemoved, at);
    delivery_.reached("send:draft-removed", row);
  }
  // Deleting the draft is what keeps a row whose own deletion fails from
  // sending again. The agent ledger learns of the send together with the
  // draft's removal: a draft that is merely gone may also have been
  // discarded.
  auto deleted = db::WithTx(ctx, db_, [&](db::Tx& tx) -> base::Status {
    TRY(repo::Drafts(tx).Delete(ctx, draft->ID));
    return repo::AgentDrafts(tx).MarkSent(ctx, draft->ID, base::FormatRFC3339(now()));
  });
  if (!deleted) logging::Error("delete local Draft after send", deleted.error());
  if (!draft->ProviderMessageID.empty()) {
    auto cleared = deleteDraftMirror(ctx, draft->AccountID, draft->ProviderMessageID);
    if (!cleared) logging::Error("clear synced Draft mirror after send", cleared.error());
  }
  removeDraftAttachmentFiles(draft->ID, files);
  delivery_.reached("send:local-removed", row);
  report_.draftSynced(row.AccountID);
  return false;
}

}  // namespace varlo::sync
