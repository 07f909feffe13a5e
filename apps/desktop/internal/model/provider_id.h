// Provider ids that exist only in the local store.
//
// A provider id beginning "varlo-local:" names something that lives only
// here (a draft's mirror message and thread) and must never reach a server.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varlo::model {

inline constexpr std::string_view kLocalProviderIDPrefix = "varlo-local:";

// "varlo-local:draft:" + draft id: the provider id of a draft's mirror message.
std::string LocalDraftMessageProviderID(std::string_view draft_id);

// "varlo-local:thread:" + draft id: the provider id of the mirror's thread
// when the draft has no thread on the server.
std::string LocalDraftThreadProviderID(std::string_view draft_id);

bool IsLocalProviderID(std::string_view id);

// `ids` without the local ones, order kept; returned untouched when none is
// local.
std::vector<std::string> WithoutLocalProviderIDs(std::vector<std::string> ids);

}  // namespace varlo::model
