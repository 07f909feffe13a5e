// Gmail's own search language for the user's query and field.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/search.h"

namespace varlo::gmail {

// The Gmail search text for a query limited to a field ("from", "to",
// "subject"; anything else searches everywhere). Plain words are widened
// with their singular and plural forms. Also builds the search text of a
// Google account over IMAP.
std::string FieldQuery(std::string_view query, const model::SearchField& field);

// Each plain word as "(word OR form…)"; a text with Gmail operators, quotes,
// parentheses or the word OR is returned unchanged.
std::string expandGmailQuery(std::string_view text);

// The singular or plural forms of a word of three letters or more.
std::vector<std::string> inflectGmailTerm(std::string_view word);

}  // namespace varlo::gmail
