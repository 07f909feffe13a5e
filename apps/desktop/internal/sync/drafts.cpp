// Draft uploads and server discards from the outbox, the sweep that queues
// uploads, and the draft mirror messages.

#include "internal/sync/drafts.h"

#include <chrono>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/jsonfield.h"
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
  std::string id;
  if (auto st = base::ReadField(v, "provider_draft_id", id); !st) {
    return base::Errorf("outbox payload: %w", st.error());
  }
  return id;
}

}  // namespace

repo::DraftMirrorBody renderDraftMirror(const model::Draft& draft) {
  repo::DraftMirrorBody body;
  body.HTML = sanitize::HTML(draft.HTML);
  body.Text = draft.Text;
  body.Snippet = sanitize::Snippet(draft.Text, body.HTML);
  return body;
}

// A draft upload goes through steps as a send does: the draft it replaces
// is recorded with the row before the upload; the new copy, once stored, is
// recorded as the draft's together with the step; the replaced copy is
// removed last. A restart finds an upload it did not record by its
// Message-ID and removes whichever copy is not the current one.
base::Result<bool> Engine::dispatchSaveDraft(const base::Context& ctx, provider::Provider& p,
                                             const repo::OutboxAction& row) {
  auto draft = TRY(draftForAction(ctx, row));
  if (!draft) {
    // Sent or discarded since: a copy this row stored before the program
    // stopped would otherwise stay in Drafts for good.
    if (row.Sending) TRY(removeUploadCopies(ctx, p, row));
    return true;
  }
  if (row.Step == repo::kStepUploaded) return finishUpload(ctx, p, row, *draft);
  if (row.Sending) {
    auto resumed = TRY(resumeUpload(ctx, p, row, *draft));
    if (resumed) return *resumed;
  }
  if (!draft->Dirty()) {
    // An upload recorded just before the program stopped may still lack
    // its mirror, which was written in a transaction of its own.
    if (row.Sending) WriteDraftMirror(ctx, draft->ID);
    return false;
  }
  // A queued send carries the content; uploading too would race it.
  if (TRY(outbox_.HasPendingSend(ctx, draft->AccountID, draft->ID))) return false;
  auto built = TRY(outgoingFromDraft(ctx, *draft));

  auto d =
      TRY(delivery_.begin(ctx, p, row, model::kRoleDrafts,
                          {.Replaces = draft->ProviderDraftID, .ContentAt = draft->UpdatedAt}));
  if (d.gone) return true;
  delivery_.reached("save:marked", row);
  built.first.MessageID = d.messageID;
  built.first.Date = d.date;
  auto* staged = provider::Capability<provider::StagedDraftSaver>(p);
  auto done = report_.activity("Saving draft...");
  auto start = std::chrono::steady_clock::now();
  auto saved = staged ? staged->UploadDraft(ctx, built.first) : p.SaveDraft(ctx, built.first);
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
  delivery_.reached("save:uploaded", row);
  logging::Printf("draft upload succeeded: duration_ms=%d retry_count=%d", ms, row.Attempts);
  // Unrecorded, the new copy would be a stray beside the old: the row fails
  // and its retry finds the copy by its Message-ID.
  if (TRY(recordPushedDraft(ctx, *draft, *saved, draft->UpdatedAt))) {
    // Discarded while this copy was on its way: it goes too, or it would
    // stay in the server's Drafts with nothing here that knows of it.
    TRY(dropCopyOfGoneDraft(ctx, p, saved->ProviderDraftID));
    return true;
  }
  repo::OutboxAction uploaded = row;
  uploaded.Replaces = draft->ProviderDraftID;
  std::string at;
  delivery_.recordStep(row, repo::kStepUploaded, at);
  delivery_.reached("save:recorded", row);
  model::Draft current = *draft;
  current.ProviderDraftID = saved->ProviderDraftID;
  return finishUpload(ctx, p, uploaded, current);
}

