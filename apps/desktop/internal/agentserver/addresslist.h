// A strict reader of RFC 5322 address lists as agents write them: mailboxes
// with or without a display name ("Ann <ann@example.org>",
// "ann@example.org", "\"Lee, Bo\" <bo@example.org>"), separated by commas,
// with comments, groups ("team: a@x.org, b@x.org;") and UTF-8 text
// (RFC 6532) allowed. Unlike a header reader, which must make the best of
// what a server sends, it refuses anything it cannot read whole, so an
// agent's typo is answered instead of mailed.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/address.h"

namespace varlo::agentserver {

// The addresses in the order written, names unquoted; an error in short
// lower-case words ("missing @ in address") for text that does not read as
// a non-empty address list.
base::Result<std::vector<model::Address>> parseAddressList(std::string_view text);

}  // namespace varlo::agentserver
