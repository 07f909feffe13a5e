// Draft uploads and server discards from the outbox, the sweep that queues
// uploads, and the draft mirror messages.

#include "internal/sync/drafts.h"

#include <chrono>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/logging/logging.h"
#include "internal/model/folder.h"
#include "internal/sanitize/pipeline.h"
#include "internal/sanitize/snippet.h"
#include "internal/sync/engine.h"

namespace varlo::sync {

namespace {

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The server draft id of a "discard_draft" payload; an error when the text
// is not a JSON object of that form.
base::Result<std::string> DiscardDraftID(std::string_view payload) {
  auto v = TRY(base::ParseJSON(payload));
  if (v.is_null()) return std::string();
  if (!v.is_object()) return base::Error::New("outbox payload: not an object");
  auto it = v.find("provider_draft_id");
  if (it == v.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return base::Error::New("outbox payload: provider_draft_id is not a string");
  return it->get<std::string>();
}

}  // namespace

repo::DraftMirrorBody renderDraftMirror(const model::Draft& draft) {
  repo::DraftMirrorBody body;
  body.HTML = sanitize::HTML(draft.HTML);
  body.Text = draft.Text;
  body.Snippet = sanitize::Snippet(draft.Text, body.HTML);
  return body;
}

base::Result<bool> Engine::dispatchSaveDraft(const base::Context& ctx, provider::Provider& p,
                                             const repo::OutboxAction& row) {
  auto draft = TRY(draftForAction(ctx, row));
  if (!draft) return true;
  if (!draft->Dirty()) {
    // An upload recorded just before the program stopped may still lack
    // its mirror, which was written in a transaction of its own.
    if (row.Sending) WriteDraftMirror(ctx, draft->ID);
    return false;
  }
  // A queued send carries the content; uploading too would race it.
  if (TRY(outbox_.HasPendingSend(ctx, draft->AccountID, draft->ID))) return false;
  auto built = TRY(outgoingFromDraft(ctx, *draft));

  auto d = TRY(beginDelivery(ctx, p, row, model::kRoleDrafts));
  if (d.gone) return true;
  if (!d.found.empty()) {
    // The upload went through before the program stopped: take that server
    // draft rather than leave a second one beside it.
    auto draft_id = TRY(p.DraftIDForMessage(ctx, d.found.front()));
    return recordPushedDraft(ctx, *draft, {draft_id, d.found.front()});
  }
  built.first.MessageID = d.messageID;
  auto done = activity("Saving draft...");
  auto start = std::chrono::steady_clock::now();
  auto saved = p.SaveDraft(ctx, built.first);
  done(saved ? base::Ok() : base::Status(saved.error()));
  int64_t ms = MillisSince(start);
  if (!saved) {
    logging::Printf("draft upload failed: %s duration_ms=%d retry_count=%d",
                    logging::Classification(saved.error()), ms, row.Attempts);
    if (base::Is(saved.error(), provider::ErrMessageRejected)) {
      // Blocked only while unchanged: an edit since gets its own attempt.
      auto marked = drafts_.MarkUnpushable(ctx, draft->ID, draft->UpdatedAt);
      if (!marked) logging::Error("mark invalid Draft unpushable", marked.error());
      logging::Error("drop invalid Draft push", saved.error());
      return true;
    }
    return saved.error();
  }
  logging::Printf("draft upload succeeded: duration_ms=%d retry_count=%d", ms, row.Attempts);
  return recordPushedDraft(ctx, *draft, *saved);
}

bool Engine::recordPushedDraft(const base::Context& ctx, const model::Draft& draft,
                               const provider::DraftResult& saved) {
  // The pushed-at time is the content uploaded, so an edit made meanwhile
  // leaves the draft dirty for the next sweep.
  auto rekey = repo::DraftMirrors(db_).MarkPushed(ctx, draft.ID, saved.ProviderDraftID,
                                                  saved.ProviderMessageID, draft.UpdatedAt);
  if (!rekey) {
    logging::Error("record pushed Draft", rekey.error());
  } else {
    logging::Printf("draft mirror rekey: outcome=%s", *rekey);
    WriteDraftMirror(ctx, draft.ID);
  }
  return false;
}

base::Result<bool> Engine::dispatchDiscardDraft(const base::Context& ctx, provider::Provider& p,
                                                const repo::OutboxAction& row) {
  auto draft_id = DiscardDraftID(row.Payload);
  if (!draft_id || draft_id->empty()) return true;
  auto done = activity("Deleting draft...");
  auto deleted = p.DeleteDraft(ctx, *draft_id);
  done(deleted);
  if (!deleted && !base::Is(deleted.error(), provider::ErrDraftNotFound)) return deleted.error();
  if (draftSynced_) draftSynced_(row.AccountID);
  return false;
}

base::Result<std::vector<std::string>> Engine::EnqueueDirtyDraftPushes(const base::Context& ctx) {
  auto dirty = TRY(drafts_.ListDirty(ctx));
  std::vector<std::string> accounts;
  for (const auto& d : dirty) {
    if (d.PushBlocked()) continue;
    if (TRY(outbox_.HasPendingSaveDraft(ctx, d.AccountID, d.ID))) continue;
    if (TRY(outbox_.HasPendingSend(ctx, d.AccountID, d.ID))) continue;
    repo::OutboxAction row;
    row.AccountID = d.AccountID;
    row.Kind = std::string(repo::kOutboxSaveDraft);
    row.Payload = repo::sendActionPayload{d.ID}.Encode();
    row.NextAttemptAt = base::FormatRFC3339(now());
    TRY(outbox_.Enqueue(ctx, row));
    if (std::find(accounts.begin(), accounts.end(), d.AccountID) == accounts.end()) {
      accounts.push_back(d.AccountID);
    }
  }
  return accounts;
}

bool Engine::WriteDraftMirror(const base::Context& ctx, const std::string& draft_id) {
  auto start = std::chrono::steady_clock::now();
  auto written = repo::DraftMirrors(db_).Write(ctx, draft_id, renderDraftMirror);
  if (!written) {
    logging::Printf("draft mirror write failed: %s duration_ms=%d",
                    logging::Classification(written.error()), MillisSince(start));
    return false;
  }
  logging::Printf("draft mirror write: outcome=%s duration_ms=%d", written->Outcome,
                  MillisSince(start));
  return written->Changed();
}

base::Status Engine::deleteDraftMirror(const base::Context& ctx, const std::string& account_id,
                                       const std::string& mirror_provider_id) {
  TRY(deleteLocalMessages(ctx, account_id, {mirror_provider_id}));
  return base::Ok();
}

base::Status Engine::DeleteDraftMirror(const base::Context& ctx, const std::string& account_id,
                                       const std::string& mirror_provider_id) {
  return deleteDraftMirror(ctx, account_id, mirror_provider_id);
}

base::Status Engine::DeleteLocalMessages(const base::Context& ctx, const std::string& account_id,
                                         const std::vector<std::string>& provider_ids) {
  TRY(deleteLocalMessages(ctx, account_id, provider_ids));
  return base::Ok();
}

}  // namespace varlo::sync