base::Result<std::optional<bool>> Engine::resumeUpload(const base::Context& ctx,
                                                       provider::Provider& p,
                                                       const repo::OutboxAction& row,
                                                       const model::Draft& draft) {
  if (row.MessageID.empty()) return std::optional<bool>();
  auto found = TRY(p.FindByMessageID(ctx, row.MessageID, model::kRoleDrafts));
  if (found.empty()) return std::optional<bool>();
  logging::Printf("outbox %s: found on the server, not made again", row.Kind);
  // The newest copy becomes the draft's; any other copy of this row is a
  // leftover of an earlier attempt.
  std::string adopted_message = found.back();
  std::string adopted = TRY(p.DraftIDForMessage(ctx, adopted_message));
  for (size_t i = 0; i + 1 < found.size(); ++i) {
    auto other = p.DraftIDForMessage(ctx, found[i]);
    if (!other && base::Is(other.error(), provider::ErrDraftNotFound)) continue;
    if (!other) return other.error();
    if (*other != adopted) TRY(p.DeleteDraft(ctx, *other));
  }
  // The copy carries the content of the attempt that stored it; an edit
  // made since leaves the draft dirty for the next upload.
  std::string pushed_at = row.ContentAt.empty() ? draft.UpdatedAt : row.ContentAt;
  if (TRY(recordPushedDraft(ctx, draft, {adopted, adopted_message}, pushed_at))) {
    TRY(dropCopyOfGoneDraft(ctx, p, adopted));
    return std::optional<bool>(true);
  }
  std::string at;
  delivery_.recordStep(row, repo::kStepUploaded, at);
  delivery_.reached("save:recorded", row);
  model::Draft current = draft;
  current.ProviderDraftID = adopted;
  return std::optional<bool>(TRY(finishUpload(ctx, p, row, current)));
}

base::Result<bool> Engine::finishUpload(const base::Context& ctx, provider::Provider& p,
                                        const repo::OutboxAction& row, const model::Draft& draft) {
  // A mirror written in a transaction of its own may be missing after a
  // stop; writing it again changes nothing when it is there.
  WriteDraftMirror(ctx, draft.ID);
  if (!row.Replaces.empty() && row.Replaces != draft.ProviderDraftID) {
    base::Status removed = p.DeleteDraft(ctx, row.Replaces);
    if (!removed && !base::Is(removed.error(), provider::ErrDraftNotFound)) {
      // The new copy is recorded; the old one is tried again with the row.
      return removed.error();
    }
    delivery_.reached("save:replaced-deleted", row);
  }
  return false;
}

base::Status Engine::removeUploadCopies(const base::Context& ctx, provider::Provider& p,
                                        const repo::OutboxAction& row) {
  std::vector<std::string> drafts;
  if (!row.MessageID.empty()) {
    for (const std::string& m : TRY(p.FindByMessageID(ctx, row.MessageID, model::kRoleDrafts))) {
      auto id = p.DraftIDForMessage(ctx, m);
      if (!id && base::Is(id.error(), provider::ErrDraftNotFound)) continue;
      if (!id) return id.error();
      drafts.push_back(std::move(*id));
    }
  }
  if (!row.Replaces.empty()) drafts.push_back(row.Replaces);
  for (const std::string& id : drafts) {
    base::Status removed = p.DeleteDraft(ctx, id);
    if (!removed && !base::Is(removed.error(), provider::ErrDraftNotFound)) return removed;
  }
  return base::Ok();
}

base::Result<bool> Engine::recordPushedDraft(const base::Context& ctx, const model::Draft& draft,
                                             const provider::DraftResult& saved,
                                             std::string_view pushed_at) {
  // The pushed-at time is the content uploaded, so an edit made meanwhile
  // leaves the draft dirty for the next sweep.
  auto rekey =
      repo::DraftMirrors(db_).MarkPushed(base::Context::Background(), draft.ID,
                                         saved.ProviderDraftID, saved.ProviderMessageID, pushed_at);
  if (!rekey) {
    logging::Error("record pushed Draft", rekey.error());
    return rekey.error();
  }
  logging::Printf("draft mirror rekey: outcome=%s", *rekey);
  return *rekey == repo::kDraftMirrorRekeyMissingDraft;
}

base::Status Engine::dropCopyOfGoneDraft(const base::Context& ctx, provider::Provider& p,
                                         const std::string& provider_draft_id) {
  logging::Print("draft upload outlived its draft: removing the server copy");
  base::Status removed = p.DeleteDraft(ctx, provider_draft_id);
  if (!removed && !base::Is(removed.error(), provider::ErrDraftNotFound)) return removed.error();
  return base::Ok();
}

base::Result<bool> Engine::dispatchDiscardDraft(const base::Context& ctx, provider::Provider& p,
                                                const repo::OutboxAction& row) {
  auto draft_id = DiscardDraftID(row.Payload);
  if (!draft_id || draft_id->empty()) return true;
  auto done = report_.activity("Deleting draft...");
  auto deleted = p.DeleteDraft(ctx, *draft_id);
  done(deleted);
  if (!deleted && !base::Is(deleted.error(), provider::ErrDraftNotFound)) return deleted.error();
  report_.draftSynced(row.AccountID);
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
