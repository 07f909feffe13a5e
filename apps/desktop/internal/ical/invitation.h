// Meeting invitations read from calendar parts, and the replies sent to their
// organisers.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/address.h"

namespace varlo::ical {

struct Attendee {
  model::Address Address;
  std::string Partstat;  // upper case; "" when absent
  std::string Role;      // upper case; "" when absent
  bool RSVP = false;

  bool operator==(const Attendee&) const = default;
};

// The event a calendar invites to: its series, the first VEVENT without a
// RECURRENCE-ID wherever it stands among the exceptions (which name single
// occurrences of it); the first VEVENT when every one is an exception.
// Fields that cannot be read stay empty.
struct Invitation {
  std::string UID;
  std::string Method;  // the calendar's METHOD as written; "" when absent
  int64_t Sequence = 0;
  std::string Summary;
  std::string Description;
  std::string Location;
  std::optional<base::Time> Start;  // UTC; unset when absent or unreadable
  std::optional<base::Time> End;    // DTEND, or DTSTART plus DURATION without one
  bool HasEnd = false;              // End was read
  bool AllDay = false;              // DTSTART is a DATE (VALUE=DATE or eight digits)
  std::string TZID;                 // DTSTART's TZID as written
  model::Address Organizer;
  std::vector<Attendee> Attendees;  // in order; those without an address left out
  std::string RRule;
  std::string Status;

  bool operator==(const Invitation&) const = default;
};

// Times: a DATE is midnight UTC, a date-time with "Z" UTC; one without "Z"
// and TZID is a floating time, the same wall time wherever the reader is,
// so it is read in `local_zone` (an IANA name or a POSIX rule, as
// LocalZone answers; UTC when empty or unknown); a
// TZID is read as an IANA or Windows zone name, else through the calendar's
// VTIMEZONE of that name, else through the zone a prefixed id or display
// name stands for (see ZoneFromLabel); a TZID none of these reads leaves the
// time unset.
//
// Errors: "ical: decode: ..." when the text is not an iCalendar object,
// "ical: no VEVENT" when it holds no event.
base::Result<Invitation> Parse(std::string_view ics, std::string_view local_zone);
// As above, floating times in the user's zone (LocalZone: TZ, else
// /etc/localtime), the zone the page shows times in.
base::Result<Invitation> Parse(std::string_view ics);

// The METHOD:REPLY calendar answering `request` for the attendee `address`
// (named `name` when not empty) with the participation status `partstat`:
// the request's time zones, then its series event (as Parse picks it)
// unchanged except that its
// attendees are replaced by this one, DTSTAMP is `now` and its alarms
// (VALARM) are left out. A CR or LF in a TEXT value is written as the
// "\n" escape.
//
// A double quote in the name is written as an apostrophe: iCalendar
// parameter values cannot hold one, and refusing would lose the answer.
//
// Errors: "ical: decode request: ...", "ical: request has no VEVENT",
// "ical: encode reply: ..." (e.g. the event has no UID).
base::Result<std::string> BuildReply(std::string_view request, std::string_view name,
                                     std::string_view address, std::string_view partstat,
                                     base::Time now);

}  // namespace varlo::ical
