/*
 * Tells which route a Gmail account uses and converts the account records to and from JSON. Each
 * from_json made by the macro first runs BeginRecord, which skips null and throws for a
 * non-object, then hands over to the ReadJSON overload for that type; to_json goes straight to
 * WriteJSON. IMAPSettings nests two IMAPServerConfig values, which pass through their own
 * converters.
 */
#include "internal/model/account.h"

#include "internal/model/json_support_impl.h"

namespace varlo::model {

// Tests for "not IMAP" rather than for "api", so a Gmail account with transport "" or an unknown
// text also counts as API.
bool Account::UsesGmailAPI() const { return Kind == kKindGmail && Transport != kTransportIMAP; }

// For Gmail exactly one of the two tests holds; for another kind both are false, even with
// transport "imap".
bool Account::UsesGmailIMAP() const { return Kind == kKindGmail && Transport == kTransportIMAP; }

namespace {

using json_internal::Field;

template <class J>
void WriteJSON(J& j, const Account& v) {
  // Drops whatever j held before, so no stale keys survive.
  j = J::object();
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  j["email"] = v.Email;
  j["display_name"] = v.DisplayName;
  j["color"] = v.Color;
  j["keychain_ref"] = v.KeychainRef;
  j["status"] = v.Status;
  j["transport"] = v.Transport;
}

template <class J>
void ReadJSON(const J& j, Account& v) {
  Field(j, "id", v.ID);
  Field(j, "kind", v.Kind);
  Field(j, "email", v.Email);
  Field(j, "display_name", v.DisplayName);
  Field(j, "color", v.Color);
  Field(j, "keychain_ref", v.KeychainRef);
  Field(j, "status", v.Status);
  Field(j, "transport", v.Transport);
}

template <class J>
void WriteJSON(J& j, const IMAPServerConfig& v) {
  j = J::object();
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["security"] = v.Security;
  j["username"] = v.Username;
}

template <class J>
void ReadJSON(const J& j, IMAPServerConfig& v) {
  Field(j, "host", v.Host);
  Field(j, "port", v.Port);
  Field(j, "security", v.Security);
  Field(j, "username", v.Username);
}

template <class J>
void WriteJSON(J& j, const IMAPSettings& v) {
  j = J::object();
  j["imap"] = v.IMAP;
  j["smtp"] = v.SMTP;
}

template <class J>
void ReadJSON(const J& j, IMAPSettings& v) {
  Field(j, "imap", v.IMAP);
  Field(j, "smtp", v.SMTP);
}

// The result holds both passwords as readable text, so treat it as a secret.
template <class J>
void WriteJSON(J& j, const IMAPCredentials& v) {
  j = J::object();
  j["imap_password"] = v.IMAPPassword;
  j["smtp_password"] = v.SMTPPassword;
}

template <class J>
void ReadJSON(const J& j, IMAPCredentials& v) {
  Field(j, "imap_password", v.IMAPPassword);
  Field(j, "smtp_password", v.SMTPPassword);
}

template <class J>
void WriteJSON(J& j, const FromAccountRule& v) {
  j = J::object();
  j["pattern"] = v.Pattern;
  j["account_id"] = v.AccountID;
}

template <class J>
void ReadJSON(const J& j, FromAccountRule& v) {
  Field(j, "pattern", v.Pattern);
  Field(j, "account_id", v.AccountID);
}

}  // namespace

// These must follow the templates above, since the generated functions call WriteJSON and ReadJSON
// by overload.
VARLO_MODEL_JSON_DEFINE(Account)
VARLO_MODEL_JSON_DEFINE(IMAPServerConfig)
VARLO_MODEL_JSON_DEFINE(IMAPSettings)
VARLO_MODEL_JSON_DEFINE(IMAPCredentials)
VARLO_MODEL_JSON_DEFINE(FromAccountRule)

}  // namespace varlo::model
