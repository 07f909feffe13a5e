// Meetings: the bound service that answers a meeting invitation found in a
// message (accept, decline, maybe).
//
// The answer is stored locally at once, so the invitation card shows it, and
// goes to the organiser through an immediate "meeting_reply" outbox row that
// the sync engine turns into an iCalendar reply; there is no undo. An answer
// equal to one still waiting in the outbox queues nothing new, but is stored
// and dispatched again.
//
// Thread-safety: Respond may be called from several threads at once.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/model/meeting.h"
#include "internal/repo/meetings.h"
#include "internal/repo/outbox.h"
#include "internal/service/common/bound_json.h"
#include "internal/service/common/ctx.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {

// JSON: "message_id" (local id of the message that carries the
// invitation), "response" (the answer word as the page sends it).
struct RespondInput {
  std::string MessageID;
  std::string Response;
};
VARLO_SERVICE_JSON_READ_DECL(RespondInput);

// The stored answer of an answer word (matched exactly, case included):
// "accepted", "declined" or "tentative"; "" for any other word.
std::string meetingAnswerFor(const std::string& word);

class Meetings {
 public:
  // `rw` (the read-write handle) and the runner must outlive the service.
  Meetings(db::DB& rw, SyncRunner& runner, CtxFn ctx, base::Clock clock = base::SystemClock());

  // Stores the answer, queues the reply (unless the same one is still
  // queued), asks the runner to dispatch, and returns the invitation as read
  // back. Errors: "meetings: message %s has no invite", "meetings: this
  // meeting was cancelled", "meetings: you are not an attendee of this
  // invitation", "meetings: invalid response %q", "meetings: no account for
  // message %s", "account removal is already in progress", or the store's.
  // Nothing is written unless every check passed.
  base::Result<model::MeetingRequest> Respond(const RespondInput& in);

 private:
  repo::Meetings meetings_;
  repo::Outbox outbox_;
  SyncRunner* runner_;
  CtxFn ctx_;
  base::Clock clock_;
};

}  // namespace varlo::service
