// Snippets: the one-line plain-text preview of a message that lists and
// search results show, cut from the plain-text part or, where that holds
// markup or style rules, from the HTML part.
//
// Snippet is deterministic (the snippet-rebuilding migrations compare its
// result with stored snippets) and never fails.
//
// Thread-safety: pure function over read-only expressions and policy.
#pragma once

#include <string>
#include <string_view>

namespace varlo::sanitize {

inline constexpr size_t kSnippetMaxRunes = 180;

// The preview of a message whose plain-text part is `text` and whose HTML
// part is `html` (either may be empty): at most 180 code points, white space
// collapsed, addresses in angle brackets removed.
std::string Snippet(std::string_view text, std::string_view html);

// `html` with every tag replaced by a space, comments and the content of
// script, style, title and similar elements dropped, and character
// references decoded. Blank input comes back unchanged.
std::string stripMarkup(std::string_view html);

}  // namespace varlo::sanitize
