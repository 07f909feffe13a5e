// The version this program was built as. The executable carries it as the
// text "varlo-linked-version:" followed by the version (VARLO_VERSION at
// build time); a build without one carries the bare prefix.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace varlo::version {

inline constexpr std::string_view kMarkerPrefix = "varlo-linked-version:";

// The marker this build carries.
std::string_view Marker();

// The text after the prefix; "" when `marker` does not begin with it.
std::string FromMarker(std::string_view marker);

// FromMarker(Marker()).
std::string Current();

}  // namespace varlo::version
