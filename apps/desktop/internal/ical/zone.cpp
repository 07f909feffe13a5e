/*
 * Turns the many ways a calendar or the system names a time zone into a name that can be looked
 * up, and reads offsets from it. ResolveZone tries a name as it stands and then as a Windows id;
 * ZoneFromLabel takes longer texts apart, first at their slashes and then as display names.
 * ZoneFromTZ reads a TZ value as a zone file, then as a POSIX rule, then as UTC, and LocalOffset
 * reads its answer back in the same order. Exceptions of the tz library are caught where it is
 * called, so callers get an empty result or "UTC" instead.
 */
#include "internal/ical/zone.h"

#include <date/tz.h>
#include <unicode/ucal.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/ical/posixzone.h"

namespace varlo::ical {
namespace {

// locate_zone throws for a name it does not know; here that becomes nullptr. The pointer belongs
// to the library's database and is not the caller's to free.
const date::time_zone* Locate(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Windows ids are plain ASCII, so each byte widens to one UTF-16 unit unchanged and anything else
// is refused. The null region asks ICU for the id's default zone: "W. Europe Standard Time" gives
// "Europe/Berlin".
std::optional<std::string> FromWindowsID(std::string_view windows_id) {
  if (windows_id.empty() || windows_id.size() > 128) return std::nullopt;
  std::u16string id;
  for (char c : windows_id) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    id.push_back(static_cast<char16_t>(c));
  }
  UChar out[128];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucal_getTimeZoneIDForWindowsID(id.data(), static_cast<int32_t>(id.size()), nullptr,
                                             out, 128, &status);
  // ICU answers an unknown id with length 0 and no error, so n is checked as well as status.
  // Exactly 128 units fit without a terminator, which is fine because the copy below goes by n.
  if (U_FAILURE(status) || n <= 0 || n > 128) return std::nullopt;
  std::string result;
  for (int32_t i = 0; i < n; ++i) result.push_back(static_cast<char>(out[i]));
  return result;
}

// Lower-case city with "_" for blanks ("new_york") to its zone, from the last
// part of every zone name (the system database lists links as zones).
const std::unordered_map<std::string, std::string>& CityIndex() {
  static const std::unordered_map<std::string, std::string> index = [] {
    std::unordered_map<std::string, std::string> out;
    auto add = [&](const std::string& name) {
      size_t slash = name.rfind('/');
      // A name without a slash, such as "UTC", has no city part to index.
      if (slash == std::string::npos) return;
      // emplace keeps the first zone when two end in the same part, so a later one does not
      // replace it.
      out.emplace(base::ToLowerAscii(std::string_view(name).substr(slash + 1)), name);
    };
    try {
      const date::tzdb& db = date::get_tzdb();
      for (const auto& zone : db.zones) add(std::string(zone.name()));
    } catch (const std::exception&) {
      // No database: no city resolves.
    }
    return out;
  }();
  return index;
}

// Windows display names without a city, keyed in lower case.
constexpr std::pair<std::string_view, std::string_view> kZoneNames[] = {
    {"eastern time (us & canada)", "America/New_York"},
    {"central time (us & canada)", "America/Chicago"},
    {"mountain time (us & canada)", "America/Denver"},
    {"pacific time (us & canada)", "America/Los_Angeles"},
    {"atlantic time (canada)", "America/Halifax"},
    {"alaska", "America/Anchorage"},
    {"hawaii", "Pacific/Honolulu"},
    {"arizona", "America/Phoenix"},
    {"coordinated universal time", "UTC"},
};

// "(UTC+01:00) Amsterdam, Berlin" loses its bracket, matches nothing in kZoneNames as a whole, and
// is then split at commas: "amsterdam" is found in the city index first and decides the zone. An
// opening bracket that is never closed gives nullopt.
std::optional<std::string> FromDisplayName(std::string_view label) {
  label = base::TrimAsciiSpace(label);
  if (label.starts_with("(UTC") || label.starts_with("(GMT")) {
    size_t close = label.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    label = base::TrimAsciiSpace(label.substr(close + 1));
  }
  std::string lower = base::ToLowerAscii(label);
  for (const auto& [name, zone] : kZoneNames) {
    if (lower == name) return std::string(zone);
  }
  const auto& cities = CityIndex();
  for (size_t start = 0; start < lower.size();) {
    // After the last comma find gives npos; clamping it to the size makes start size + 1, which
    // ends the loop.
    size_t comma = std::min(lower.find(',', start), lower.size());
    std::string city(base::TrimAsciiSpace(std::string_view(lower).substr(start, comma - start)));
    std::replace(city.begin(), city.end(), ' ', '_');
    if (auto it = cities.find(city); it != cities.end()) return it->second;
    start = comma + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ResolveZone(std::string_view tzid) {
  if (Locate(tzid) != nullptr) return std::string(tzid);
  std::optional<std::string> mapped = FromWindowsID(tzid);
  // ICU carries its own table, so a mapped name counts only when the tz database knows it too.
  if (mapped && Locate(*mapped) != nullptr) return mapped;
  return std::nullopt;
}

std::optional<std::string> ZoneFromLabel(std::string_view label) {
  // Tries ever shorter endings: "/mozilla.org/20050126_1/Europe/Berlin" fails as "mozilla.org/..."
  // and "20050126_1/...", then succeeds as "Europe/Berlin". Going from the longest ending keeps
  // names of three parts whole.
  for (size_t slash = label.find('/'); slash != std::string_view::npos;
       slash = label.find('/', slash + 1)) {
    std::string_view rest = label.substr(slash + 1);
    if (Locate(rest) != nullptr) return std::string(rest);
  }
  return FromDisplayName(label);
}

std::optional<std::chrono::seconds> ZoneOffset(std::chrono::seconds local, std::string_view tzid) {
  std::optional<std::string> name = ResolveZone(tzid);
  if (!name) return std::nullopt;
  const date::time_zone* zone = Locate(*name);
  if (zone == nullptr) return std::nullopt;
  try {
    date::local_info info = zone->get_info(date::local_seconds{local});
    // `first` is the only offset of an ordinary time and the one before the change otherwise. In
    // Berlin, 02:30 skipped in March gives +1h and 02:30 repeated in October gives +2h.
    return info.first.offset;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

std::string SystemZone() {
  try {
    return std::string(date::current_zone()->name());
  } catch (const std::exception&) {
    return "UTC";
  }
}

// A zone file's name within the database, from a path that may lead there
// through a link (/etc/localtime) and through the posix/ or right/ copies.
std::optional<std::string> ZoneOfFile(std::string_view file) {
  std::string name(file);
  if (name.starts_with('/')) {
    std::error_code ec;
    // Follows links, so /etc/localtime may become /usr/share/zoneinfo/Europe/Berlin, of which
    // "Europe/Berlin" is left below. A path that does not exist gives nullopt, and ZoneFromTZ goes
    // on to its next reading.
    std::filesystem::path real = std::filesystem::canonical(name, ec);
    if (ec) return std::nullopt;
    name = real.string();
    constexpr std::string_view kDirs[] = {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/",
                                          "/usr/share/lib/zoneinfo/"};
    bool inside = false;
    for (std::string_view dir : kDirs) {
      if (name.starts_with(dir)) {
        name.erase(0, dir.size());
        inside = true;
        break;
      }
    }
    // A copy of a zone file rather than a link: the system's own zone.
    if (!inside && name == "/etc/localtime") return SystemZone();
    if (!inside) return std::nullopt;
  }
  for (std::string_view copy : {"posix/", "right/"}) {
    if (name.starts_with(copy)) name.erase(0, copy.size());
  }
  if (Locate(name) == nullptr) return std::nullopt;
  return name;
}

}  // namespace

std::string ZoneFromTZ(const char* tz) {
  if (tz == nullptr) return SystemZone();
  std::string_view value(tz);
  // The C library reads an empty TZ as UTC, and ":" alone as the system's
  // default.
  if (value.empty()) return "UTC";
  if (value.starts_with(':')) {
    value.remove_prefix(1);
    if (value.empty()) return SystemZone();
  }
  if (std::optional<std::string> name = ZoneOfFile(value)) return *name;
  // What is not a zone file is read as a rule; what is neither, as UTC.
  if (ReadPosixZone(value)) return std::string(value);
  return "UTC";
}

std::string LocalZone() { return ZoneFromTZ(std::getenv("TZ")); }

std::optional<std::chrono::seconds> LocalOffset(std::chrono::seconds local, std::string_view zone) {
  // The database goes first, so "EST5EDT", which is both a zone name and a valid rule, is read as
  // the zone when the database has it.
  if (std::optional<std::chrono::seconds> offset = ZoneOffset(local, zone)) return offset;
  std::optional<PosixZone> rule = ReadPosixZone(zone);
  if (!rule) return std::nullopt;
  return PosixOffset(*rule, local);
}

}  // namespace varlo::ical
