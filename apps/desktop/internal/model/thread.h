// A conversation with its draft-inclusive summary values (folder lists use
// their own list item instead).
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>

#include "internal/model/json_support.h"

namespace varlo::model {

struct Thread {
  std::string ID;               // "id"
  std::string AccountID;        // "account_id"
  std::string ProviderID;       // "provider_id"
  std::string Subject;          // "subject"
  std::string Snippet;          // "snippet"
  std::string Participants;     // "participants": the senders joined by ", "
  std::string LastMessageAt;    // "last_message_at", RFC 3339
  int64_t MessageCount = 0;     // "message_count"
  bool Unread = false;          // "unread": any message unread
  bool HasAttachments = false;  // "has_attachments"
  bool HasDraft = false;        // "has_draft"

  bool operator==(const Thread&) const = default;
};

VARLO_MODEL_JSON(Thread);

}  // namespace varlo::model
