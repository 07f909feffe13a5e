#include "internal/ical/invitation.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <date/date.h>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/ical/codec.h"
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

std::optional<int> Digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

int64_t ReadSequence(std::string_view s) {
  s = base::TrimAsciiSpace(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Midnight of a "YYYYMMDD" date as seconds since the epoch, when it is a real
// date within the range times can hold.
std::optional<std::chrono::seconds> ReadDate(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  auto y = Digits(s.substr(0, 4)), m = Digits(s.substr(4, 2)), d = Digits(s.substr(6, 2));
  if (!y || !m || !d || *y < 1678 || *y > 2261) return std::nullopt;
  date::year_month_day ymd{date::year{*y}, date::month(static_cast<unsigned>(*m)),
                           date::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(date::sys_days(ymd).time_since_epoch());
}

// DTSTART or DTEND as an instant: a DATE is midnight UTC; a date-time with "Z"
// is UTC; with a TZID the wall time in that zone; with neither, UTC.
std::optional<base::Time> ReadTime(const Property& p) {
  std::string_view v = p.Value;
  if (base::ToUpperAscii(p.FirstParam("VALUE")) == "DATE") {
    auto day = ReadDate(v);
    if (!day) return std::nullopt;
    return base::Time(*day);
  }
  bool utc = v.size() == 16 && v.back() == 'Z';
  if (!(v.size() == 15 || utc) || v[8] != 'T') return std::nullopt;
  auto day = ReadDate(v.substr(0, 8));
  auto h = Digits(v.substr(9, 2)), mi = Digits(v.substr(11, 2)), s = Digits(v.substr(13, 2));
  if (!day || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  std::chrono::seconds wall =
      *day + std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*s);
  if (utc) return base::Time(wall);
  std::string tzid = p.FirstParam("TZID");
  if (!tzid.empty()) return LocalToUTC(wall, tzid);
  return base::Time(wall);
}

model::Address ReadCalAddress(const Property& p) {
  std::string_view value = base::TrimAsciiSpace(p.Value);
  std::string lower = base::ToLowerAscii(value);
  size_t at = lower.find("mailto:");
  std::string email(at == std::string::npos ? value : value.substr(at + 7));
  return {p.FirstParam("CN"), email};
}

const Component* FirstEvent(const Component& calendar) {
  for (const Component& c : calendar.Children) {
    if (c.Name == "VEVENT") return &c;
  }
  return nullptr;
}

std::string BasicUTC(base::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return date::format("%Y%m%dT%H%M%SZ", secs);
}

}  // namespace

base::Result<Invitation> Parse(std::string_view ics) {
  auto decoded = Decode(ics);
  if (!decoded) return base::Errorf("ical: decode: %w", decoded.error());
  const Component& calendar = *decoded;
  const Component* event = FirstEvent(calendar);
  if (event == nullptr) return base::Error::New("ical: no VEVENT");

  Invitation inv;
  inv.UID = Text(*event, "UID");
  inv.Method = Raw(calendar, "METHOD");
  inv.Sequence = ReadSequence(Raw(*event, "SEQUENCE"));
  inv.Summary = Text(*event, "SUMMARY");
  inv.Description = Text(*event, "DESCRIPTION");
  inv.Location = Text(*event, "LOCATION");
  if (const Property* start = event->First("DTSTART")) {
    inv.Start = ReadTime(*start);
    inv.AllDay = base::ToUpperAscii(start->FirstParam("VALUE")) == "DATE";
    inv.TZID = start->FirstParam("TZID");
  }
  if (const Property* end = event->First("DTEND")) {
    inv.End = ReadTime(*end);
    inv.HasEnd = inv.End.has_value();
  }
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
  const Component* event = FirstEvent(*decoded);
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

  auto encoded = Encode(reply);
  if (!encoded) return base::Errorf("ical: encode reply: %w", encoded.error());
  return *encoded;
}

}  // namespace varlo::ical
