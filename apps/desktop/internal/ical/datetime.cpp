/*
 * Reads iCalendar dates, times, offsets and durations into chrono values, returning nullopt for
 * text that does not fit. ReadDateTime chooses the form by length and shares ReadDate between both
 * forms. Results stay in whole seconds, which cover years that base::Time cannot, and ToTime is
 * the checked step from one to the other.
 */
#include "internal/ical/datetime.h"

#include <date/date.h>

#include <cstdint>

namespace varlo::ical {
namespace {

// Accepts digits only, so signs and blanks fail. It has no overflow check; the callers here pass
// at most four characters.
std::optional<int> Digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::chrono::seconds> ReadDate(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  auto y = Digits(s.substr(0, 4)), m = Digits(s.substr(4, 2)), d = Digits(s.substr(6, 2));
  if (!y || !m || !d || *y < 1) return std::nullopt;
  date::year_month_day ymd{date::year{*y}, date::month(static_cast<unsigned>(*m)),
                           date::day(static_cast<unsigned>(*d))};
  // ok() checks the day against its month and leap years: 20240229 passes and 20230229 does not.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(date::sys_days(ymd).time_since_epoch());
}

}  // namespace

std::optional<WallTime> ReadDateTime(std::string_view s) {
  if (s.size() == 8) {
    auto day = ReadDate(s);
    if (!day) return std::nullopt;
    return WallTime{*day, false, true};
  }
  bool utc = s.size() == 16 && s.back() == 'Z';
  // The length is settled before s[8] and the fixed substrings are read.
  if (!(s.size() == 15 || utc) || s[8] != 'T') return std::nullopt;
  auto day = ReadDate(s.substr(0, 8));
  auto h = Digits(s.substr(9, 2)), mi = Digits(s.substr(11, 2)), sec = Digits(s.substr(13, 2));
  // A second of 60 is refused. "19700102T010203" gives 86400 + 3600 + 120 + 3 = 90123 seconds.
  if (!day || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  return WallTime{
      *day + std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*sec), utc,
      false};
}

std::optional<std::chrono::seconds> ReadUTCOffset(std::string_view s) {
  if (s.size() != 5 && s.size() != 7) return std::nullopt;
  if (s[0] != '+' && s[0] != '-') return std::nullopt;
  auto h = Digits(s.substr(1, 2)), m = Digits(s.substr(3, 2));
  // The short form has no seconds and counts them as 0: "-0130" gives -5400.
  auto sec = s.size() == 7 ? Digits(s.substr(5, 2)) : std::optional<int>(0);
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  std::chrono::seconds offset =
      std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
  return s[0] == '-' ? -offset : offset;
}

std::optional<Duration> ReadDuration(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // The shortest duration has three characters, such as "P1D". A leading "-" fails here because
  // only "+" was stripped.
  if (!s.starts_with('P') || s.size() < 3) return std::nullopt;
  s.remove_prefix(1);
  Duration d;
  bool in_time = false, any = false;
  // Each number is capped so that the sum stays far inside 64-bit seconds.
  constexpr int64_t kMaxNumber = 100'000'000;
  while (!s.empty()) {
    if (s.front() == 'T') {
      if (in_time) return std::nullopt;
      in_time = true;
      s.remove_prefix(1);
      continue;
    }
    int64_t n = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      n = n * 10 + (s[i] - '0');
      // Checked after every digit, so n cannot overflow however many digits follow.
      if (n > kMaxNumber) return std::nullopt;
      ++i;
    }
    // Refuses a unit without a number and a number without a unit.
    if (i == 0 || i == s.size()) return std::nullopt;
    char unit = s[i];
    s.remove_prefix(i + 1);
    any = true;
    // "T" decides which units are allowed, so "M" counts only after it, as minutes. "P1DT2H30M"
    // gives one nominal day and 7200 + 1800 = 9000 exact seconds.
    if (!in_time && unit == 'W') {
      d.nominal += std::chrono::days(7 * n);
    } else if (!in_time && unit == 'D') {
      d.nominal += std::chrono::days(n);
    } else if (in_time && unit == 'H') {
      d.exact += std::chrono::hours(n);
    } else if (in_time && unit == 'M') {
      d.exact += std::chrono::minutes(n);
    } else if (in_time && unit == 'S') {
      d.exact += std::chrono::seconds(n);
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  return d;
}

std::optional<base::Time> ToTime(std::chrono::seconds since_epoch) {
  using namespace std::chrono;
  // The whole years that nanoseconds in 64 bits hold: 1678 to 2261.
  static const seconds kMin =
      duration_cast<seconds>(date::sys_days(date::year{1678} / 1 / 1).time_since_epoch());
  // The first second of 2262 is the exclusive end, so the last second of 2261 still converts.
  static const seconds kMax =
      duration_cast<seconds>(date::sys_days(date::year{2262} / 1 / 1).time_since_epoch());
  // The range is checked while the value is still in seconds, before base::Time is built from it.
  if (since_epoch < kMin || since_epoch >= kMax) return std::nullopt;
  return base::Time(since_epoch);
}

}  // namespace varlo::ical
