#include "internal/version/version.h"

#ifndef VARLO_VERSION
#define VARLO_VERSION ""
#endif

namespace varlo::version {

namespace {
// Kept as one string in the binary, where release tooling can find it.
[[gnu::used]] const char kMarker[] = "varlo-linked-version:" VARLO_VERSION;
}  // namespace

std::string_view Marker() { return kMarker; }

std::string FromMarker(std::string_view marker) {
  if (!marker.starts_with(kMarkerPrefix)) return "";
  return std::string(marker.substr(kMarkerPrefix.size()));
}

std::string Current() { return FromMarker(Marker()); }

}  // namespace varlo::version
