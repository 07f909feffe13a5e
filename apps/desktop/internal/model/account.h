// Account-level records: the account itself, the IMAP/SMTP server settings
// and credentials of IMAP-backed accounts, and the rules that pick the
// sending account for an address.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/model/json_support.h"

namespace varlo::model {

inline constexpr std::string_view kKindGmail = "gmail";
inline constexpr std::string_view kKindOutlook = "outlook";
inline constexpr std::string_view kKindFastmail = "fastmail";
inline constexpr std::string_view kKindIMAP = "imap";

inline constexpr std::string_view kTransportAPI = "api";
inline constexpr std::string_view kTransportIMAP = "imap";

// One row of the accounts table. The sync token, flags and agent access level
// are read through their own store operations and are not part of it.
struct Account {
  std::string ID;           // "id"
  std::string Kind;         // "kind": "gmail", "outlook", "fastmail" or "imap"
  std::string Email;        // "email"
  std::string DisplayName;  // "display_name"
  std::string Color;        // "color", CSS hexadecimal
  std::string KeychainRef;  // "keychain_ref", item name of the account's secret
  std::string Status;       // "status": "ok", "syncing" or "auth-error"
  std::string Transport;    // "transport": "api" or "imap"; meaningful for Gmail only

  // A Gmail account reached through the REST API; an empty transport counts
  // as the API.
  bool UsesGmailAPI() const;
  // A Gmail account reached over IMAP.
  bool UsesGmailIMAP() const;

  bool operator==(const Account&) const = default;
};

struct IMAPServerConfig {
  std::string Host;      // "host"
  int64_t Port = 0;      // "port"
  std::string Security;  // "security": "tls" or "starttls" (anything else is TLS)
  std::string Username;  // "username"

  bool operator==(const IMAPServerConfig&) const = default;
};

// Stored as JSON in the accounts row of an IMAP-backed account.
struct IMAPSettings {
  IMAPServerConfig IMAP;  // "imap"
  IMAPServerConfig SMTP;  // "smtp"

  bool operator==(const IMAPSettings&) const = default;
};

// The keychain secret of an IMAP-backed account; never enters the database.
struct IMAPCredentials {
  std::string IMAPPassword;  // "imap_password"
  std::string SMTPPassword;  // "smtp_password"

  bool operator==(const IMAPCredentials&) const = default;
};

struct FromAccountRule {
  std::string Pattern;    // "pattern", an address or a domain
  std::string AccountID;  // "account_id"

  bool operator==(const FromAccountRule&) const = default;
};

VARLO_MODEL_JSON(Account);
VARLO_MODEL_JSON(IMAPServerConfig);
VARLO_MODEL_JSON(IMAPSettings);
VARLO_MODEL_JSON(IMAPCredentials);
VARLO_MODEL_JSON(FromAccountRule);

}  // namespace varlo::model
