// AgentDrafts: the ledger of drafts that AI agents created.
//
// An agent may send or discard only a draft with a row here; the row
// outlives the draft (a sent draft leaves the drafts table) so a repeated
// send can still be answered, and the rolling daily send cap counts the
// rows' queue times. No mail content is stored.
//
// States: draft -> queued (MarkQueued) -> sent (MarkSent); queued -> draft
// (Unqueue); draft -> sent (MarkSent, a send the user made); draft ->
// discarded (MarkDiscarded); queued -> discarded (MarkVanished). A status
// change asked of a row in another state, or of a missing row, changes
// nothing and is no error. Times are RFC 3339 UTC texts supplied by the caller and compared as
// text.
//
// Thread-safety: holds only its querier; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace varlo::repo {

struct AgentDraft {
  std::string DraftID;
  std::string AccountID;
  std::string Agent;
  std::string Status;  // "draft", "queued", "sent" or "discarded"
  std::string CreatedAt;
  std::string QueuedAt;  // "" until queued
  std::string SentAt;    // "" until sent

  bool operator==(const AgentDraft&) const = default;
};

// What the daily send cap counts.
struct QueuedCount {
  int64_t count = 0;
  std::string oldest;  // smallest counted queue time; "" when count is 0
};

class AgentDrafts {
 public:
  explicit AgentDrafts(db::Querier& q) : q_(&q) {}

  // A new row in status draft; a draft id already recorded fails on the key.
  base::Status Record(const base::Context& ctx, std::string_view draft_id,
                      std::string_view account_id, std::string_view agent,
                      std::string_view created_at);
  // A missing row gives db::ErrNoRows.
  base::Result<AgentDraft> Get(const base::Context& ctx, std::string_view draft_id);
  // From draft or queued: queued, sent from `account_id`; an earlier queue
  // time is kept.
  base::Status MarkQueued(const base::Context& ctx, std::string_view draft_id,
                          std::string_view account_id, std::string_view queued_at);
  // From queued: back to draft, queue time cleared.
  base::Status Unqueue(const base::Context& ctx, std::string_view draft_id);
  // From queued, or from draft when the user sent the agent's draft from the
  // composer (the mail left, so it must not read as discarded later); an
  // earlier sent time is kept.
  base::Status MarkSent(const base::Context& ctx, std::string_view draft_id,
                        std::string_view sent_at);
  // From draft: discarded.
  base::Status MarkDiscarded(const base::Context& ctx, std::string_view draft_id);
  // From queued: discarded, for a queued draft that left the store without
  // a recorded send; the queue time stays, as the send was asked for.
  base::Status MarkVanished(const base::Context& ctx, std::string_view draft_id);
  // The account's rows queued at or after `since` (sent ones included).
  base::Result<QueuedCount> QueuedSince(const base::Context& ctx, std::string_view account_id,
                                        std::string_view since);
  // Deletes rows created before `cutoff` unless they are queued.
  base::Status Prune(const base::Context& ctx, std::string_view cutoff);

 private:
  db::Querier* q_;
};

inline AgentDrafts NewAgentDrafts(db::Querier& q) { return AgentDrafts(q); }

}  // namespace varlo::repo
