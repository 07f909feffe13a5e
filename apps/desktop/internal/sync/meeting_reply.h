// The words of a meeting reply: participation status, subject and text.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace varlo::sync {

// The PARTSTAT of an answer word (any case) and whether the word is known:
// accept/accepted, decline/declined, maybe/tentative.
std::pair<std::string, bool> partstatFor(std::string_view response);

// "Accepted", or "Accepted: <summary>" when there is a summary.
std::string responseSubject(std::string_view response, std::string_view summary);

// "<name or address> has accepted the invitation: <summary>", or "... this
// invitation." without a summary.
std::string responseText(std::string_view response, std::string_view name, std::string_view address,
                         std::string_view summary);

}  // namespace varlo::sync
