/*
 * Builds the ids of a draft's local mirror from one shared prefix and recognises or filters ids by
 * that same prefix, so a change to it reaches makers and checkers together.
 */
#include "internal/model/provider_id.h"

#include <algorithm>

namespace varlo::model {

std::string LocalDraftMessageProviderID(std::string_view draft_id) {
  return std::string(kLocalProviderIDPrefix) + "draft:" + std::string(draft_id);
}

std::string LocalDraftThreadProviderID(std::string_view draft_id) {
  return std::string(kLocalProviderIDPrefix) + "thread:" + std::string(draft_id);
}

// Compares exact bytes at the start, so case counts.
bool IsLocalProviderID(std::string_view id) { return id.starts_with(kLocalProviderIDPrefix); }

std::vector<std::string> WithoutLocalProviderIDs(std::vector<std::string> ids) {
  std::erase_if(ids, [](const std::string& id) { return IsLocalProviderID(id); });
  return ids;
}

}  // namespace varlo::model
