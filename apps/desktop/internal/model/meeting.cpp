/*
 * Converts a meeting invitation to and from JSON, with the organizer as a nested object and the
 * attendees as an array, both through the Address converters. The derived response fields travel
 * like the others and are not worked out again on reading.
 */
#include "internal/model/meeting.h"

#include "internal/model/json_support_impl.h"

namespace varlo::model {
namespace {

using json_internal::Field;

template <class J>
void WriteJSON(J& j, const MeetingRequest& v) {
  j = J::object();
  j["message_id"] = v.MessageID;
  j["uid"] = v.UID;
  j["method"] = v.Method;
  j["sequence"] = v.Sequence;
  j["summary"] = v.Summary;
  j["description"] = v.Description;
  j["location"] = v.Location;
  j["starts_at"] = v.StartsAt;
  j["ends_at"] = v.EndsAt;
  j["all_day"] = v.AllDay;
  j["tz_label"] = v.TZLabel;
  // A default Organizer is still written as an object with empty "name" and "email", not as null.
  j["organizer"] = v.Organizer;
  j["attendees"] = v.Attendees;
  j["recurrence"] = v.Recurrence;
  j["status"] = v.Status;
  j["is_attendee"] = v.IsAttendee;
  j["my_response"] = v.MyResponse;
  j["needs_response"] = v.NeedsResponse;
}

template <class J>
void ReadJSON(const J& j, MeetingRequest& v) {
  Field(j, "message_id", v.MessageID);
  Field(j, "uid", v.UID);
  Field(j, "method", v.Method);
  Field(j, "sequence", v.Sequence);
  Field(j, "summary", v.Summary);
  Field(j, "description", v.Description);
  Field(j, "location", v.Location);
  Field(j, "starts_at", v.StartsAt);
  Field(j, "ends_at", v.EndsAt);
  Field(j, "all_day", v.AllDay);
  Field(j, "tz_label", v.TZLabel);
  // Organizer is filled in place: an object holding only "email" leaves the name already in v,
  // whereas a present "attendees" array replaces the whole list.
  Field(j, "organizer", v.Organizer);
  Field(j, "attendees", v.Attendees);
  Field(j, "recurrence", v.Recurrence);
  Field(j, "status", v.Status);
  Field(j, "is_attendee", v.IsAttendee);
  Field(j, "my_response", v.MyResponse);
  Field(j, "needs_response", v.NeedsResponse);
}

}  // namespace

VARLO_MODEL_JSON_DEFINE(MeetingRequest)

}  // namespace varlo::model
