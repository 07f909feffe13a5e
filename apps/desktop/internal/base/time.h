// Points in time and the text forms mail, IMAP, HTTP and our own storage use.
//
// Time is an instant with nanosecond resolution (UTC, no zone). ZonedTime adds
// the zone offset a text was written in, for the places where that offset
// must survive (an IMAP APPEND date, a message's Date header).
//
// The database, the outbox and the page exchange times as RFC 3339 UTC text
// with whole seconds and "Z" (FormatRFC3339); every such text has one form so
// text order is time order.
//
// Time{} (the Unix epoch) stands in for "no time": readers that have nothing
// to report return it, and IsZeroTime tests for it.
//
// Parsers never throw; they return an Error whose text names the input. Times
// that do not fit Time's range (about the years 1678 to 2261) are refused.
//
// Thread-safety: everything here is a pure function or a value.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varlo::base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time; injected so that tests can fix it.
using Clock = std::function<Time()>;

// The system clock.
Time Now();
Clock SystemClock();
// A clock that always answers `t` (for tests and replays).
Clock FixedClock(Time t);

inline bool IsZeroTime(Time t) { return t == Time{}; }

// An instant together with the zone offset its text carried.
struct ZonedTime {
  Time time;
  std::chrono::seconds offset{0};  // east of UTC

  bool operator==(const ZonedTime&) const = default;
};

// RFC 3339 as Go's time.Parse(time.RFC3339, s) reads it: "T" and "Z" in upper
// case, an optional fraction of a second (after "." or ","; digits beyond
// nanoseconds are dropped), "Z" or an offset ±hh:mm. Fields are range-checked
// (the day against its month).
Result<Time> ParseRFC3339(std::string_view s);
Result<ZonedTime> ParseRFC3339Zoned(std::string_view s);

// "2006-01-02T15:04:05Z" in UTC; a fraction of a second is dropped (the
// time is floored to the second, as Go's formatting does).
std::string FormatRFC3339(Time t);
// As above in the carried offset: "2006-01-02T15:04:05+02:00" ("Z" for +00:00).
std::string FormatRFC3339(const ZonedTime& t);
// UTC with the fraction of a second, trailing zeros trimmed (none when whole):
// "2006-01-02T15:04:05.5Z".
std::string FormatRFC3339Nano(Time t);

// A Date header as real mail writes it (RFC 5322 with its obsolete forms):
// optional day name, day and month in either order, two- or three-digit
// years (RFC 5322 section 4.3), seconds optional, numeric or named zones (the
// obsolete US zones, UT/GMT/Z; military letters and unknown names count as
// UTC), comments anywhere, folding white space. A missing zone counts as UTC.
Result<ZonedTime> ParseRFC5322Date(std::string_view s);
// "Mon, 02 Jan 2006 15:04:05 -0700".
std::string FormatRFC5322Date(const ZonedTime& t);
std::string FormatRFC5322Date(Time t);  // in UTC, "+0000"

// IMAP date-time (RFC 3501 / 9051): day of one or two digits, optionally
// preceded by a space; month name in any case; four-digit year; hour of one or
// two digits; minutes; seconds with an optional fraction; zone ±hhmm. The
// error describes the mismatch (callers wrap it, e.g. "in date-time: %v").
Result<ZonedTime> ParseIMAPDateTime(std::string_view s);
// " 2-Jan-2006 15:04:05 -0700": always 26 characters, day padded by a space
// (RFC 3501 date-day-fixed), in the carried offset without conversion.
std::string FormatIMAPDateTime(const ZonedTime& t);

// IMAP date ("2-Jan-2006", also "02-Jan-2006"), read as midnight UTC.
Result<Time> ParseIMAPDate(std::string_view s);
// The calendar day of `t` in its own offset: "1-Feb-2024".
std::string FormatIMAPDate(const ZonedTime& t);

// An HTTP date in the three forms of HTTP/1.1, tried in order: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37
// GMT") and asctime ("Sun Nov  6 08:49:37 1994").
Result<Time> ParseHTTPDate(std::string_view s);
// IMF-fixdate in GMT.
std::string FormatHTTPDate(Time t);

}  // namespace varlo::base
