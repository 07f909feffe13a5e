// The page the browser shows after the identity provider redirects back to
// the loopback sign-in: connected, cancelled or blocked. It is one
// self-contained document (inline style sheet, the embedded variable font as
// a data URL), so it loads nothing from anywhere.
//
// Thread-safety: pure functions over data built once.
#pragma once

#include <string>
#include <string_view>

namespace varlo::auth {

// The states of the page. Anything else renders as blocked.
inline constexpr std::string_view kOutcomeConnected = "connected";
inline constexpr std::string_view kOutcomeCancelled = "cancelled";
inline constexpr std::string_view kOutcomeBlocked = "blocked";

// The embedded WOFF2 variable font.
std::string_view EmbeddedFont();

// The font's "src" descriptor: the font as a base64 data URL with its
// format, built once.
const std::string& FontSrc();

// The whole page. `provider` is inserted HTML-escaped.
std::string RenderCallbackPage(std::string_view outcome, std::string_view provider);

}  // namespace varlo::auth
