// DraftMirrors: the message that stands for a draft in its account's Drafts
// folder, in its conversation and in local search, before the server has a
// copy and without waiting for the next sync.
//
// The mirror is an ordinary message row keyed by the draft's server message
// id once an upload has given one, and until then by the local-only id
// "varlo-local:draft:<draft id>", which the first write stores as the draft's
// provider_message_id. A new mirror joins the thread of the draft's
// thread_provider_id (a reply joins its conversation) or a local thread of
// its own. After an upload MarkPushed re-keys it to the server's id, or drops
// it when a sync has already stored the server's copy.
//
// Each operation is one transaction on the write handle: the mirror, its
// thread, membership, body and index row change together or not at all.
// Outcomes other than failures come back without an error; database errors
// come back unchanged.
//
// Thread-safety: holds only its querier; safe for concurrent use. The render
// function runs while the transaction holds the write handle's only
// connection, so it must not use that handle.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/draft.h"

namespace varlo::repo {

// What the mirror shows of a draft, from the caller's renderer.
struct DraftMirrorBody {
  std::string HTML;
  std::string Text;
  std::string Snippet;
};

using DraftMirrorRender = std::function<DraftMirrorBody(const model::Draft& draft)>;

using DraftMirrorOutcome = std::string;
inline constexpr std::string_view kDraftMirrorMissingDraft = "missing_draft";
inline constexpr std::string_view kDraftMirrorSendPending = "send_pending";
inline constexpr std::string_view kDraftMirrorNoDraftsFolder = "no_drafts_folder";
inline constexpr std::string_view kDraftMirrorCreated = "created";
inline constexpr std::string_view kDraftMirrorUpdated = "updated";

struct DraftMirrorWrite {
  DraftMirrorOutcome Outcome;

  // Whether the write changed the mirror (created or updated it).
  bool Changed() const { return Outcome == kDraftMirrorCreated || Outcome == kDraftMirrorUpdated; }
};

using DraftMirrorRekeyOutcome = std::string;
inline constexpr std::string_view kDraftMirrorRekeyMissingDraft = "missing_draft";
inline constexpr std::string_view kDraftMirrorUnchanged = "unchanged";
inline constexpr std::string_view kDraftMirrorNoMirror = "no_mirror";
inline constexpr std::string_view kDraftMirrorMerged = "merged";
inline constexpr std::string_view kDraftMirrorRekeyed = "rekeyed";

class DraftMirrors {
 public:
  explicit DraftMirrors(db::Querier& q) : q_(&q) {}

  // Creates or updates the draft's mirror. Writes nothing when the draft is
  // gone ("missing_draft"), a send of it is queued ("send_pending") or its
  // account has no drafts-role folder ("no_drafts_folder").
  base::Result<DraftMirrorWrite> Write(const base::Context& ctx, std::string_view draft_id,
                                       const DraftMirrorRender& render);

  // Records an upload on the draft (server ids and the pushed updated_at)
  // and moves the mirror to the server's message id: "rekeyed", "merged"
  // into a copy a sync already stored, "unchanged" when the id stays,
  // "no_mirror" when there is none; "missing_draft" writes nothing. An
  // empty `provider_message_id` keeps the draft's current one.
  base::Result<DraftMirrorRekeyOutcome> MarkPushed(const base::Context& ctx,
                                                   std::string_view draft_id,
                                                   std::string_view provider_draft_id,
                                                   std::string_view provider_message_id,
                                                   std::string_view pushed_at);

 private:
  db::Querier* q_;
};

inline DraftMirrors NewDraftMirrors(db::Querier& q) { return DraftMirrors(q); }

}  // namespace varlo::repo
