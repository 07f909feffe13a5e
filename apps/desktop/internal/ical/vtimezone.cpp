/*
 * Works out the UTC offset at a wall time from the VTIMEZONE component of a calendar. FindTimezone
 * picks the component; OffsetByRules turns its STANDARD and DAYLIGHT children into observances,
 * asks LatestOnset for the last onset of each that applies, and takes the new offset of the latest
 * among them. LatestOnset has YearOnsets expand a yearly rule one year at a time, and all
 * observances draw on one budget of steps. Input that cannot be read or exceeds a limit fails the
 * whole lookup with nullopt instead of giving a guessed offset.
 */
#include "internal/ical/vtimezone.h"

#include <date/date.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/base/text.h"
#include "internal/ical/datetime.h"

namespace varlo::ical {
namespace {

using std::chrono::days;
using std::chrono::seconds;

// Far more than any zone has; they bound the work hostile input can ask for.
constexpr size_t kMaxObservances = 100;
constexpr size_t kMaxListItems = 64;
constexpr size_t kMaxRDates = 1000;
// Years and onsets one reading may go through: a zone with rules from 1601
// counted to today takes a few thousand.
constexpr size_t kMaxSteps = 50'000;

struct WeekdayRule {
  int ordinal;       // 0: every such weekday of the month
  unsigned weekday;  // 0 = Sunday
};

struct Rule {
  int interval = 1;
  std::vector<unsigned> months;
  std::vector<WeekdayRule> weekdays;
  std::vector<int> month_days;
  std::optional<WallTime> until;
  std::optional<int64_t> count;
};

// Onsets here are wall times on the clock before the change, so onset - from is the instant in
// UTC.
struct Observance {
  seconds start{0};  // the first onset, a wall time in the offset before it
  seconds from{0}, to{0};
  std::optional<Rule> rule;
  std::vector<seconds> rdates;
};

// Keeps empty pieces, and gives one empty piece for empty input. A trailing ";" in a rule
// therefore yields a part without "=", which ReadRule rejects. The pieces point into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? s.npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::optional<int> SmallInteger(std::string_view s) {
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Six digits at most keep the sum below well inside an int.
  if (s.empty() || s.size() > 6) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::optional<WeekdayRule> ReadWeekday(std::string_view s) {
  static constexpr std::string_view kNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  if (s.size() < 2) return std::nullopt;
  std::string name = base::ToUpperAscii(s.substr(s.size() - 2));
  auto it = std::find(std::begin(kNames), std::end(kNames), name);
  if (it == std::end(kNames)) return std::nullopt;
  WeekdayRule rule{0, static_cast<unsigned>(it - std::begin(kNames))};
  std::string_view ordinal = s.substr(0, s.size() - 2);
  if (!ordinal.empty()) {
    auto n = SmallInteger(ordinal);
    if (!n || *n == 0 || *n < -5 || *n > 5) return std::nullopt;
    rule.ordinal = *n;
  }
  return rule;
}

// Appends to `out`, and may leave it partly filled on failure; ReadRule then drops the whole rule.
template <typename T, typename Read>
bool ReadList(std::string_view value, std::vector<T>& out, Read read) {
  std::vector<std::string_view> items = Split(value, ',');
  if (items.size() > kMaxListItems) return false;
  for (std::string_view item : items) {
    std::optional<T> v = read(item);
    if (!v) return false;
    out.push_back(*v);
  }
  return true;
}

std::optional<Rule> ReadRule(std::string_view text) {
  Rule rule;
  bool yearly = false;
  for (std::string_view part : Split(text, ';')) {
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = base::ToUpperAscii(part.substr(0, eq));
    std::string_view value = part.substr(eq + 1);
    bool ok = true;
    if (key == "FREQ") {
      yearly = base::EqualFoldAscii(value, "YEARLY");
    } else if (key == "INTERVAL") {
      auto n = SmallInteger(value);
      ok = n && *n >= 1;
      if (ok) rule.interval = *n;
    } else if (key == "BYMONTH") {
      ok = ReadList(value, rule.months, [](std::string_view s) -> std::optional<unsigned> {
        auto n = SmallInteger(s);
        if (!n || *n < 1 || *n > 12) return std::nullopt;
        return static_cast<unsigned>(*n);
      });
    } else if (key == "BYDAY") {
      ok = ReadList(value, rule.weekdays, ReadWeekday);
    } else if (key == "BYMONTHDAY") {
      ok = ReadList(value, rule.month_days, [](std::string_view s) -> std::optional<int> {
        auto n = SmallInteger(s);
        if (!n || *n == 0 || *n < -31 || *n > 31) return std::nullopt;
        return *n;
      });
    } else if (key == "UNTIL") {
      rule.until = ReadDateTime(value);
      ok = rule.until.has_value();
    } else if (key == "COUNT") {
      auto n = SmallInteger(value);
      ok = n && *n >= 1;
      // WKST is accepted but not used: weekday ordinals count within a month here, so the day a
      // week starts on changes nothing.
      if (ok) rule.count = *n;
    } else if (key != "WKST") {
      // BYSETPOS, BYYEARDAY, BYHOUR and the like: not how zones are written.
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  // Checked after the loop because FREQ may stand anywhere among the parts.
  if (!yearly) return std::nullopt;
  return rule;
}

std::optional<Observance> ReadObservance(const Component& c) {
  const Property* start = c.First("DTSTART");
  const Property* from = c.First("TZOFFSETFROM");
  const Property* to = c.First("TZOFFSETTO");
  if (start == nullptr || from == nullptr || to == nullptr) return std::nullopt;
  auto start_time = ReadDateTime(start->Value);
  auto from_offset = ReadUTCOffset(from->Value);
  auto to_offset = ReadUTCOffset(to->Value);
  if (!start_time || !from_offset || !to_offset) return std::nullopt;
  Observance o{start_time->wall, *from_offset, *to_offset, std::nullopt, {}};
  if (const Property* rrule = c.First("RRULE")) {
    o.rule = ReadRule(rrule->Value);
    if (!o.rule) return std::nullopt;
  }
  for (const Property& p : c.Props) {
    if (p.Name != "RDATE") continue;
    for (std::string_view item : Split(p.Value, ',')) {
      // A PERIOD's onset is its start.
      auto t = ReadDateTime(item.substr(0, item.find('/')));
      // The cap counts across all RDATE properties of the observance.
      if (!t || o.rdates.size() >= kMaxRDates) return std::nullopt;
      o.rdates.push_back(t->wall);
    }
  }
  return o;
}

// The onsets the rule gives in one year, in order, as wall times.
std::vector<seconds> YearOnsets(const Observance& o, const Rule& rule, int year) {
  date::sys_days start_day = std::chrono::floor<days>(date::sys_seconds(o.start));
  seconds time_of_day = o.start - start_day.time_since_epoch();
  date::year_month_day start_ymd(start_day);
  std::vector<unsigned> months = rule.months;
  if (months.empty()) months.push_back(static_cast<unsigned>(start_ymd.month()));
  std::vector<seconds> out;
  for (unsigned m : months) {
    date::year_month ym{date::year{year}, date::month{m}};
    unsigned last = static_cast<unsigned>((ym / date::last).day());
    // A negative day counts from the month's end: -1 in a month of 31 days is 31 + 1 - 1 = 31.
    // Next to weekdays the list only filters, so SU with days 8 to 14 gives the second Sunday.
    auto in_month_days = [&](unsigned d) {
      if (rule.month_days.empty()) return true;
      return std::any_of(rule.month_days.begin(), rule.month_days.end(), [&](int md) {
        return static_cast<int>(d) == (md > 0 ? md : static_cast<int>(last) + 1 + md);
      });
    };
    std::vector<unsigned> month_days;
    if (!rule.weekdays.empty()) {
      unsigned first_weekday = date::weekday(date::sys_days(ym / 1)).c_encoding();
      for (const WeekdayRule& w : rule.weekdays) {
        // Date of the first such weekday. In a month that begins on a Wednesday (3), Sunday (0)
        // gives 1 + (0 + 7 - 3) % 7 = 5; the 7 keeps the unsigned difference from wrapping.
        unsigned first = 1 + (w.weekday + 7 - first_weekday) % 7;
        if (w.ordinal == 0) {
          for (unsigned d = first; d <= last; d += 7) {
            if (in_month_days(d)) month_days.push_back(d);
          }
          continue;
        }
        // Negative ordinals step back from the last such weekday. With first = 5 and last = 31
        // that is 5 + 26 / 7 * 7 = 26, so -1 gives 26 and -2 gives 19.
        int d = w.ordinal > 0
                    ? static_cast<int>(first) + 7 * (w.ordinal - 1)
                    : static_cast<int>(first + (last - first) / 7 * 7) + 7 * (w.ordinal + 1);
        // A month may lack a fifth one: 5 + 28 = 33 is dropped.
        if (d >= 1 && d <= static_cast<int>(last) && in_month_days(d)) month_days.push_back(d);
      }
    } else if (!rule.month_days.empty()) {
      for (int md : rule.month_days) {
        int d = md > 0 ? md : static_cast<int>(last) + 1 + md;
        if (d >= 1 && d <= static_cast<int>(last)) month_days.push_back(d);
      }
    } else if (static_cast<unsigned>(start_ymd.day()) <= last) {
      // No day is named, so DTSTART's recurs; one on the 29th of February gives nothing in common
      // years.
      month_days.push_back(static_cast<unsigned>(start_ymd.day()));
    }
    for (unsigned d : month_days) {
      out.push_back(date::sys_days(ym / d).time_since_epoch() + time_of_day);
    }
  }
  // LatestOnset stops at the first onset that is too late and counts each one against COUNT, so
  // they must be ascending and free of duplicates, which overlapping entries such as "SU,1SU"
  // would produce.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Sets `best` to the latest onset of the observance whose new offset applies
// at `local`: from the onset on, or, when the change skips wall times, from
// the end of the skipped span. False when the rule needs more than `steps`
// years and onsets (which it uses up).
bool LatestOnset(const Observance& o, seconds local, size_t& steps, std::optional<seconds>& best) {
  // Going from +1 to +2 hours at 02:00 skips to 03:00, so the new offset applies from onset + 1
  // hour. When clocks go back the shift is zero, and repeated times before the onset keep the old
  // offset.
  seconds shift = std::max(seconds(0), o.to - o.from);
  best.reset();
  auto consider = [&](seconds onset) {
    if (onset + shift <= local && (!best || onset > *best)) best = onset;
  };
  consider(o.start);
  for (seconds rdate : o.rdates) consider(rdate);
  if (!o.rule) return true;
  const Rule& rule = *o.rule;
  auto past_until = [&](seconds onset) {
    // UNTIL is inclusive. A bare date covers its whole day, a UTC value is compared with the onset
    // as an instant, and the rest compare as wall times.
    if (!rule.until) return false;
    if (rule.until->date_only) return onset >= rule.until->wall + days(1);
    return (rule.until->utc ? onset - o.from : onset) > rule.until->wall;
  };
  int first_year = static_cast<int>(
      date::year_month_day(std::chrono::floor<days>(date::sys_seconds(o.start))).year());
  int last_year = static_cast<int>(
      date::year_month_day(std::chrono::floor<days>(date::sys_seconds(local))).year());
  int64_t count = 1;  // DTSTART is the first instance
  // Without a count only the recent years matter: 28 years hold every
  // weekday-and-date pattern a year can have.
  int year = first_year;
  // A count needs every onset from the first year on. Otherwise the jump goes in whole intervals
  // to stay on the rule's years: from 1970 to 2024 with interval 1 it starts at 1970 + (54 - 28) =
  // 1996.
  if (!rule.count) {
    year += std::max(0, (last_year - first_year) / rule.interval - 28) * rule.interval;
  }
  for (; year <= last_year; year += rule.interval) {
    if (steps == 0) return false;
    --steps;
    for (seconds onset : YearOnsets(o, rule, year)) {
      if (steps == 0) return false;
      --steps;
      // DTSTART was considered and counted above, so it must not count twice.
      if (onset <= o.start) continue;
      // With COUNT=3, DTSTART is 1, two more onsets pass as 2 and 3, and the next makes 4 and ends
      // the search.
      if ((rule.count && ++count > *rule.count) || past_until(onset) || onset + shift > local) {
        return true;
      }
      consider(onset);
    }
  }
  return true;
}

}  // namespace

// Looks at direct children only; the first match wins. The result points into `calendar`, which
// must outlive it.
const Component* FindTimezone(const Component& calendar, std::string_view tzid) {
  for (const Component& c : calendar.Children) {
    if (c.Name != "VTIMEZONE") continue;
    const Property* id = c.First("TZID");
    if (id != nullptr && (TextOf(*id) == tzid || id->Value == tzid)) return &c;
  }
  return nullptr;
}

std::optional<seconds> OffsetByRules(seconds local, const Component& vtimezone) {
  std::vector<Observance> observances;
  for (const Component& c : vtimezone.Children) {
    if (c.Name != "STANDARD" && c.Name != "DAYLIGHT") continue;
    if (observances.size() >= kMaxObservances) return std::nullopt;
    std::optional<Observance> o = ReadObservance(c);
    if (!o) return std::nullopt;
    observances.push_back(std::move(*o));
  }
  if (observances.empty()) return std::nullopt;
  // Onsets of different observances compare as instants.
  std::optional<seconds> latest;
  seconds offset{0};
  size_t steps = kMaxSteps;
  for (const Observance& o : observances) {
    std::optional<seconds> onset;
    if (!LatestOnset(o, local, steps, onset)) return std::nullopt;
    // Wall times from different offsets do not compare directly: 03:00 at +2 hours is 01:00 UTC.
    // On a tie the observance listed first wins.
    if (onset && (!latest || *onset - o.from > *latest)) {
      latest = *onset - o.from;
      offset = o.to;
    }
  }
  if (latest) return offset;
  // The time lies before every onset, so the offset in force before the earliest one applies.
  auto first = std::min_element(
      observances.begin(), observances.end(),
      [](const Observance& a, const Observance& b) { return a.start - a.from < b.start - b.from; });
  return first->from;
}

}  // namespace varlo::ical
