// Meeting invitations carried by fetched mail.

#include "internal/base/text.h"
#include "internal/ical/invitation.h"
#include "internal/logging/logging.h"
#include "internal/sync/engine.h"
#include "internal/sync/helpers.h"

namespace varlo::sync {

// Stores the invitation or cancellation in a message's calendar part. A missing, empty or
// unparsable part counts as success, so it cannot fail the caller's sync; only a failed Upsert is
// returned.
base::Status Engine::reconcileCalendar(const base::Context& ctx, repo::Meetings& meetings,
                                       const std::string& account_id, const std::string& message_id,
                                       const std::string& account_email,
                                       const std::optional<provider::CalendarPart>& part) {
  if (!part || part->Content.empty()) return base::Ok();
  auto inv = ical::Parse(part->Content);
  if (!inv) {
    logging::Error("parse calendar part during sync", inv.error());
    return base::Ok();
  }
  // Lower-casing makes "REQUEST" and "request" equal. Other methods, such as a reply, are ignored.
  std::string method = base::ToLowerAscii(inv->Method);
  if (method != "request" && method != "cancel") return base::Ok();
  return meetings.Upsert(ctx, account_id, toMeetingRequest(message_id, account_email, *inv),
                         part->Content);
}

}  // namespace varlo::sync
