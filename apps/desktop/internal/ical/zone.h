// Local times of calendar events in named time zones.
//
// Zones are looked up by IANA name in the system's tz database; names the
// database does not know are tried as Windows zone names (as Outlook and
// Exchange write them, e.g. "W. Europe Standard Time"), mapped through ICU's
// table to their IANA zone.
//
// Thread-safety: pure functions (the tz database and the city index are
// loaded once, safely).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace varlo::ical {

// The IANA name for `tzid`: itself when the database knows it, the mapped
// zone for a Windows name, nullopt otherwise.
std::optional<std::string> ResolveZone(std::string_view tzid);

// The IANA zone a label stands for when it is not a zone's name: a globally
// unique id ending in one ("/mozilla.org/20050126_1/Europe/Berlin",
// "/freeassociation.sourceforge.net/Tzfile/Europe/London"), or a Windows
// display name ("(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm,
// Vienna") through its first city that names a zone, or through the US and
// Canadian zone names ("Eastern Time (US & Canada)"). nullopt otherwise.
std::optional<std::string> ZoneFromLabel(std::string_view label);

// The offset east of UTC in the zone named `tzid` (as ResolveZone reads it)
// at a wall-clock time (seconds since the epoch as if it were UTC); nullopt
// when the zone is unknown. A wall time that a clock change skips takes the
// offset before the change; one it repeats, the earlier offset.
std::optional<std::chrono::seconds> ZoneOffset(std::chrono::seconds local, std::string_view tzid);

// The user's zone as the C library reads it: TZ when it is set, else
// /etc/localtime. A TZ naming a zone file (with or without a leading ":",
// relative to the zone database or as its full path) gives that zone's IANA
// name; one holding a POSIX rule ("EST5EDT,M3.2.0,M11.1.0", "<+03>-3") is
// answered as that rule; an empty TZ, or one the C library cannot read
// either, is UTC. "UTC" when nothing can be told.
std::string LocalZone();

// As LocalZone for the TZ value `tz` (nullptr when TZ is not set).
std::string ZoneFromTZ(const char* tz);

// The offset east of UTC at a wall-clock time in `zone` as LocalZone
// answers it (an IANA name or a POSIX rule), with ZoneOffset's choices at
// clock changes; nullopt when neither reads it.
std::optional<std::chrono::seconds> LocalOffset(std::chrono::seconds local, std::string_view zone);

}  // namespace varlo::ical
