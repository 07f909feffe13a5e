#include "internal/base/time.h"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varlo::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Broken-down local time plus the offset it was written in.
struct Civil {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int64_t offset = 0;  // seconds east of UTC
};

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Range problems as Go names them, or nullopt.
std::optional<std::string_view> CheckRanges(const Civil& c) {
  if (c.month < 1 || c.month > 12) return "month out of range";
  if (c.day < 1 || c.day > DaysIn(c.month, c.year)) return "day out of range";
  if (c.hour < 0 || c.hour > 23) return "hour out of range";
  if (c.minute < 0 || c.minute > 59) return "minute out of range";
  if (c.second < 0 || c.second > 59) return "second out of range";
  return std::nullopt;
}

// The instant of a range-checked Civil, or nullopt when Time cannot hold it.
std::optional<Time> ToTime(const Civil& c) {
  if (c.year < -30000 || c.year > 30000) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(c.year)),
                                  std::chrono::month(static_cast<unsigned>(c.month)),
                                  std::chrono::day(static_cast<unsigned>(c.day))};
  int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                 c.hour * 3600 + c.minute * 60 + c.second - c.offset;
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, c.nanos, &ns)) {
    return std::nullopt;
  }
  return Time(nanoseconds(ns));
}

Civil ToCivil(Time t, seconds offset) {
  // Within a second of the lowest value, flooring to seconds would leave the
  // nanosecond range; such a time only comes from arithmetic gone wrong.
  if (t < Time::min() + seconds(1)) t = Time::min() + seconds(1);
  // Floor to seconds first so that adding the offset cannot overflow.
  sys_seconds secs = std::chrono::floor<seconds>(t);
  Civil c;
  c.nanos = (t - secs).count();
  secs += offset;
  sys_days day = std::chrono::floor<days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(hms.hours().count());
  c.minute = static_cast<int>(hms.minutes().count());
  c.second = static_cast<int>(hms.seconds().count());
  c.offset = offset.count();
  return c;
}

std::string_view WeekdayAbbrev(const Civil& c) {
  sys_days day{std::chrono::year(static_cast<int>(c.year)) /
               std::chrono::month(static_cast<unsigned>(c.month)) /
               std::chrono::day(static_cast<unsigned>(c.day))};
  return kWeekdays[std::chrono::weekday(day).c_encoding()].substr(0, 3);
}

std::string_view MonthAbbrev(int month) { return kMonths[month - 1].substr(0, 3); }

// "+hhmm" or, with `colon`, "+hh:mm".
std::string FormatOffset(int64_t offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  int64_t abs = offset < 0 ? -offset : offset;
  int64_t minutes = abs / 60;
  return fmt::format("{}{:02}{}{:02}", sign, minutes / 60, colon ? ":" : "", minutes % 60);
}

// ---------------------------------------------------------------------------
// A small reader of Go-style layouts: the fixed text forms below are described
// the way Go's time package describes them, which also gives its error texts
// ("cannot parse "x" as "2006"", "day out of range").

struct LayoutParse {
  std::string_view layout;
  std::string_view value;
  bool two_digit_hour = false;  // RFC 3339 refuses a one-digit hour
};

