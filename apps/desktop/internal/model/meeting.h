// A meeting invitation found in a message.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/address.h"
#include "internal/model/json_support.h"

namespace varlo::model {

struct MeetingRequest {
  std::string MessageID;           // "message_id"
  std::string UID;                 // "uid"
  std::string Method;              // "method"
  int64_t Sequence = 0;            // "sequence"
  std::string Summary;             // "summary"
  std::string Description;         // "description"
  std::string Location;            // "location"
  std::string StartsAt;            // "starts_at"
  std::string EndsAt;              // "ends_at"
  bool AllDay = false;             // "all_day"
  std::string TZLabel;             // "tz_label"
  Address Organizer;               // "organizer"
  std::vector<Address> Attendees;  // "attendees"
  std::string Recurrence;          // "recurrence"
  std::string Status;              // "status"
  bool IsAttendee = false;         // "is_attendee"
  // Derived when the invitation is read.
  std::string MyResponse;      // "my_response": "accepted", "tentative", "declined" or ""
  bool NeedsResponse = false;  // "needs_response"

  bool operator==(const MeetingRequest&) const = default;
};

VARLO_MODEL_JSON(MeetingRequest);

}  // namespace varlo::model
