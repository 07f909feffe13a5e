#include "internal/ical/zone.h"

#include <date/tz.h>
#include <unicode/ucal.h>

#include <exception>

namespace varlo::ical {
namespace {

const date::time_zone* Locate(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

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
  if (U_FAILURE(status) || n <= 0 || n > 128) return std::nullopt;
  std::string result;
  for (int32_t i = 0; i < n; ++i) result.push_back(static_cast<char>(out[i]));
  return result;
}

}  // namespace

std::optional<std::string> ResolveZone(std::string_view tzid) {
  if (Locate(tzid) != nullptr) return std::string(tzid);
  std::optional<std::string> mapped = FromWindowsID(tzid);
  if (mapped && Locate(*mapped) != nullptr) return mapped;
  return std::nullopt;
}

std::optional<base::Time> LocalToUTC(std::chrono::seconds local, std::string_view tzid) {
  std::optional<std::string> name = ResolveZone(tzid);
  if (!name) return std::nullopt;
  const date::time_zone* zone = Locate(*name);
  if (zone == nullptr) return std::nullopt;
  try {
    date::local_seconds wall{local};
    date::local_info info = zone->get_info(wall);
    return base::Time(local - info.first.offset);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace varlo::ical