// Reads one or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& v, bool fixed, int* out) {
  if (v.empty() || !IsDigit(v[0])) return false;
  if (v.size() < 2 || !IsDigit(v[1])) {
    if (fixed) return false;
    *out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  *out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// Index of the name in `names` that `v` starts with (case-insensitively),
// comparing whole names or, with `abbrev`, their first three letters.
std::optional<int> LookupName(std::string_view& v, const auto& names, bool abbrev) {
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view name = abbrev ? names[i].substr(0, 3) : names[i];
    if (v.size() >= name.size() && EqualFoldAscii(v.substr(0, name.size()), name)) {
      v.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// Reads the digits of a fraction of a second (the separator already gone);
// digits past the ninth are read and dropped.
int64_t ReadFraction(std::string_view& v) {
  int64_t nanos = 0;
  int n = 0;
  while (!v.empty() && IsDigit(v[0])) {
    if (n < 9) {
      nanos = nanos * 10 + (v[0] - '0');
      ++n;
    }
    v.remove_prefix(1);
  }
  for (; n < 9; ++n) nanos *= 10;
  return nanos;
}

constexpr std::array<std::string_view, 14> kElements = {"Monday", "Mon", "Jan",    "2006", "06",
                                                        "01",     "02",  "_2",     "2",    "15",
                                                        "04",     "05",  "Z07:00", "-0700"};

// Reads a zone offset element ("Z07:00" or "-0700") from v into c.offset;
// false when v does not hold one.
Result<bool> ReadZoneOffset(std::string_view elem, std::string_view& v, const LayoutParse& p,
                            Civil& c) {
  bool colon = elem == "Z07:00";
  if (colon && !v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
    return true;
  }
  size_t len = colon ? 6 : 5;
  bool ok = v.size() >= len && (v[0] == '+' || v[0] == '-') && IsDigit(v[1]) && IsDigit(v[2]) &&
            (!colon || v[3] == ':') && IsDigit(v[len - 2]) && IsDigit(v[len - 1]);
  if (!ok) return false;
  int hh = (v[1] - '0') * 10 + (v[2] - '0');
  int mm = (v[len - 2] - '0') * 10 + (v[len - 1] - '0');
  if (hh > 23 || mm > 59) return Errorf("parsing time %q: time zone offset out of range", p.value);
  c.offset = (hh * 3600 + mm * 60) * (v[0] == '-' ? -1 : 1);
  v.remove_prefix(len);
  return true;
}

// Reads one layout element from the front of v into c; false when v does
// not hold it, an error when it holds a number out of range.
Result<bool> ReadElement(std::string_view elem, std::string_view& v, const LayoutParse& p,
                         Civil& c) {
  if (elem == "Monday" || elem == "Mon") return LookupName(v, kWeekdays, elem == "Mon").has_value();
  if (elem == "Jan") {
    auto m = LookupName(v, kMonths, true);
    if (m) c.month = *m + 1;
    return m.has_value();
  }
  if (elem == "2006") {
    if (v.size() < 4 || !IsDigit(v[0]) || !IsDigit(v[1]) || !IsDigit(v[2]) || !IsDigit(v[3]))
      return false;
    c.year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
    v.remove_prefix(4);
    return true;
  }
  if (elem == "06") {
    int y = 0;
    bool ok = GetNum(v, true, &y);
    c.year = y >= 69 ? 1900 + y : 2000 + y;
    return ok;
  }
  if (elem == "01") {
    bool ok = GetNum(v, true, &c.month);
    if (ok && (c.month < 1 || c.month > 12)) {
      return Errorf("parsing time %q: month out of range", p.value);
    }
    return ok;
  }
  if (elem == "02" || elem == "_2" || elem == "2") {
    if (elem == "_2" && !v.empty() && v[0] == ' ') v.remove_prefix(1);
    return GetNum(v, elem == "02", &c.day);
  }
  if (elem == "15") return GetNum(v, p.two_digit_hour, &c.hour);
  if (elem == "04") return GetNum(v, true, &c.minute);
  if (elem == "05") {
    bool ok = GetNum(v, true, &c.second);
    // A fraction of a second is accepted even where the layout has none.
    if (ok && v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v[1])) {
      v.remove_prefix(1);
      c.nanos = ReadFraction(v);
    }
    return ok;
  }
  if (elem == "Z07:00" || elem == "-0700") return ReadZoneOffset(elem, v, p, c);
  return true;
}

Result<ZonedTime> ParseLayout(const LayoutParse& p) {
  std::string_view layout = p.layout;
  std::string_view v = p.value;
  Civil c;
  c.month = -1;
  c.day = -1;
  auto bad = [&](std::string_view elem) {
    return Errorf("parsing time %q as %q: cannot parse %q as %q", p.value, p.layout, v, elem);
  };
  while (!layout.empty()) {
    std::string_view elem;
    for (std::string_view e : kElements) {
      if (layout.starts_with(e)) {
        elem = e;
        break;
      }
    }
    if (elem.empty()) {
      // Literal text; a space matches any run of spaces (at least one).
      if (layout[0] == ' ') {
        if (v.empty() || v[0] != ' ') return bad(" ");
        while (!layout.empty() && layout[0] == ' ') layout.remove_prefix(1);
        while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        continue;
      }
      if (v.empty() || v[0] != layout[0]) return bad(layout.substr(0, 1));
      layout.remove_prefix(1);
      v.remove_prefix(1);
      continue;
    }
    layout.remove_prefix(elem.size());
    std::string_view before = v;
    if (!TRY(ReadElement(elem, v, p, c))) {
      v = before;
      return bad(elem);
    }
  }
  if (!v.empty()) return Errorf("parsing time %q: extra text: %q", p.value, v);
  if (auto problem = CheckRanges(c)) return Errorf("parsing time %q: %s", p.value, *problem);
  auto t = ToTime(c);
  if (!t) return Errorf("parsing time %q: time out of range", p.value);
  return ZonedTime{*t, seconds(c.offset)};
}

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// ---------------------------------------------------------------------------
// RFC 5322 dates, read by shape rather than position: real mail reorders,
// abbreviates and decorates them.

struct NamedZone {
  std::string_view name;
  int hours;
};
constexpr NamedZone kNamedZones[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},
                                     {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                     {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};

// Reads "+hhmm", "+hh:mm" or "+hh" into seconds east of UTC.
std::optional<int64_t> ParseNumericZone(std::string_view z) {
  if (z.size() < 3 || (z[0] != '+' && z[0] != '-')) return std::nullopt;
  int sign = z[0] == '-' ? -1 : 1;
  z.remove_prefix(1);
  std::string digits;
  for (size_t i = 0; i < z.size(); ++i) {
    if (IsDigit(z[i])) {
      digits += z[i];
    } else if (!(z[i] == ':' && i == 2)) {
      return std::nullopt;
    }
  }
  if (digits.size() != 4 && digits.size() != 2) return std::nullopt;
  int hh = (digits[0] - '0') * 10 + (digits[1] - '0');
  int mm = digits.size() == 4 ? (digits[2] - '0') * 10 + (digits[3] - '0') : 0;
  if (hh > 23 || mm > 59) return std::nullopt;
  return sign * (hh * 3600 + mm * 60);
}

// Replaces comments (nested, with quoted-pairs) by a space.
std::string StripComments(std::string_view s) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (depth > 0) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '(') {
        ++depth;
      } else if (ch == ')' && --depth == 0) {
        out += ' ';
      }
      continue;
    }
    if (ch == '(') {
      depth = 1;
    } else {
      out += ch;
    }
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (!IsDigit(ch)) return false;
  }
  return true;
}

