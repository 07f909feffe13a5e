// Zone rules written the POSIX way, as TZ may hold them when it names no
// zone file: "JST-9", "EST5EDT,M3.2.0,M11.1.0", "<+0330>-3:30",
// "CET-1CEST,M3.5.0,M10.5.0/3". The C library reads TZ so; the zone database
// cannot.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace varlo::ical {

// One end of summer time: the day (a month's w-th weekday, "Mm.w.d"; a day
// of the year without 29 February, "Jn"; or one counting it from zero, "n")
// and the wall time of the change on the clock before it.
struct PosixChange {
  enum class Kind { kMonthWeekDay, kJulianNoLeap, kDayOfYear } kind = Kind::kMonthWeekDay;
  int month = 0, week = 0, weekday = 0;  // kMonthWeekDay
  int day = 0;                           // kJulianNoLeap (1-365), kDayOfYear (0-365)
  std::chrono::seconds time{2 * 3600};
};

struct PosixZone {
  std::chrono::seconds standard{0};  // east of UTC
  bool has_summer = false;
  std::chrono::seconds summer{0};  // east of UTC
  PosixChange start, end;
};

// nullopt when `rule` is not one (a zone name such as "Europe/Berlin" is
// not: it has no offset).
std::optional<PosixZone> ReadPosixZone(std::string_view rule);

// The offset east of UTC at a wall-clock time (seconds since the epoch as if
// it were UTC). A wall time the change to summer time skips takes the
// standard offset; one the change back repeats, the summer offset (the
// earlier one).
std::chrono::seconds PosixOffset(const PosixZone& zone, std::chrono::seconds wall);

}  // namespace varlo::ical
