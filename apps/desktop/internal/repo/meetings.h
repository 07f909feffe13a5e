// Meetings: the meeting invitations found in mail and the user's answers.
//
// An invitation is derived data of one message (it goes when the message
// goes) and keeps the raw calendar text a faithful reply is built from. The
// answer is keyed by account and event UID, not by message, so it survives
// the message being deleted and stored again and later updates of the event;
// it is joined to the invitation on every read.
//
// Thread-safety: holds only its querier; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/meeting.h"

namespace varlo::repo {

// An invitation as stored: the record with the answer joined, and the
// calendar part as received.
struct StoredMeeting {
  model::MeetingRequest request;
  std::string raw_ics;
};

class Meetings {
 public:
  explicit Meetings(db::Querier& q) : q_(&q) {}

  // Stores the invitation of `request.MessageID`; a stored one is replaced in
  // every column but its message and account. MyResponse and NeedsResponse
  // are not stored; the answer row is not touched.
  base::Status Upsert(const base::Context& ctx, std::string_view account_id,
                      const model::MeetingRequest& request, std::string_view raw_ics);
  // The message's invitation with the answer joined: MyResponse is the
  // answer, NeedsResponse true when the answer was given to an older
  // sequence. nullopt when the message has no invitation. Stored organizer
  // or attendee JSON that does not decode reads as empty.
  base::Result<std::optional<StoredMeeting>> GetByMessage(const base::Context& ctx,
                                                          std::string_view message_id);
  // The account of the message's invitation; nullopt when it has none.
  base::Result<std::optional<std::string>> AccountID(const base::Context& ctx,
                                                     std::string_view message_id);
  // Inserts or replaces the answer to the event (response: "accepted",
  // "tentative" or "declined"; anything else fails on the table's check).
  base::Status SetResponse(const base::Context& ctx, std::string_view account_id,
                           std::string_view uid, std::string_view response, int64_t sequence,
                           std::string_view responded_at);

 private:
  db::Querier* q_;
};

inline Meetings NewMeetings(db::Querier& q) { return Meetings(q); }

}  // namespace varlo::repo
