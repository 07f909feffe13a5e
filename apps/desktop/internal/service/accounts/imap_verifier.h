// The IMAP providers as the accounts service's verifiers: the adapter that
// logs in to check a new or changed password is the one the runner keeps.
//
// Thread-safety: the builder may be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "internal/model/account.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/gmail.h"
#include "internal/service/accounts/accounts.h"

namespace varlo::service {

// A builder for Accounts::Deps::imap over imapprovider::Adapter; `options`
// is what every adapter gets (tests pass their server's CA).
std::function<base::Result<imapVerifier>(const model::IMAPSettings&, const model::IMAPCredentials&,
                                         const std::string&)>
IMAPVerifiers(imapprovider::Options options = {});

// A builder for Accounts::Deps::gmailIMAP over imapprovider::NewGmail.
std::function<base::Result<imapVerifier>(const model::IMAPCredentials&, const std::string&)>
GmailIMAPVerifiers(imapprovider::Options options = {});

}  // namespace varlo::service
