// A draft being composed, and the files attached to it.
//
// The three times are RFC 3339 UTC texts of the one form the database uses,
// so comparing them as text compares them in time.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/address.h"
#include "internal/model/json_support.h"

namespace varlo::model {

struct DraftAttachment {
  std::string ID;         // "id"
  std::string DraftID;    // "draft_id"
  std::string Filename;   // "filename"
  std::string MimeType;   // "mime_type"
  int64_t Size = 0;       // "size", bytes
  std::string LocalPath;  // "local_path"

  bool operator==(const DraftAttachment&) const = default;
};

struct Draft {
  std::string ID;                       // "id"
  std::string AccountID;                // "account_id"
  std::vector<Address> To;              // "to"
  std::vector<Address> Cc;              // "cc"
  std::vector<Address> Bcc;             // "bcc"
  std::string Subject;                  // "subject"
  std::string HTML;                     // "html"
  std::string Text;                     // "text"
  std::string InReplyToMessageID;       // "in_reply_to_message_id": Message-ID answered
  std::vector<std::string> References;  // "references": Message-IDs
  std::string ThreadProviderID;         // "thread_provider_id"
  std::string ProviderDraftID;          // "provider_draft_id"
  std::string ProviderMessageID;        // "provider_message_id"
  std::string ReplyToMessageID;         // "reply_to_message_id": local id of the message answered
  std::string UpdatedAt;                // "updated_at"
  std::string PushedAt;                 // "pushed_at"
  std::string UnpushableAt;             // "unpushable_at"
  std::vector<DraftAttachment> Attachments;  // "attachments"

  // Edited since the last upload (never uploaded counts as edited).
  bool Dirty() const { return UpdatedAt > PushedAt; }
  // The provider refused this content; only an edit lifts the block.
  bool PushBlocked() const { return !UnpushableAt.empty(); }

  bool operator==(const Draft&) const = default;
};

VARLO_MODEL_JSON(DraftAttachment);
VARLO_MODEL_JSON(Draft);

}  // namespace varlo::model
