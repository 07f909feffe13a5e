// The token-stream sanitiser: reads HTML as a sequence of tokens (no
// document is built) and writes back only what a Policy allows.
//
// Rules every policy shares: comments and doctypes are dropped; text is
// written escaped; the content of iframe, noembed, noframes, noscript,
// nostyle, script, style and title elements is dropped together with their
// tags, while object and frameset lose only their tags (their fallback
// content stays, as a browser shows it); text directly inside script or
// style is never written. Tags are written as they come (no balancing): an element that
// loses its start tag loses its matching end tag too.
//
// One pass, no recursion, memory linear in the input.
//
// Thread-safety: pure functions over an immutable Policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/sanitize/policy.h"

namespace varlo::sanitize {

// Appends the sanitised form of `html` to `out`. Returns false (with `out`
// in an unspecified state) when sanitising failed internally.
bool SanitizeTo(const Policy& policy, std::string_view html, std::string& out);

// `html` sanitised with `policy`: unchanged when empty or only white space,
// empty text on an internal failure.
std::string Sanitize(const Policy& policy, std::string_view html);

// A style attribute filtered by the policy's style rules: the surviving
// declarations as "property: value" joined by "; ", or empty when none
// survives or the value does not parse.
std::string SanitizeStyle(const Policy& policy, std::string_view value);

// True when `s` is empty or holds only white space (Unicode sense).
bool IsBlank(std::string_view s);
// The pieces of `s` between runs of white space (Unicode sense), joined by
// single spaces.
std::string JoinFields(std::string_view s);

}  // namespace varlo::sanitize
