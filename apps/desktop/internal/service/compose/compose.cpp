#include "internal/service/compose/compose.h"

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/html/serialize.h"
#include "internal/idgen/idgen.h"
#include "internal/logging/logging.h"

namespace varlo::service {

namespace {

using json_internal::field;

template <class J>
void read(const J& j, NewDraftInput& v) {
  field(j, "account_id", v.AccountID);
}

template <class J>
void read(const J& j, SaveDraftInput& v) {
  field(j, "id", v.ID);
  field(j, "to", v.To);
  field(j, "cc", v.Cc);
  field(j, "bcc", v.Bcc);
  field(j, "subject", v.Subject);
  field(j, "html", v.HTML);
}

template <class J>
void read(const J& j, SetDraftAccountInput& v) {
  field(j, "draft_id", v.DraftID);
  field(j, "account_id", v.AccountID);
}

template <class J>
void read(const J& j, ReplyInput& v) {
  field(j, "thread_id", v.ThreadID);
  field(j, "message_id", v.MessageID);
  field(j, "all", v.All);
}

template <class J>
void read(const J& j, ForwardInput& v) {
  field(j, "thread_id", v.ThreadID);
  field(j, "message_id", v.MessageID);
}

template <class J>
void read(const J& j, AddAttachmentInput& v) {
  field(j, "draft_id", v.DraftID);
  field(j, "filename", v.Filename);
  field(j, "mime_type", v.MimeType);
  field(j, "content_base64", v.ContentBase64);
}

template <class J>
void write(J& j, const UndoSendResult& v) {
  j = J::object();
  j["undone"] = v.Undone;
  j["draft"] = v.Draft;
}

template <class J>
void write(J& j, const OutboxItem& v) {
  j = J::object();
  j["account_id"] = v.AccountID;
  j["draft_id"] = v.DraftID;
  j["subject"] = v.Subject;
  j["recipients"] = v.Recipients;
  j["failed"] = v.Failed;
  j["last_error"] = v.LastError;
  j["send_at"] = v.SendAt;
}

// The system's local zone, read once: localtime_r consults TZ and
// /etc/localtime under a lock of the C library.
std::chrono::seconds systemOffset(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace

VARLO_SERVICE_JSON_READ(NewDraftInput)
VARLO_SERVICE_JSON_READ(SaveDraftInput)
VARLO_SERVICE_JSON_READ(SetDraftAccountInput)
VARLO_SERVICE_JSON_READ(ReplyInput)
VARLO_SERVICE_JSON_READ(ForwardInput)
VARLO_SERVICE_JSON_READ(AddAttachmentInput)
VARLO_SERVICE_JSON_WRITE(UndoSendResult)
VARLO_SERVICE_JSON_WRITE(OutboxItem)

std::string escapeHTML(std::string_view text) { return html::EscapeString(text); }

std::string signatureHtml(std::string_view signature) {
  std::string escaped = escapeHTML(signature);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<model::Address> usableAddresses(const std::vector<model::Address>& addresses) {
  std::vector<model::Address> out;
  for (const auto& a : addresses) {
    if (!base::TrimUnicodeSpace(a.Email).empty()) out.push_back(a);
  }
  return out;
}

std::string formatAddressList(const std::vector<model::Address>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a.Name.empty() ? a.Email : base::Sprintf("%s <%s>", a.Name, a.Email);
  }
  return out;
}

void removeAttachmentFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // remove() of a directory only succeeds when it is empty, which is the
  // rule: the attachment's own folder goes, a shared one stays.
  std::filesystem::remove(std::filesystem::path(path).parent_path(), ec);
}

Compose::Compose(db::DB& rw, SyncRunner& runner, Settings& settings, std::string data_dir,
                 CtxFn ctx, ComposeEnv env)
    : rw_(&rw),
      drafts_(rw),
      messages_(rw),
      threads_(rw),
      accounts_(rw),
      outbox_(rw),
      folders_(rw),
      runner_(&runner),
      settings_(&settings),
      data_dir_(std::move(data_dir)),
      ctx_(std::move(ctx)),
      env_(std::move(env)) {
  if (!env_.clock) env_.clock = base::SystemClock();
}

std::chrono::seconds Compose::localOffset(base::Time t) const {
  return env_.zoneOffset ? env_.zoneOffset(t) : systemOffset(t);
}

base::Status Compose::applySignature(model::Draft& draft) {
  std::string signature = TRY(settings_->GetSignature(draft.AccountID));
  if (!signature.empty()) {
    draft.HTML = "<p></p><p>" + signatureHtml(signature) + "</p>" + draft.HTML;
    draft.Text = draft.Text.empty() ? "\n\n" + signature : "\n\n" + signature + "\n\n" + draft.Text;
    return base::Ok();
  }
  if (!draft.HTML.empty()) {
    draft.HTML = "<p></p>" + draft.HTML;
    draft.Text = "\n\n" + draft.Text;
  }
  return base::Ok();
}

base::Result<model::Draft> Compose::StartDraft(const NewDraftInput& in) {
  base::Context ctx = shellContext(ctx_);
  auto op = TRY(runner_->beginAccountOperationContext(ctx, in.AccountID));
  model::Draft draft;
  draft.ID = idgen::New(idgen::kDraft);
  draft.AccountID = in.AccountID;
  TRY(applySignature(draft));
  TRY(drafts_.Create(op.ctx(), draft));
  return drafts_.Get(op.ctx(), draft.ID);
}

base::Result<model::Draft> Compose::GetDraft(std::string_view draft_id) {
  return drafts_.Get(shellContext(ctx_), draft_id);
}

base::Result<model::Draft> Compose::SaveDraft(const SaveDraftInput& in) {
  base::Context ctx = shellContext(ctx_);
  model::Draft draft = TRY(drafts_.Get(ctx, in.ID));
  auto op = TRY(runner_->beginAccountOperationContext(ctx, draft.AccountID));
  // Until its first upload a draft is listed only through its local
  // mirror, and the first push may be half a minute away: a page that dies
  // before it would leave saved text that no list shows. So a draft the
  // server does not hold yet is listed from the first save that puts
  // writing into it (a save that only fills recipients, as a new message to
  // a contact does, leaves an untouched draft unlisted), and its listing
  // follows every save after that.
  const bool list_now =
      draft.ProviderDraftID.empty() &&
      (!draft.ProviderMessageID.empty() || draft.Subject != in.Subject || draft.HTML != in.HTML);
  draft.To = usableAddresses(in.To);
  draft.Cc = usableAddresses(in.Cc);
  draft.Bcc = usableAddresses(in.Bcc);
  draft.Subject = in.Subject;
  draft.HTML = in.HTML;
  draft.Text = htmlToText(in.HTML);
  TRY(drafts_.Update(op.ctx(), draft));
  if (list_now && runner_->engine().WriteDraftMirror(op.ctx(), draft.ID)) {
    runner_->emit(draft.AccountID);
  }
  return drafts_.Get(op.ctx(), draft.ID);
}

void Compose::listUnuploaded(const base::Context& op_ctx, const model::Draft& draft) {
  if (!draft.ProviderDraftID.empty()) return;
  if (runner_->engine().WriteDraftMirror(op_ctx, draft.ID)) runner_->emit(draft.AccountID);
}

base::Result<model::Draft> Compose::SetDraftAccount(const SetDraftAccountInput& in) {
  base::Context ctx = shellContext(ctx_);
  model::Draft draft = TRY(drafts_.Get(ctx, in.DraftID));
  const std::string old_account = draft.AccountID;
  auto op = TRY(runner_->beginAccountOperationContext(ctx, old_account));
  std::optional<AccountOperation> target;
  if (in.AccountID != old_account) {
    target.emplace(TRY(runner_->beginAccountOperationContext(op.ctx(), in.AccountID)));
  }
  const base::Context& op_ctx = target ? target->ctx() : op.ctx();

  TRY(enqueueServerDraftDiscard(op_ctx, old_account, draft.ProviderDraftID));
  TRY(drafts_.SetAccount(op_ctx, draft.ID, in.AccountID));
  if (!draft.ProviderMessageID.empty()) {
    auto cleared = runner_->engine().DeleteDraftMirror(op_ctx, old_account, draft.ProviderMessageID);
    if (cleared) {
      runner_->emit(old_account);
    } else {
      logging::Error("clear Draft mirror after account switch", cleared.error());
    }
  }
  return drafts_.Get(op_ctx, draft.ID);
}

base::Status Compose::PushDraft(std::string_view draft_id) {
  base::Context ctx = shellContext(ctx_);
  auto draft = drafts_.Get(ctx, draft_id);
  if (!draft) {
    if (isNotFound(draft.error())) return base::Ok();
    return draft.error();
  }
  auto op = TRY(runner_->beginAccountOperationContext(ctx, draft->AccountID));
  if (!draft->Dirty()) return base::Ok();
  if (runner_->engine().WriteDraftMirror(op.ctx(), draft->ID)) runner_->emit(draft->AccountID);
  if (draft->PushBlocked()) return base::Ok();
  bool queued = TRY(outbox_.HasPendingSaveDraft(op.ctx(), draft->AccountID, draft->ID));
  if (!queued) {
    repo::OutboxAction row;
    row.AccountID = draft->AccountID;
    row.Kind = std::string(repo::kOutboxSaveDraft);
    row.Payload = repo::sendActionPayload{draft->ID}.Encode();
    row.NextAttemptAt = nowText();
    TRY(outbox_.Enqueue(op.ctx(), row));
  }
  runner_->DispatchNow(draft->AccountID);
  return base::Ok();
}

base::Status Compose::Discard(std::string_view draft_id) {
  base::Context ctx = shellContext(ctx_);
  auto draft = drafts_.Get(ctx, draft_id);
  if (!draft) {
    if (isNotFound(draft.error())) return base::Ok();
    return draft.error();
  }
  auto op = TRY(runner_->beginAccountOperationContext(ctx, draft->AccountID));
  return discardLocalDraft(op.ctx(), *draft);
}

base::Result<int> Compose::SweepUnwrittenDrafts() {
  base::Context ctx = shellContext(ctx_);
  // Never uploaded means dirty, so the unwritten ones are among these.
  auto dirty = TRY(drafts_.ListDirty(ctx));
  repo::AgentDrafts ledger(*rw_);
  int swept = 0;
  for (const auto& listed : dirty) {
    if (!listed.ProviderDraftID.empty() || !listed.ProviderMessageID.empty()) continue;
    auto agent = ledger.Get(ctx, listed.ID);
    if (agent || !isNotFound(agent.error())) continue;
    auto op = runner_->beginAccountOperationContext(ctx, listed.AccountID);
    if (!op) {
      logging::Error("sweep unwritten draft: account", op.error());
      continue;
    }
    // Read again inside the gate: the first read had no attachments.
    auto draft = drafts_.Get(op->ctx(), listed.ID);
    if (!draft) continue;
    if (!draft->Attachments.empty() || !draft->ProviderMessageID.empty()) continue;
    auto queued = outbox_.HasPendingSaveDraft(op->ctx(), draft->AccountID, draft->ID);
    auto sending = outbox_.HasPendingSend(op->ctx(), draft->AccountID, draft->ID);
    if (!queued || *queued || !sending || *sending) continue;
    if (auto st = discardLocalDraft(op->ctx(), *draft); !st) {
      logging::Error("sweep unwritten draft", st.error());
      continue;
    }
    swept++;
  }
  return swept;
}

base::Status Compose::discardLocalDraft(const base::Context& op_ctx, const model::Draft& draft) {
  auto attachments = TRY(drafts_.ListAttachments(op_ctx, draft.ID));

  // A send still queued for the draft goes with it. Without this the engine
  // would find the draft gone and drop the row, and whoever asks afterwards
  // (an agent's status) could not tell a discarded send from a sent one.
  // The dispatch lock keeps a send that is on the wire right now from
  // racing the delete: once we hold it, the row is either still queued, or
  // the draft is already gone because it went.
  std::optional<std::unique_lock<std::mutex>> dispatching;
  auto pending = TRY(outbox_.PendingSendAction(op_ctx, draft.AccountID, draft.ID));
  if (pending) {
    dispatching.emplace(runner_->dispatchLockFor(draft.AccountID));
    auto still = drafts_.Get(op_ctx, draft.ID);
    if (!still) {
      if (!isNotFound(still.error())) return still.error();
      logging::Print("discard too late: reason=sent");
      return ErrDiscardTooLate;
    }
    pending = TRY(outbox_.PendingSendAction(op_ctx, draft.AccountID, draft.ID));
    // A row past its first step was delivered: cancelling it now would only
    // lose the Sent copy and leave the server draft behind. It finishes
    // those steps now instead, whatever retry time it was waiting for.
    if (pending && !pending->Step.empty()) {
      dispatching.reset();
      logging::Printf("discard too late: reason=%s", pending->Step);
      TRY(outbox_.ResetAttemptTime(op_ctx, pending->ID, nowText()));
      runner_->DispatchNow(draft.AccountID);
      return ErrDiscardTooLate;
    }
  }

  for (const auto& a : attachments) removeAttachmentFile(a.LocalPath);

  auto tx = TRY(rw_->Begin(op_ctx));
  // The server copy is the one stored now, not the one `draft` was read
  // with: an upload that finished since recorded a new copy (and removes
  // the one it replaced), and only the new one would be left on the server.
  auto stored = repo::Drafts(tx).Get(op_ctx, draft.ID);
  if (!stored) {
    if (!isNotFound(stored.error())) return stored.error();
    return base::Ok();  // discarded meanwhile by another call
  }
  if (pending) TRY(repo::Outbox(tx).Complete(op_ctx, pending->ID));
  TRY(repo::Drafts(tx).Delete(op_ctx, draft.ID));
  repo::AgentDrafts ledger(tx);
  TRY(ledger.Unqueue(op_ctx, draft.ID));
  TRY(ledger.MarkDiscarded(op_ctx, draft.ID));
  // Queued with the delete: a stop in between would otherwise leave the
  // server copy with nothing here that still knows of it.
  const bool on_server = !stored->ProviderDraftID.empty();
  if (on_server) {
    TRY(repo::Outbox(tx).Enqueue(op_ctx,
                                 serverDraftDiscard(stored->AccountID, stored->ProviderDraftID)));
  }
  TRY(tx.Commit());
  dispatching.reset();
  if (pending) logging::Print("queued send cancelled by discard");
  if (on_server) runner_->DispatchNow(stored->AccountID);

  if (!stored->ProviderMessageID.empty()) {
    auto cleared =
        runner_->engine().DeleteDraftMirror(op_ctx, stored->AccountID, stored->ProviderMessageID);
    if (!cleared) logging::Error("clear synced Draft mirror after discard", cleared.error());
  }
  return base::Ok();
}

repo::OutboxAction Compose::serverDraftDiscard(const std::string& account_id,
                                               const std::string& provider_draft_id) const {
  repo::OutboxAction row;
  row.AccountID = account_id;
  row.Kind = std::string(repo::kOutboxDiscardDraft);
  row.Payload = repo::discardDraftActionPayload{provider_draft_id}.Encode();
  row.NextAttemptAt = nowText();
  return row;
}

base::Status Compose::enqueueServerDraftDiscard(const base::Context& op_ctx,
                                                const std::string& account_id,
                                                const std::string& provider_draft_id) {
  if (provider_draft_id.empty()) return base::Ok();
  TRY(outbox_.Enqueue(op_ctx, serverDraftDiscard(account_id, provider_draft_id)));
  runner_->DispatchNow(account_id);
  return base::Ok();
}

}  // namespace varlo::service
