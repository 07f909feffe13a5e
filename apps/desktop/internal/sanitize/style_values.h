// Value checks for the style properties the display policy allows: a small
// grammar per property (keywords, lengths, numbers, percentages, colours)
// over a value that arrives with its CSS escapes decoded, then lower-cased.
//
// Every check refuses comments, backslashes, "<", unknown functions and
// anything else outside the property's grammar; the global keywords inherit,
// initial, unset and revert are accepted alone for every property.
//
// Thread-safety: pure functions over read-only expressions.
#pragma once

#include <string_view>

#include "internal/sanitize/policy.h"

namespace varlo::sanitize {

// The standard check for `property` (a name of the display policy's list of
// properties with a standard check), or nullptr for any other name.
StyleCheck StandardStyleCheck(std::string_view property);

bool fontWeightStyleValue(std::string_view value);
// width, max-width, min-width: the standard width check, or one of
// max-content, min-content, fit-content.
bool widthStyleValue(std::string_view value);
bool maxWidthStyleValue(std::string_view value);
bool minWidthStyleValue(std::string_view value);
// background, background-image: refuses script-capable text, url()
// addresses other than http, https, cid and data images, and every function
// but url(), the colour functions and the gradients (image-set() and its
// kin take addresses as plain strings).
bool backgroundStyleValue(std::string_view value);
bool backgroundURLAllowed(std::string_view address);

}  // namespace varlo::sanitize