bool AllAlpha(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (!IsAlpha(ch)) return false;
  }
  return true;
}

// A weekday or month name, whole or as its first three letters.
std::optional<int> MatchName(std::string_view tok, const auto& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualFoldAscii(tok, names[i]) || EqualFoldAscii(tok, names[i].substr(0, 3))) {
      return static_cast<int>(i);
    }
  }
  // Some mailers write "Sept" or "Tues".
  if (tok.size() == 4) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (EqualFoldAscii(tok, names[i].substr(0, 4))) return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// "hh:mm" or "hh:mm:ss", one or two digits each.
bool ParseClock(std::string_view tok, Civil* c) {
  int parts[3] = {0, 0, 0};
  int n = 0;
  size_t start = 0;
  for (size_t i = 0; i <= tok.size(); ++i) {
    if (i == tok.size() || tok[i] == ':') {
      std::string_view part = tok.substr(start, i - start);
      if (n == 3 || part.empty() || part.size() > 2 || !AllDigits(part)) return false;
      parts[n++] = std::stoi(std::string(part));
      start = i + 1;
    }
  }
  if (n < 2) return false;
  c->hour = parts[0];
  c->minute = parts[1];
  c->second = parts[2];
  return true;
}

// The words of a Date header, split at white space and commas.
std::vector<std::string_view> MailDateTokens(std::string_view text) {
  auto sep = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == ',';
  };
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !sep(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// What the words of a Date header gave so far, in any order: day, month
// name, year, time, zone.
struct MailDateFields {
  Civil c;
  bool have_day = false, have_month = false, have_year = false, have_time = false,
       have_zone = false;
  int year_digits = 0;

  // Takes one word; what is wrong with it when it fits nowhere.
  std::optional<std::string> Take(std::string_view tok) {
    if (!have_time && tok.find(':') != std::string_view::npos) {
      if (!ParseClock(tok, &c)) return Sprintf("bad time %q", tok);
      have_time = true;
      return std::nullopt;
    }
    if (AllDigits(tok)) {
      if (!have_day && tok.size() <= 2) {
        c.day = std::stoi(std::string(tok));
        have_day = true;
      } else if (!have_year && tok.size() >= 2 && tok.size() <= 4) {
        c.year = std::stoi(std::string(tok));
        year_digits = static_cast<int>(tok.size());
        have_year = true;
      } else {
        return Sprintf("unexpected number %q", tok);
      }
      return std::nullopt;
    }
    if ((tok[0] == '+' || tok[0] == '-') && have_time) return TakeNumericZone(tok, tok);
    if (AllAlpha(tok)) return TakeWord(tok);
    // "GMT+0100", "UTC-05:00".
    if (have_time && tok.size() > 3 && AllAlpha(tok.substr(0, 3)) &&
        (EqualFoldAscii(tok.substr(0, 3), "GMT") || EqualFoldAscii(tok.substr(0, 3), "UTC"))) {
      return TakeNumericZone(tok, tok.substr(3));
    }
    return Sprintf("unexpected text %q", tok);
  }

  std::optional<std::string> TakeNumericZone(std::string_view tok, std::string_view zone) {
    auto z = ParseNumericZone(zone);
    if (!z) return Sprintf("bad time zone %q", tok);
    if (!have_zone) c.offset = *z;
    have_zone = true;
    return std::nullopt;
  }

  // Before the time a month or day name; after it a zone name.
  std::optional<std::string> TakeWord(std::string_view tok) {
    if (!have_time) {
      if (auto m = MatchName(tok, kMonths); m && !have_month) {
        c.month = *m + 1;
        have_month = true;
        return std::nullopt;
      }
      if (MatchName(tok, kWeekdays)) return std::nullopt;  // the day name is not checked
      return Sprintf("unexpected word %q", tok);
    }
    // Names we do not know (military letters, local abbreviations) say
    // nothing reliable: UTC.
    if (!have_zone) {
      for (const NamedZone& z : kNamedZones) {
        if (EqualFoldAscii(tok, z.name)) c.offset = z.hours * 3600;
      }
      have_zone = true;
    }
    return std::nullopt;
  }
};

Result<ZonedTime> ParseMailDate(std::string_view input) {
  auto fail = [&](std::string_view why) { return Errorf("parsing date %q: %s", input, why); };
  std::string text = StripComments(input);
  MailDateFields f;
  for (std::string_view tok : MailDateTokens(text)) {
    if (auto problem = f.Take(tok)) return fail(*problem);
  }
  if (!f.have_day) return fail("missing day");
  if (!f.have_month) return fail("missing month");
  if (!f.have_year) return fail("missing year");
  if (!f.have_time) return fail("missing time");
  Civil& c = f.c;
  if (f.year_digits == 2) {
    c.year += c.year < 50 ? 2000 : 1900;
  } else if (f.year_digits == 3) {
    c.year += 1900;
  }
  // A leap second is the last second of its minute as far as we can store.
  if (c.second == 60) c.second = 59;
  if (auto problem = CheckRanges(c)) return fail(*problem);
  auto t = ToTime(c);
  if (!t) return fail("time out of range");
  return ZonedTime{*t, seconds(c.offset)};
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

Clock SystemClock() {
  return [] { return Now(); };
}

Clock FixedClock(Time t) {
  return [t] { return t; };
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) {
  return ParseLayout({kRFC3339, s, /*two_digit_hour=*/true});
}

Result<Time> ParseRFC3339(std::string_view s) {
  ZonedTime z = TRY(ParseRFC3339Zoned(s));
  return z.time;
}

std::string FormatRFC3339(const ZonedTime& t) {
  Civil c = ToCivil(t.time, t.offset);
  std::string zone = c.offset == 0 ? "Z" : FormatOffset(c.offset, true);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, zone);
}

std::string FormatRFC3339(Time t) { return FormatRFC3339(ZonedTime{t, seconds(0)}); }

std::string FormatRFC3339Nano(Time t) {
  Civil c = ToCivil(t, seconds(0));
  std::string frac;
  if (c.nanos != 0) {
    frac = fmt::format(".{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, frac);
}

Result<ZonedTime> ParseRFC5322Date(std::string_view s) { return ParseMailDate(s); }

std::string FormatRFC5322Date(const ZonedTime& t) {
  Civil c = ToCivil(t.time, t.offset);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", WeekdayAbbrev(c), c.day,
                     MonthAbbrev(c.month), c.year, c.hour, c.minute, c.second,
                     FormatOffset(c.offset, false));
}

std::string FormatRFC5322Date(Time t) { return FormatRFC5322Date(ZonedTime{t, seconds(0)}); }

Result<ZonedTime> ParseIMAPDateTime(std::string_view s) {
  return ParseLayout({"_2-Jan-2006 15:04:05 -0700", s});
}

std::string FormatIMAPDateTime(const ZonedTime& t) {
  Civil c = ToCivil(t.time, t.offset);
  return fmt::format("{:>2}-{}-{:04} {:02}:{:02}:{:02} {}", c.day, MonthAbbrev(c.month), c.year,
                     c.hour, c.minute, c.second, FormatOffset(c.offset, false));
}

Result<Time> ParseIMAPDate(std::string_view s) {
  ZonedTime z = TRY(ParseLayout({"2-Jan-2006", s}));
  return z.time;
}

std::string FormatIMAPDate(const ZonedTime& t) {
  Civil c = ToCivil(t.time, t.offset);
  return fmt::format("{}-{}-{:04}", c.day, MonthAbbrev(c.month), c.year);
}

Result<Time> ParseHTTPDate(std::string_view s) {
  static constexpr std::string_view kLayouts[] = {
      "Mon, 02 Jan 2006 15:04:05 GMT",
      "Monday, 02-Jan-06 15:04:05 GMT",
      "Mon Jan _2 15:04:05 2006",
  };
  std::optional<Error> first;
  for (std::string_view layout : kLayouts) {
    auto z = ParseLayout({layout, s});
    if (z) return z->time;
    if (!first) first = z.error();
  }
  return *first;
}

std::string FormatHTTPDate(Time t) {
  Civil c = ToCivil(t, seconds(0));
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", WeekdayAbbrev(c), c.day,
                     MonthAbbrev(c.month), c.year, c.hour, c.minute, c.second);
}

}  // namespace varlo::base
