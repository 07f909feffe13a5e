/*
 * Makes the factories through which the accounts service gets an adapter it can check and later
 * keep. Each returned function captures the options by value, builds one adapter per call and
 * wraps it with its Verify and Close calls.
 */
#include "internal/service/accounts/imap_verifier.h"

#include <memory>

namespace varlo::service {

std::function<base::Result<imapVerifier>(const model::IMAPSettings&, const model::IMAPCredentials&,
                                         const std::string&)>
IMAPVerifiers(imapprovider::Options options) {
  return [options](const model::IMAPSettings& settings, const model::IMAPCredentials& credentials,
                   const std::string& email) -> base::Result<imapVerifier> {
    std::shared_ptr<imapprovider::Adapter> adapter =
        imapprovider::Adapter::New(settings, credentials, email, options);
    // Both lambdas hold their own shared_ptr to the adapter, so it stays alive while a copy of
    // either exists, even after the provider field has been moved elsewhere or dropped.
    return imapVerifier{adapter,
                        [adapter](const base::Context& ctx) { return adapter->Verify(ctx); },
                        [adapter] { return adapter->Close(); }};
  };
}

std::function<base::Result<imapVerifier>(const model::IMAPCredentials&, const std::string&)>
GmailIMAPVerifiers(imapprovider::Options options) {
  return [options](const model::IMAPCredentials& credentials,
                   const std::string& email) -> base::Result<imapVerifier> {
    // NewGmail takes no server settings, hence one parameter fewer than above.
    std::shared_ptr<imapprovider::GmailAdapter> adapter =
        imapprovider::NewGmail(email, credentials, options);
    return imapVerifier{adapter,
                        [adapter](const base::Context& ctx) { return adapter->Verify(ctx); },
                        [adapter] { return adapter->Close(); }};
  };
}

}  // namespace varlo::service
