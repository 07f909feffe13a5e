// A mail folder (or Gmail label) of an account.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/model/json_support.h"

namespace varlo::model {

inline constexpr std::string_view kRoleInbox = "inbox";
inline constexpr std::string_view kRoleArchive = "archive";
inline constexpr std::string_view kRoleSent = "sent";
inline constexpr std::string_view kRoleDrafts = "drafts";
inline constexpr std::string_view kRoleTrash = "trash";
inline constexpr std::string_view kRoleSpam = "spam";
inline constexpr std::string_view kRoleCustom = "custom";

struct Folder {
  std::string ID;          // "id"
  std::string AccountID;   // "account_id"
  std::string ProviderID;  // "provider_id"
  std::string Name;        // "name"
  std::string ParentID;    // "parent_id": local id of the parent, "" at the top level
  std::string Role;        // "role": inbox, archive, sent, drafts, trash, spam or custom
  // The counts are filled only by the folder listings and are 0 elsewhere.
  int64_t UnreadCount = 0;  // "unread_count": threads with an unread message
  int64_t TotalCount = 0;   // "total_count": messages
  int64_t ThreadCount = 0;  // "thread_count": threads

  bool operator==(const Folder&) const = default;
};

VARLO_MODEL_JSON(Folder);

}  // namespace varlo::model
