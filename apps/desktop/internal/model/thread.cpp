/*
 * Maps a Thread to and from a JSON object with snake_case keys. The writer and the reader are
 * templates over the JSON type, so one body can serve both sorted and insertion-ordered objects.
 * Their key lists must stay in step, or a field would be lost in a round trip.
 */
#include "internal/model/thread.h"

#include "internal/model/json_support_impl.h"

namespace varlo::model {
namespace {

using json_internal::Field;

template <class J>
void WriteJSON(J& j, const Thread& v) {
  // Starts from an empty object, dropping whatever j held; with ordered_json the assignments below
  // then set the key order.
  j = J::object();
  j["id"] = v.ID;
  j["account_id"] = v.AccountID;
  j["provider_id"] = v.ProviderID;
  j["subject"] = v.Subject;
  j["snippet"] = v.Snippet;
  j["participants"] = v.Participants;
  j["last_message_at"] = v.LastMessageAt;
  j["message_count"] = v.MessageCount;
  j["unread"] = v.Unread;
  j["has_attachments"] = v.HasAttachments;
  j["has_draft"] = v.HasDraft;
}

template <class J>
void ReadJSON(const J& j, Thread& v) {
  Field(j, "id", v.ID);
  Field(j, "account_id", v.AccountID);
  Field(j, "provider_id", v.ProviderID);
  Field(j, "subject", v.Subject);
  Field(j, "snippet", v.Snippet);
  Field(j, "participants", v.Participants);
  Field(j, "last_message_at", v.LastMessageAt);
  Field(j, "message_count", v.MessageCount);
  Field(j, "unread", v.Unread);
  Field(j, "has_attachments", v.HasAttachments);
  Field(j, "has_draft", v.HasDraft);
}

}  // namespace

VARLO_MODEL_JSON_DEFINE(Thread)

}  // namespace varlo::model
