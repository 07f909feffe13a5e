// The RFC 5545 value forms an invitation's times are written in: DATE,
// DATE-TIME, UTC-OFFSET and DURATION.
//
// Times are seconds since the epoch as if the wall time were UTC (a "wall"
// time); the zone they are in is the caller's to apply. Years 1 to 9999 are
// read (time zones start their rules in 1601), so a caller that needs an
// instant checks its range with ToTime.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "internal/base/time.h"

namespace varlo::ical {

struct WallTime {
  std::chrono::seconds wall{0};
  bool utc = false;        // written with a trailing "Z"
  bool date_only = false;  // "YYYYMMDD" without a time
};

// "YYYYMMDD" (midnight) or "YYYYMMDDTHHMMSS" with an optional "Z"; fields
// range-checked, the day against its month.
std::optional<WallTime> ReadDateTime(std::string_view s);

// "+HHMM" or "-HHMMSS": the offset east of UTC.
std::optional<std::chrono::seconds> ReadUTCOffset(std::string_view s);

// A positive duration: "P2W", "P1DT2H30M", "PT15M" ("+" allowed). Weeks and
// days are nominal (calendar days, whatever a clock change does to them),
// hours, minutes and seconds exact.
struct Duration {
  std::chrono::days nominal{0};
  std::chrono::seconds exact{0};
};
std::optional<Duration> ReadDuration(std::string_view s);

// The instant, when it lies within what base::Time holds.
std::optional<base::Time> ToTime(std::chrono::seconds since_epoch);

}  // namespace varlo::ical
