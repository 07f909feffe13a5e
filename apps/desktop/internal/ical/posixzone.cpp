/*
 * Parses a POSIX TZ rule into a PosixZone and works out which offset holds at a wall time. The
 * small readers take the view by reference and cut off the text they matched, so ReadPosixZone
 * chains them left to right and rejects whatever is left over. A reader that fails may already
 * have consumed part of the view, so callers give up at the first failure. PosixOffset has
 * ChangeDay place both changes in the year of the wall time and compares.
 */
#include "internal/ical/posixzone.h"

#include <date/date.h>

#include <cctype>

namespace varlo::ical {
namespace {

using std::chrono::seconds;

bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A zone abbreviation: three or more letters, or anything but ">" between
// angle brackets.
bool ReadName(std::string_view& s) {
  if (!s.empty() && s.front() == '<') {
    size_t close = s.find('>');
    // The opening bracket sits at index 0, so a closing one at 4 or later leaves at least three
    // characters between: "<+03>" passes, "<+3>" does not.
    if (close == std::string_view::npos || close < 4) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  size_t n = 0;
  while (n < s.size() && IsAlpha(s[n])) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

// Stops after max_digits and leaves further digits in the view, where the caller's next check
// meets them: "123" read with a limit of 2 gives 12 and leaves "3".
std::optional<int> ReadNumber(std::string_view& s, int max_digits) {
  int v = 0, n = 0;
  while (n < max_digits && n < static_cast<int>(s.size()) && IsDigit(s[n]))
    v = v * 10 + (s[n++] - '0');
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

// [+-]hh[:mm[:ss]], hours up to `max_hours`.
std::optional<seconds> ReadClock(std::string_view& s, int max_hours) {
  // The sign is kept apart until the end so that it covers minutes and seconds too: "-3:30" is
  // -(10800 + 1800) = -12600, and "-0:30" stays negative.
  int sign = 1;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  auto h = ReadNumber(s, 3);
  if (!h || *h > max_hours) return std::nullopt;
  int total = *h * 3600;
  for (int unit : {60, 1}) {
    if (s.empty() || s.front() != ':') break;
    s.remove_prefix(1);
    auto part = ReadNumber(s, 2);
    if (!part || *part > 59) return std::nullopt;
    total += *part * unit;
  }
  return seconds(sign * total);
}

std::optional<PosixChange> ReadChange(std::string_view& s) {
  PosixChange c;
  if (!s.empty() && s.front() == 'M') {
    s.remove_prefix(1);
    auto m = ReadNumber(s, 2);
    if (!m || *m < 1 || *m > 12 || s.empty() || s.front() != '.') return std::nullopt;
    s.remove_prefix(1);
    auto w = ReadNumber(s, 1);
    if (!w || *w < 1 || *w > 5 || s.empty() || s.front() != '.') return std::nullopt;
    s.remove_prefix(1);
    auto d = ReadNumber(s, 1);
    if (!d || *d > 6) return std::nullopt;
    c.month = *m;
    c.week = *w;
    c.weekday = *d;
  } else if (!s.empty() && s.front() == 'J') {
    s.remove_prefix(1);
    auto n = ReadNumber(s, 3);
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    c.kind = PosixChange::Kind::kJulianNoLeap;
    c.day = *n;
  } else {
    auto n = ReadNumber(s, 3);
    if (!n || *n > 365) return std::nullopt;
    c.kind = PosixChange::Kind::kDayOfYear;
    c.day = *n;
  }
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    // The C library takes change times from -167 to 167 hours.
    auto t = ReadClock(s, 167);
    if (!t) return std::nullopt;
    c.time = *t;
  }
  return c;
}

date::sys_days ChangeDay(const PosixChange& c, date::year y) {
  using namespace date;
  switch (c.kind) {
    case PosixChange::Kind::kMonthWeekDay: {
      auto m = month(static_cast<unsigned>(c.month));
      auto wd = weekday(static_cast<unsigned>(c.weekday));
      // Week 5 means the last such weekday, also in a month that has only four, where a fifth
      // would be no valid date.
      if (c.week == 5) return sys_days(y / m / wd[last]);
      return sys_days(y / m / wd[static_cast<unsigned>(c.week)]);
    }
    case PosixChange::Kind::kJulianNoLeap: {
      int n = c.day - 1;
      // J60 is 1 March in every year. Its n is 59, which in a leap year would land on 29 February,
      // so days from there on move by one.
      if (y.is_leap() && n >= 59) ++n;
      return sys_days(y / January / 1) + days(n);
    }
    case PosixChange::Kind::kDayOfYear:
      return sys_days(y / January / 1) + days(c.day);
  }
  return sys_days(y / January / 1);
}

}  // namespace

std::optional<PosixZone> ReadPosixZone(std::string_view s) {
  if (s.size() > 256) return std::nullopt;
  PosixZone z;
  if (!ReadName(s)) return std::nullopt;
  // POSIX counts offsets west of Greenwich; the zone keeps them east.
  auto standard = ReadClock(s, 24);
  if (!standard) return std::nullopt;
  // "JST-9" reads as -9 hours and is stored as +9.
  z.standard = -*standard;
  if (s.empty()) return z;
  if (!ReadName(s)) return std::nullopt;
  z.has_summer = true;
  z.summer = z.standard + std::chrono::hours(1);
  if (!s.empty() && s.front() != ',') {
    auto summer = ReadClock(s, 24);
    if (!summer) return std::nullopt;
    z.summer = -*summer;
  }
  if (s.empty()) {
    // No rule given: the C library falls back to the United States' rule.
    z.start = {PosixChange::Kind::kMonthWeekDay, 3, 2, 0};
    z.end = {PosixChange::Kind::kMonthWeekDay, 11, 1, 0};
    return z;
  }
  if (s.front() != ',') return std::nullopt;
  s.remove_prefix(1);
  auto start = ReadChange(s);
  if (!start || s.empty() || s.front() != ',') return std::nullopt;
  s.remove_prefix(1);
  auto end = ReadChange(s);
  if (!end || !s.empty()) return std::nullopt;
  z.start = *start;
  z.end = *end;
  return z;
}

seconds PosixOffset(const PosixZone& zone, seconds wall) {
  if (!zone.has_summer) return zone.standard;
  auto day = date::floor<date::days>(date::sys_seconds(wall));
  date::year y = date::year_month_day(day).year();
  // Both changes on the wall clock of the year the time falls in; the start
  // is written in standard time, the end in summer time.
  seconds start = date::sys_seconds(ChangeDay(zone.start, y)).time_since_epoch() + zone.start.time;
  seconds end = date::sys_seconds(ChangeDay(zone.end, y)).time_since_epoch() + zone.end.time;
  // With "EST5EDT" and a start at 02:00 this is one hour: 02:30 on that day still gets the
  // standard offset, 03:00 the summer one.
  seconds skipped = zone.summer - zone.standard;
  bool summer;
  if (start < end) {
    summer = wall >= start + skipped && wall < end;
  } else {
    // The start comes after the end, as in the southern hemisphere: summer time runs across New
    // Year, so it is whatever lies outside the standard stretch from end to start.
    summer = !(wall >= end && wall < start + skipped);
  }
  return summer ? zone.summer : zone.standard;
}

}  // namespace varlo::ical
