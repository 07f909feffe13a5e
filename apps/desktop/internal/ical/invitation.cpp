#include "internal/ical/invitation.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <date/date.h>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/ical/codec.h"
#include "internal/ical/datetime.h"
#include "internal/ical/vtimezone.h"
#include "internal/ical/zone.h"

namespace varlo::ical {
namespace {

std::string Text(const Component& c, std::string_view name) {
  const Property* p = c.First(name);
  return p ? TextOf(*p) : "";
}

std::string Raw(const Component& c, std::string_view name) {
  const Property* p = c.First(name);
  return p ? p->Value : "";
}

int64_t ReadSequence(std::string_view s) {
  s = base::TrimAsciiSpace(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// The instant of a wall time in the zone `tzid`: a zone the tz database or
// ICU's Windows table knows; else the calendar's own VTIMEZONE of that name;
// else a zone the label stands for (a prefixed id, a display name).
std::optional<base::Time> ZonedToUTC(std::chrono::seconds wall, std::string_view tzid,
                                     const Component& calendar) {
  // A time outside what Time holds is never read, so no zone is worked out.
  if (!ToTime(wall)) return std::nullopt;
  std::optional<std::chrono::seconds> offset = ZoneOffset(wall, tzid);
  if (!offset) {
    if (const Component* zone = FindTimezone(calendar, tzid)) offset = OffsetByRules(wall, *zone);
  }
  if (!offset) {
    if (std::optional<std::string> name = ZoneFromLabel(tzid)) offset = ZoneOffset(wall, *name);
  }
  if (!offset) return std::nullopt;
  return ToTime(wall - *offset);
}

// DTSTART or DTEND as written: a DATE (with VALUE=DATE or without it) or a
// DATE-TIME; nullopt when unreadable or VALUE=DATE holds a time.
std::optional<WallTime> ReadWall(const Property& p) {
  std::optional<WallTime> t = ReadDateTime(p.Value);
  if (t && !t->date_only && base::ToUpperAscii(p.FirstParam("VALUE")) == "DATE") {
    return std::nullopt;
  }
  return t;
}

// A wall time of the property as an instant: a DATE is midnight UTC; a
// date-time with "Z" is UTC; with a TZID the wall time in that zone; with
// neither, a floating time: the wall time in the reader's own zone.
std::optional<base::Time> ToUTC(const Property& p, const WallTime& t, const Component& calendar,
                                std::string_view local_zone) {
  if (t.date_only || t.utc) return ToTime(t.wall);
  std::string tzid = p.FirstParam("TZID");
  if (!tzid.empty()) return ZonedToUTC(t.wall, tzid, calendar);
  if (!ToTime(t.wall)) return std::nullopt;
  std::optional<std::chrono::seconds> offset = LocalOffset(t.wall, local_zone);
  return ToTime(t.wall - offset.value_or(std::chrono::seconds(0)));
}

// The end DTSTART plus DURATION gives: days and weeks on the wall clock (a
// day stays a day across a clock change), hours and smaller exactly.
std::optional<base::Time> EndByDuration(const Property& start, const Property& duration,
                                        const Component& calendar, std::string_view local_zone) {
  std::optional<WallTime> t = ReadWall(start);
  std::optional<Duration> d = ReadDuration(base::TrimAsciiSpace(duration.Value));
  if (!t || !d) return std::nullopt;
  t->wall += d->nominal;
  std::optional<base::Time> end = ToUTC(start, *t, calendar, local_zone);
  if (!end) return std::nullopt;
  return ToTime(std::chrono::floor<std::chrono::seconds>(*end).time_since_epoch() + d->exact);
}

model::Address ReadCalAddress(const Property& p) {
  std::string_view value = base::TrimAsciiSpace(p.Value);
  std::string lower = base::ToLowerAscii(value);
  size_t at = lower.find("mailto:");
  std::string email(at == std::string::npos ? value : value.substr(at + 7));
  return {p.FirstParam("CN"), email};
}

// The series: an exception (with RECURRENCE-ID) may come first in the
// file, and taking it would show one changed occurrence as the meeting.
const Component* SeriesEvent(const Component& calendar) {
  const Component* first = nullptr;
  for (const Component& c : calendar.Children) {
    if (c.Name != "VEVENT") continue;
    if (c.First("RECURRENCE-ID") == nullptr) return &c;
    if (first == nullptr) first = &c;
  }
  return first;
}

// Whether a property's value is TEXT (RFC 5545's default for properties it
// does not define), where a line break has an escape.
bool IsTextValued(const Property& p) {
  std::string type = base::ToUpperAscii(p.FirstParam("VALUE"));
  if (!type.empty()) return type == "TEXT";
  return !base::IsOneOf(p.Name,
                        {"ATTACH",   "ATTENDEE", "COMPLETED",     "CREATED",    "DTEND",
                         "DTSTAMP",  "DTSTART",  "DUE",           "DURATION",   "EXDATE",
                         "FREEBUSY", "GEO",      "LAST-MODIFIED", "ORGANIZER",  "PERCENT-COMPLETE",
                         "PRIORITY", "RDATE",    "RECURRENCE-ID", "REPEAT",     "RRULE",
                         "SEQUENCE", "TRIGGER",  "TZOFFSETFROM",  "TZOFFSETTO", "TZURL",
                         "URL"});
}

// A bare CR, LF or CRLF in a TEXT value becomes the "\n" escape; other values
// keep theirs, and the encoder refuses them.
void EscapeLineBreaks(Component& c) {
  for (Property& p : c.Props) {
    if (p.Value.find_first_of("\r\n") == std::string::npos || !IsTextValued(p)) continue;
    std::string escaped;
    for (size_t i = 0; i < p.Value.size(); ++i) {
      char ch = p.Value[i];
      if (ch != '\r' && ch != '\n') {
        escaped += ch;
        continue;
      }
      if (ch == '\r' && i + 1 < p.Value.size() && p.Value[i + 1] == '\n') ++i;
      escaped += "\\n";
    }
    p.Value = std::move(escaped);
  }
  for (Component& child : c.Children) EscapeLineBreaks(child);
}

std::string BasicUTC(base::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return date::format("%Y%m%dT%H%M%SZ", secs);
}

}  // namespace

base::Result<Invitation> Parse(std::string_view ics) { return Parse(ics, LocalZone()); }

base::Result<Invitation> Parse(std::string_view ics, std::string_view local_zone) {
  auto decoded = Decode(ics);
  if (!decoded) return base::Errorf("ical: decode: %w", decoded.error());
  const Component& calendar = *decoded;
  const Component* event = SeriesEvent(calendar);
  if (event == nullptr) return base::Error::New("ical: no VEVENT");

  Invitation inv;
  inv.UID = Text(*event, "UID");
  inv.Method = Raw(calendar, "METHOD");
  inv.Sequence = ReadSequence(Raw(*event, "SEQUENCE"));
  inv.Summary = Text(*event, "SUMMARY");
  inv.Description = Text(*event, "DESCRIPTION");
  inv.Location = Text(*event, "LOCATION");
  const Property* start = event->First("DTSTART");
  if (start != nullptr) {
    std::optional<WallTime> t = ReadWall(*start);
    if (t) inv.Start = ToUTC(*start, *t, calendar, local_zone);
    inv.AllDay = base::ToUpperAscii(start->FirstParam("VALUE")) == "DATE" || (t && t->date_only);
    inv.TZID = start->FirstParam("TZID");
  }
  if (const Property* end = event->First("DTEND")) {
    std::optional<WallTime> t = ReadWall(*end);
    if (t) inv.End = ToUTC(*end, *t, calendar, local_zone);
  } else if (const Property* duration = event->First("DURATION"); duration && start) {
    inv.End = EndByDuration(*start, *duration, calendar, local_zone);
  }
  inv.HasEnd = inv.End.has_value();
  if (const Property* organizer = event->First("ORGANIZER")) {
    inv.Organizer = ReadCalAddress(*organizer);
  }
  for (const Property& p : event->Props) {
    if (p.Name != "ATTENDEE") continue;
    Attendee a;
    a.Address = ReadCalAddress(p);
    if (a.Address.Email.empty()) continue;
    a.Partstat = base::ToUpperAscii(p.FirstParam("PARTSTAT"));
    a.Role = base::ToUpperAscii(p.FirstParam("ROLE"));
    a.RSVP = base::ToUpperAscii(p.FirstParam("RSVP")) == "TRUE";
    inv.Attendees.push_back(std::move(a));
  }
  inv.RRule = Raw(*event, "RRULE");
  inv.Status = Raw(*event, "STATUS");
  return inv;
}

base::Result<std::string> BuildReply(std::string_view request, std::string_view name,
                                     std::string_view address, std::string_view partstat,
                                     base::Time now) {
  auto decoded = Decode(request);
  if (!decoded) return base::Errorf("ical: decode request: %w", decoded.error());
  const Component* event = SeriesEvent(*decoded);
  if (event == nullptr) return base::Error::New("ical: request has no VEVENT");

  Component reply{"VCALENDAR",
                  {{"VERSION", {}, "2.0"},
                   {"PRODID", {}, "-//varlo//meeting-reply//EN"},
                   {"METHOD", {}, "REPLY"}},
                  {}};
  for (const Component& c : decoded->Children) {
    if (c.Name == "VTIMEZONE") reply.Children.push_back(c);
  }
  Component answer = *event;
  // The organiser's reminders are theirs; a reply carries none.
  std::erase_if(answer.Children, [](const Component& c) { return c.Name == "VALARM"; });
  answer.Remove("ATTENDEE");
  answer.Remove("DTSTAMP");
  answer.Props.push_back({"DTSTAMP", {}, BasicUTC(now)});
  Property attendee{"ATTENDEE", {}, "mailto:" + std::string(address)};
  if (!name.empty()) {
    std::string cn(name);
    std::replace(cn.begin(), cn.end(), '"', '\'');
    attendee.Params.push_back({"CN", {cn}});
  }
  attendee.Params.push_back({"PARTSTAT", {base::ToUpperAscii(partstat)}});
  answer.Props.push_back(std::move(attendee));
  reply.Children.push_back(std::move(answer));
  EscapeLineBreaks(reply);

  auto encoded = Encode(reply);
  if (!encoded) return base::Errorf("ical: encode reply: %w", encoded.error());
  return *encoded;
}

}  // namespace varlo::ical
