/*
 * Converts messages, their bodies and their attachment records to and from JSON. The three are
 * separate records: a Message contains neither its body nor its attachments, only the
 * has_attachments flag, and the other two refer back to it by id. Only Message nests another
 * record, through its Address lists.
 */
#include "internal/model/message.h"

#include "internal/model/json_support_impl.h"

namespace varlo::model {
namespace {

using json_internal::Field;

template <class J>
void WriteJSON(J& j, const Message& v) {
  j = J::object();
  j["id"] = v.ID;
  j["account_id"] = v.AccountID;
  j["thread_id"] = v.ThreadID;
  j["provider_id"] = v.ProviderID;
  // Here "message_id" is the mail header's Message-ID, while in MessageBody and Attachment the
  // same key holds the local id, the one Message writes as "id".
  j["message_id"] = v.MessageID;
  j["from"] = v.From;
  j["to"] = v.To;
  j["cc"] = v.Cc;
  j["subject"] = v.Subject;
  j["date"] = v.Date;
  j["snippet"] = v.Snippet;
  j["unread"] = v.Unread;
  j["flagged"] = v.Flagged;
  j["has_attachments"] = v.HasAttachments;
  // An empty list is written as [], not null.
  j["folder_ids"] = v.FolderIDs;
}

template <class J>
void ReadJSON(const J& j, Message& v) {
  // Fields are assigned one by one, so if a later one has the wrong type and throws, the earlier
  // ones have already changed v.
  Field(j, "id", v.ID);
  Field(j, "account_id", v.AccountID);
  Field(j, "thread_id", v.ThreadID);
  Field(j, "provider_id", v.ProviderID);
  Field(j, "message_id", v.MessageID);
  Field(j, "from", v.From);
  Field(j, "to", v.To);
  Field(j, "cc", v.Cc);
  Field(j, "subject", v.Subject);
  Field(j, "date", v.Date);
  Field(j, "snippet", v.Snippet);
  Field(j, "unread", v.Unread);
  Field(j, "flagged", v.Flagged);
  Field(j, "has_attachments", v.HasAttachments);
  Field(j, "folder_ids", v.FolderIDs);
}

template <class J>
void WriteJSON(J& j, const MessageBody& v) {
  j = J::object();
  j["message_id"] = v.MessageID;
  j["html"] = v.HTML;
  j["text"] = v.Text;
}

template <class J>
void ReadJSON(const J& j, MessageBody& v) {
  Field(j, "message_id", v.MessageID);
  Field(j, "html", v.HTML);
  Field(j, "text", v.Text);
}

template <class J>
void WriteJSON(J& j, const Attachment& v) {
  j = J::object();
  j["id"] = v.ID;
  j["message_id"] = v.MessageID;
  j["provider_part_id"] = v.ProviderPartID;
  j["content_id"] = v.ContentID;
  j["filename"] = v.Filename;
  j["mime_type"] = v.MimeType;
  j["size"] = v.Size;
  // An attachment not yet downloaded still gets the key, with "" as its value.
  j["local_path"] = v.LocalPath;
}

template <class J>
void ReadJSON(const J& j, Attachment& v) {
  Field(j, "id", v.ID);
  Field(j, "message_id", v.MessageID);
  Field(j, "provider_part_id", v.ProviderPartID);
  Field(j, "content_id", v.ContentID);
  Field(j, "filename", v.Filename);
  Field(j, "mime_type", v.MimeType);
  Field(j, "size", v.Size);
  Field(j, "local_path", v.LocalPath);
}

}  // namespace

VARLO_MODEL_JSON_DEFINE(Message)
VARLO_MODEL_JSON_DEFINE(MessageBody)
VARLO_MODEL_JSON_DEFINE(Attachment)

}  // namespace varlo::model
