// The display policy's rules for link and image addresses in mail, on the
// program's one URL reader (base/url.h).
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/url.h"

namespace varlo::sanitize {

// The display policy's rule for an address in a URL attribute: the written
// form to store, or nullopt when the address is refused.
std::optional<std::string> ValidURL(std::string_view raw);

// The "data" scheme's check: an image of type gif, jpeg, png or webp in
// base64 that decodes, with no query and no fragment.
bool DataImageAllowed(const base::URL& url);

// Standard base64 with padding (line breaks ignored) decodes.
bool IsStdBase64(std::string_view s);

}  // namespace varlo::sanitize
