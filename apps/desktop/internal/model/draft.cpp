/*
 * Converts drafts and their attachment records to and from JSON. A Draft carries its attachments
 * and recipients inside it, so converting one also runs the DraftAttachment and Address converters
 * for each list element. Times are copied as plain text without parsing, which keeps Dirty and
 * PushBlocked giving the same answers after a round trip.
 */
#include "internal/model/draft.h"

#include "internal/model/json_support_impl.h"

namespace varlo::model {
namespace {

using json_internal::Field;

template <class J>
void WriteJSON(J& j, const DraftAttachment& v) {
  j = J::object();
  j["id"] = v.ID;
  j["draft_id"] = v.DraftID;
  j["filename"] = v.Filename;
  j["mime_type"] = v.MimeType;
  j["size"] = v.Size;
  j["local_path"] = v.LocalPath;
}

template <class J>
void ReadJSON(const J& j, DraftAttachment& v) {
  Field(j, "id", v.ID);
  Field(j, "draft_id", v.DraftID);
  Field(j, "filename", v.Filename);
  Field(j, "mime_type", v.MimeType);
  Field(j, "size", v.Size);
  Field(j, "local_path", v.LocalPath);
}

template <class J>
void WriteJSON(J& j, const Draft& v) {
  // With ordered_json the keys come out in the order assigned below, so moving a line changes the
  // output; nlohmann::json sorts them by name.
  j = J::object();
  j["id"] = v.ID;
  j["account_id"] = v.AccountID;
  j["to"] = v.To;
  j["cc"] = v.Cc;
  j["bcc"] = v.Bcc;
  j["subject"] = v.Subject;
  j["html"] = v.HTML;
  j["text"] = v.Text;
  j["in_reply_to_message_id"] = v.InReplyToMessageID;
  j["references"] = v.References;
  j["thread_provider_id"] = v.ThreadProviderID;
  j["provider_draft_id"] = v.ProviderDraftID;
  j["provider_message_id"] = v.ProviderMessageID;
  j["reply_to_message_id"] = v.ReplyToMessageID;
  j["updated_at"] = v.UpdatedAt;
  j["pushed_at"] = v.PushedAt;
  j["unpushable_at"] = v.UnpushableAt;
  j["attachments"] = v.Attachments;
}

template <class J>
void ReadJSON(const J& j, Draft& v) {
  Field(j, "id", v.ID);
  Field(j, "account_id", v.AccountID);
  // A null element in an address list becomes an empty Address, because BeginRecord accepts null;
  // a null inside "references" throws, as a string can't be read from it.
  Field(j, "to", v.To);
  Field(j, "cc", v.Cc);
  Field(j, "bcc", v.Bcc);
  Field(j, "subject", v.Subject);
  Field(j, "html", v.HTML);
  Field(j, "text", v.Text);
  Field(j, "in_reply_to_message_id", v.InReplyToMessageID);
  Field(j, "references", v.References);
  Field(j, "thread_provider_id", v.ThreadProviderID);
  Field(j, "provider_draft_id", v.ProviderDraftID);
  Field(j, "provider_message_id", v.ProviderMessageID);
  Field(j, "reply_to_message_id", v.ReplyToMessageID);
  Field(j, "updated_at", v.UpdatedAt);
  // If "pushed_at" is missing, a fresh Draft keeps "", so any non-empty UpdatedAt makes it Dirty.
  Field(j, "pushed_at", v.PushedAt);
  Field(j, "unpushable_at", v.UnpushableAt);
  Field(j, "attachments", v.Attachments);
}

}  // namespace

VARLO_MODEL_JSON_DEFINE(DraftAttachment)
VARLO_MODEL_JSON_DEFINE(Draft)

}  // namespace varlo::model
