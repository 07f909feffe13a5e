/*
 * Keeps invitations and answers in two tables and brings them together on read. Upsert writes one
 * invitation row per message, with organizer and attendees as JSON text, and SetResponse writes
 * one answer row per account and event UID. Neither write touches the other's table, so a changed
 * invitation leaves the answer alone. GetByMessage joins the two and works out from their sequence
 * numbers whether the answer is out of date. The lookups by message turn a missing row into
 * nullopt and pass other errors on.
 */
#include "internal/repo/meetings.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace varlo::repo {

namespace {

// A list that fails to encode is stored as an empty one, so that bad attendee data does not keep
// the invitation itself from being saved.
std::string EncodeAttendees(const std::vector<model::Address>& attendees) {
  try {
    return base::EncodeJSON(nlohmann::ordered_json(attendees));
  } catch (const std::exception&) {
    return "[]";
  }
}

}  // namespace

base::Status Meetings::Upsert(const base::Context& ctx, std::string_view account_id,
                              const model::MeetingRequest& r, std::string_view raw_ics) {
  // An empty vector converts to [] (never null), which is what the column holds.
  const std::string organizer = base::EncodeJSON(nlohmann::ordered_json(r.Organizer));
  const std::string attendees = EncodeAttendees(r.Attendees);
  // Values are bound by position, so a new column has to be added at the same place in the column
  // list and the arguments, with a placeholder and an entry in the update list. account_id is
  // absent from that update list, which is why a row keeps its first account. The raw text is
  // bound as a blob because it may hold NUL bytes.
  TRY(q_->Exec(ctx,
               "INSERT INTO meeting_requests (message_id, account_id, uid, method, sequence, "
               "summary, description, location, starts_at, ends_at, all_day, tz_label, "
               "organizer_json, attendees_json, recurrence, status, is_attendee, raw_ics) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT(message_id) DO UPDATE SET uid = excluded.uid, "
               "method = excluded.method, sequence = excluded.sequence, "
               "summary = excluded.summary, description = excluded.description, "
               "location = excluded.location, starts_at = excluded.starts_at, "
               "ends_at = excluded.ends_at, all_day = excluded.all_day, "
               "tz_label = excluded.tz_label, organizer_json = excluded.organizer_json, "
               "attendees_json = excluded.attendees_json, recurrence = excluded.recurrence, "
               "status = excluded.status, is_attendee = excluded.is_attendee, "
               "raw_ics = excluded.raw_ics",
               r.MessageID, account_id, r.UID, r.Method, r.Sequence, r.Summary, r.Description,
               r.Location, r.StartsAt, r.EndsAt, r.AllDay, r.TZLabel, organizer, attendees,
               r.Recurrence, r.Status, r.IsAttendee, db::Blob{std::string(raw_ics)}));
  return base::Ok();
}

base::Result<std::optional<StoredMeeting>> Meetings::GetByMessage(const base::Context& ctx,
                                                                  std::string_view message_id) {
  StoredMeeting m;
  model::MeetingRequest& r = m.request;
  std::string organizer, attendees;
  db::Blob raw;
  // Both are optional because the LEFT JOIN yields NULL for them when the event has no answer yet.
  std::optional<std::string> response;
  std::optional<int64_t> answered_sequence;
  // The join uses account and UID, so an answer is found whichever message carries the event.
  // Within the SQL, r is the answer table, while r in the Scan arguments is the request. Scan
  // fills its arguments in the order of the selected columns.
  auto st = q_->QueryRow(ctx,
                         "SELECT q.message_id, q.uid, q.method, q.sequence, q.summary, "
                         "q.description, q.location, q.starts_at, q.ends_at, q.all_day, "
                         "q.tz_label, q.organizer_json, q.attendees_json, q.recurrence, q.status, "
                         "q.is_attendee, q.raw_ics, r.response, r.sequence "
                         "FROM meeting_requests q LEFT JOIN meeting_responses r "
                         "ON r.account_id = q.account_id AND r.uid = q.uid "
                         "WHERE q.message_id = ?",
                         message_id)
                .Scan(r.MessageID, r.UID, r.Method, r.Sequence, r.Summary, r.Description,
                      r.Location, r.StartsAt, r.EndsAt, r.AllDay, r.TZLabel, organizer, attendees,
                      r.Recurrence, r.Status, r.IsAttendee, raw, response, answered_sequence);
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<StoredMeeting>();
    return st.error();
  }
  // Stored JSON that no longer decodes must not hide the invitation itself.
  if (auto org = base::DecodeJSON<model::Address>(organizer)) r.Organizer = std::move(*org);
  if (auto list = base::DecodeJSON<std::vector<model::Address>>(attendees)) {
    r.Attendees = std::move(*list);
  }
  // Without an answer row both fields keep their defaults, so an invitation that was never
  // answered does not have NeedsResponse set here.
  if (response) {
    r.MyResponse = *response;
    // An answer given to sequence 0 needs renewing once the invitation is at 1, as 0 < 1;
    // answering again with sequence 1 clears it, as 1 < 1 is false. A NULL sequence counts as 0.
    r.NeedsResponse = answered_sequence.value_or(0) < r.Sequence;
  }
  m.raw_ics = std::move(raw.bytes);
  return std::optional<StoredMeeting>(std::move(m));
}

base::Result<std::optional<std::string>> Meetings::AccountID(const base::Context& ctx,
                                                             std::string_view message_id) {
  std::string account_id;
  auto st =
      q_->QueryRow(ctx, "SELECT account_id FROM meeting_requests WHERE message_id = ?", message_id)
          .Scan(account_id);
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return st.error();
  }
  return std::optional<std::string>(std::move(account_id));
}

base::Status Meetings::SetResponse(const base::Context& ctx, std::string_view account_id,
                                   std::string_view uid, std::string_view response,
                                   int64_t sequence, std::string_view responded_at) {
  // The last call wins: the stored sequence and time are overwritten without being compared, so
  // callers must make these calls in the order the answers were given.
  TRY(q_->Exec(ctx,
               "INSERT INTO meeting_responses (account_id, uid, response, sequence, responded_at) "
               "VALUES (?, ?, ?, ?, ?) "
               "ON CONFLICT(account_id, uid) DO UPDATE SET response = excluded.response, "
               "sequence = excluded.sequence, responded_at = excluded.responded_at",
               account_id, uid, response, sequence, responded_at));
  return base::Ok();
}

}  // namespace varlo::repo
