// The JSON forms of the accounts and contacts services' bound records, as
// the page sends and reads them. Reading follows the model records: missing
// keys and nulls keep the default, unknown keys are ignored, a value of the
// wrong type throws (base::DecodeJSON turns that into an error).
#include "internal/service/common/bound_json.h"

#include <nlohmann/json.hpp>

#include "internal/service/accounts/accounts.h"
#include "internal/service/accounts/contacts.h"

namespace varlo::service {
namespace {

using json_internal::field;

template <class J>
void read(const J& j, AddFastmailInput& v) {
  field(j, "token", v.Token);
  field(j, "session_endpoint", v.SessionEndpoint);
}
template <class J>
void read(const J& j, AddImapInput& v) {
  field(j, "email", v.Email);
  field(j, "password", v.Password);
  field(j, "smtp_password", v.SMTPPassword);
  field(j, "settings", v.Settings);
}
template <class J>
void read(const J& j, AddGmailAppPasswordInput& v) {
  field(j, "email", v.Email);
  field(j, "app_password", v.AppPassword);
}
template <class J>
void read(const J& j, SaveContactInput& v) {
  field(j, "account_id", v.AccountID);
  field(j, "address", v.Address);
  field(j, "seen_at", v.SeenAt);
}
template <class J>
void write(J& j, const ImapDetection& v) {
  j = J::object();
  j["found"] = v.Found;
  j["oauth_provider"] = v.OAuthProvider;
  j["settings"] = v.Settings;
  j["source"] = v.Source;
  j["app_password_hint"] = v.AppPasswordHint;
  j["app_password_doc_url"] = v.AppPasswordDocURL;
}
template <class J>
void write(J& j, const AccountRemovalStatus& v) {
  j = J::object();
  j["account_id"] = v.AccountID;
  j["phase"] = v.Phase;
  j["failure_class"] = v.FailureClass;
  j["retry_count"] = v.RetryCount;
  j["google_revocation_requested"] = v.GoogleRevocationRequested;
}

}  // namespace

VARLO_SERVICE_JSON_READ(AddFastmailInput)
VARLO_SERVICE_JSON_READ(AddImapInput)
VARLO_SERVICE_JSON_READ(AddGmailAppPasswordInput)
VARLO_SERVICE_JSON_READ(SaveContactInput)
VARLO_SERVICE_JSON_WRITE(ImapDetection)
VARLO_SERVICE_JSON_WRITE(AccountRemovalStatus)

}  // namespace varlo::service
