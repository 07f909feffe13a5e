// Wall times read through a calendar's own VTIMEZONE, for TZIDs that name no
// zone the tz database knows (Outlook's "Customized Time Zone", display
// names): the offsets, onsets and yearly rules of its STANDARD and DAYLIGHT
// observances.
//
// Rules read: FREQ=YEARLY with INTERVAL, BYMONTH, BYDAY (with or without an
// ordinal), BYMONTHDAY, UNTIL and COUNT, as every calendar program writes
// zones; RDATE onsets. A VTIMEZONE with an observance or rule outside that is
// not used at all, so a time is never read with a half-understood zone; nor
// is one whose rules would take more work than any real zone's.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "internal/ical/codec.h"

namespace varlo::ical {

// The calendar's VTIMEZONE whose TZID (as text) is `tzid`, or nullptr.
const Component* FindTimezone(const Component& calendar, std::string_view tzid);

// The offset east of UTC that the zone gives a wall-clock time (seconds
// since the epoch as if it were UTC): that of the latest onset at or before
// it, or the first observance's TZOFFSETFROM before every onset. A wall time
// that a change skips or repeats takes the offset before the change. nullopt
// when the zone cannot be read.
std::optional<std::chrono::seconds> OffsetByRules(std::chrono::seconds local,
                                                  const Component& vtimezone);

}  // namespace varlo::ical
