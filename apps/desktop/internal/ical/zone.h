// Local times of calendar events in named time zones.
//
// Zones are looked up by IANA name in the system's tz database; names the
// database does not know are tried as Windows zone names (as Outlook and
// Exchange write them, e.g. "W. Europe Standard Time"), mapped through ICU's
// table to their IANA zone.
//
// Thread-safety: pure functions (the tz database is loaded once, safely).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace varlo::ical {

// The IANA name for `tzid`: itself when the database knows it, the mapped
// zone for a Windows name, nullopt otherwise.
std::optional<std::string> ResolveZone(std::string_view tzid);

// The instant of a wall-clock time (seconds since the epoch as if it were
// UTC) in the zone `tzid`; nullopt when the zone is unknown. A wall time that
// a clock change skips is read with the offset before the change; one it
// repeats, with the earlier offset.
std::optional<base::Time> LocalToUTC(std::chrono::seconds local, std::string_view tzid);

}  // namespace varlo::ical
