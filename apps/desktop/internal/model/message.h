// A stored message (no Bcc, no body), its body, and its attachment records.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/address.h"
#include "internal/model/json_support.h"

namespace varlo::model {

struct Message {
  std::string ID;                      // "id"
  std::string AccountID;               // "account_id"
  std::string ThreadID;                // "thread_id"
  std::string ProviderID;              // "provider_id"
  std::string MessageID;               // "message_id": the RFC 5322 Message-ID
  std::vector<Address> From;           // "from"
  std::vector<Address> To;             // "to"
  std::vector<Address> Cc;             // "cc"
  std::string Subject;                 // "subject"
  std::string Date;                    // "date", RFC 3339
  std::string Snippet;                 // "snippet"
  bool Unread = false;                 // "unread"
  bool Flagged = false;                // "flagged"
  bool HasAttachments = false;         // "has_attachments"
  std::vector<std::string> FolderIDs;  // "folder_ids": local folder ids

  bool operator==(const Message&) const = default;
};

struct MessageBody {
  std::string MessageID;  // "message_id": local message id
  std::string HTML;       // "html"
  std::string Text;       // "text"

  bool operator==(const MessageBody&) const = default;
};

struct Attachment {
  std::string ID;              // "id"
  std::string MessageID;       // "message_id": local message id
  std::string ProviderPartID;  // "provider_part_id"
  std::string ContentID;       // "content_id", without angle brackets
  std::string Filename;        // "filename"
  std::string MimeType;        // "mime_type"
  int64_t Size = 0;            // "size", bytes
  std::string LocalPath;       // "local_path", "" until downloaded

  bool operator==(const Attachment&) const = default;
};

VARLO_MODEL_JSON(Message);
VARLO_MODEL_JSON(MessageBody);
VARLO_MODEL_JSON(Attachment);

}  // namespace varlo::model
