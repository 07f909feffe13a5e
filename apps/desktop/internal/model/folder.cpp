/*
 * Converts a folder to and from JSON, including its three counts.
 */
#include "internal/model/folder.h"

#include "internal/model/json_support_impl.h"

namespace varlo::model {
namespace {

using json_internal::Field;

template <class J>
void WriteJSON(J& j, const Folder& v) {
  j = J::object();
  j["id"] = v.ID;
  j["account_id"] = v.AccountID;
  j["provider_id"] = v.ProviderID;
  j["name"] = v.Name;
  j["parent_id"] = v.ParentID;
  j["role"] = v.Role;
  // Counts are written even when 0, so a reader can't tell an empty folder from one whose counts
  // were never filled in.
  j["unread_count"] = v.UnreadCount;
  j["total_count"] = v.TotalCount;
  j["thread_count"] = v.ThreadCount;
}

template <class J>
void ReadJSON(const J& j, Folder& v) {
  Field(j, "id", v.ID);
  Field(j, "account_id", v.AccountID);
  Field(j, "provider_id", v.ProviderID);
  Field(j, "name", v.Name);
  Field(j, "parent_id", v.ParentID);
  Field(j, "role", v.Role);
  // A missing count leaves the value already in v, which is 0 only for a fresh Folder.
  Field(j, "unread_count", v.UnreadCount);
  Field(j, "total_count", v.TotalCount);
  Field(j, "thread_count", v.ThreadCount);
}

}  // namespace

VARLO_MODEL_JSON_DEFINE(Folder)

}  // namespace varlo::model
