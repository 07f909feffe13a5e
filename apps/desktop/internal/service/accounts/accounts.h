// Accounts: the bound service through which the page adds, verifies,
// reconnects and removes mail accounts, and revokes the program's Google
// grant.
//
// An account is stored only after it has been verified: a provider (OAuth
// and JMAP providers read the account's address from the server while they
// are built) or an IMAP verifier (which logs in) is built from the user's
// sign-in or credentials, and after the account row and its keychain item
// are written that same object is handed to the sync runner. An add either
// leaves the row, the keychain item and the runner's registration together
// or none of them. The service itself never talks to a mail server; every
// outside effect goes through one of the function-valued members, which the
// constructor fills and tests replace.
//
// Removal is a durable job of four phases (stop_account, filesystem,
// database, credential) with a checkpoint after each, so that a removal cut
// short by a failure or by the end of the process carries on where it
// stopped, at the next Remove or the next start (NewAccounts resumes every
// unfinished job before it returns).
//
// Thread-safety: every bound method may be called from several shell worker
// threads at once. Reconnection and removal of one account serialise on the
// account's lifecycle lock (removal never waits for it); at most one
// browser sign-in is pending in the whole program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/localstorage/security.h"
#include "internal/model/account.h"
#include "internal/repo/account_removals.h"
#include "internal/repo/accounts.h"
#include "internal/secret/store.h"
#include "internal/service/common/ctx.h"
#include "internal/service/runner/account_runner.h"

namespace varlo::service {

// Runs a function when the scope ends, on every way out.
class onExit {
 public:
  explicit onExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~onExit() {
    if (fn_) fn_();
  }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  std::function<void()> fn_;
};

// Where a removal deletes files: the data directory (its "attachments" and
// "draft_attachments" areas) and every persistent log file.
struct AccountRemovalStorage {
  std::string DataDirectory;
  // Removes the log files; the number removed. Empty: nothing to clear.
  std::function<base::Result<int>()> ClearLogs;
};

// ClearLogs clears the log at `log_path` (which must be the attached log).
AccountRemovalStorage NewAccountRemovalStorage(std::string data_directory, std::string log_path);

// An IMAP or Gmail-over-IMAP provider that has not been trusted yet: Verify
// logs in; after a success the provider goes to the runner, after a failure
// Close releases its connections.
struct imapVerifier {
  ProviderPtr provider;
  std::function<base::Status(const base::Context&)> Verify;
  std::function<base::Status()> Close;
};

// Server settings proposed for an address.
struct DetectedConfig {
  model::IMAPSettings Settings;
  std::string Source;
  std::string AppPasswordHint;
  std::string AppPasswordDocURL;
};

// Server-settings discovery.
class imapDetector {
 public:
  virtual ~imapDetector() = default;
  // The discovered settings, or nullopt when nothing was found.
  virtual std::optional<DetectedConfig> Detect(const base::Context& ctx,
                                               std::string_view address) = 0;
  // Settings guessed from the address alone.
  virtual model::IMAPSettings GuessDefaults(std::string_view address) = 0;
  // The help page about app passwords of a domain whose provider requires
  // them; "" for any other domain.
  virtual std::string AppPasswordDocURL(std::string_view domain) = 0;
};

// Bound inputs and results; JSON keys as named.
struct AddFastmailInput {
  std::string Token;            // "token"
  std::string SessionEndpoint;  // "session_endpoint", usually ""
};
struct AddImapInput {
  std::string Email;             // "email"
  std::string Password;          // "password"
  std::string SMTPPassword;      // "smtp_password"
  model::IMAPSettings Settings;  // "settings"
};
struct AddGmailAppPasswordInput {
  std::string Email;        // "email"
  std::string AppPassword;  // "app_password"
};
struct ImapDetection {
  bool Found = false;             // "found"
  std::string OAuthProvider;      // "oauth_provider": "outlook" or ""
  model::IMAPSettings Settings;   // "settings"
  std::string Source;             // "source"
  std::string AppPasswordHint;    // "app_password_hint"
  std::string AppPasswordDocURL;  // "app_password_doc_url"
};
struct AccountRemovalStatus {
  std::string AccountID;                   // "account_id"
  std::string Phase;                       // "phase"
  std::string FailureClass;                // "failure_class", e.g. "class=filesystem"
  int64_t RetryCount = 0;                  // "retry_count"
  bool GoogleRevocationRequested = false;  // "google_revocation_requested"

  bool operator==(const AccountRemovalStatus&) const = default;
};

void from_json(const nlohmann::json& j, AddFastmailInput& v);
void from_json(const nlohmann::ordered_json& j, AddFastmailInput& v);
void from_json(const nlohmann::json& j, AddImapInput& v);
void from_json(const nlohmann::ordered_json& j, AddImapInput& v);
void from_json(const nlohmann::json& j, AddGmailAppPasswordInput& v);
void from_json(const nlohmann::ordered_json& j, AddGmailAppPasswordInput& v);
void to_json(nlohmann::json& j, const ImapDetection& v);
void to_json(nlohmann::ordered_json& j, const ImapDetection& v);
void to_json(nlohmann::json& j, const AccountRemovalStatus& v);
void to_json(nlohmann::ordered_json& j, const AccountRemovalStatus& v);

// What a browser sign-in yields: the refresh token the keychain keeps and a
// provider that has read the account's address.
struct SignInResult {
  std::string RefreshToken;
  ProviderPtr Provider;
};

// Outside services the service talks to, as settings; empty means the
// real service.
struct AccountEndpoints {
  std::string GoogleAuthURL;
  std::string GoogleTokenURL;
  std::string GmailBaseURL;
  std::string GoogleRevokeURL;
  // The identity platform's base URL, before "consumers".
  std::string MicrosoftIdentityBase;
  std::string GraphEndpoint;
  std::string FastmailSession;
  // A user-given JMAP session endpoint must use https; tests that serve
  // one on the loopback interface allow http there.
  bool AllowLoopbackHTTPSession = false;
};

inline constexpr char kDefaultFastmailSessionURL[] = "https://api.fastmail.com/jmap/session";
inline constexpr char kDefaultGoogleRevokeURL[] = "https://oauth2.googleapis.com/revoke";
inline constexpr char kDefaultMicrosoftIdentityBase[] = "https://login.microsoftonline.com/";

// The account colours, handed out in this order.
inline constexpr std::string_view kAccountPalette[] = {"#0067b9", "#ea4335", "#34a853",
                                                       "#fbbc05", "#8b5cf6", "#f97316"};

// The advice shown when Gmail refuses an app password; unwrapping it gives
// the refusal (so it still matches provider::ErrAuthenticationFailed and is
// logged with the refusal's class).
inline constexpr char kGmailAppPasswordRejected[] =
    "Gmail rejected the app password. Check that 2-Step Verification is on for this Google "
    "Account and that you pasted a current app password.";
base::Error gmailAppPasswordRejectedError(const base::Error& underlying);

// The text with every Unicode white-space character removed.
std::string normalizeAppPassword(std::string_view text);

// Microsoft's consumer mail domains, whose addresses sign in with Microsoft.
bool isMicrosoftConsumerDomain(std::string_view lower_domain);

// The pending browser sign-in: a newer one cancels the older, so at most
// one waits for the browser in the whole program.
class signInFlow {
 public:
  // A context that ends after 300 seconds, at stop(), or when a newer flow
  // begins; and the finish function, to run on every way out.
  std::pair<base::Context, std::function<void()>> begin();
  // Cancels the pending flow, if any.
  void stop();

 private:
  std::mutex mutex_;
  uint64_t serial_ = 0;
  base::CancelFunc cancel_;
};

// A path inside `base`/`area` named by `identifier`, which must be one
// plain path element. Errors: a path error "resolve Account files
// <identifier>: invalid storage identifier".
base::Result<std::string> accountOwnedDirectory(std::string_view base, std::string_view area,
                                                std::string_view identifier);
// Removes the account's draft-attachment folders and its attachment folder
// (missing folders count as removed).
base::Status removeAccountFilesystem(const base::Context& ctx, std::string_view data_directory,
                                     std::string_view account_id,
                                     const std::vector<std::string>& draft_ids);

// POSTs the refresh token to the revocation endpoint; the HTTP status.
base::Result<int> revokeGoogleToken(const base::Context& ctx, httpx::Doer& client,
                                    const std::string& url, const std::string& refresh_token);

class Accounts {
 public:
  struct Deps {
    db::DB* db = nullptr;  // the read-write handle
    secret::Store* secrets = nullptr;
    AccountRunner* runner = nullptr;
    AccountRemovalStorage storage;
    CtxFn ctx;
    config::Config config;
    const localstorage::SecurityStatusChecker* gmailSecurity = nullptr;  // may be absent

    AccountEndpoints endpoints;
    // Opens the consent page in the user's browser through the desktop
    // shell; empty: xdg-open.
    std::function<void(const std::string& url)> openBrowser;
    // The JMAP provider's constructor (context, session URL, token, HTTP
    // client), as the runner has it; empty: Fastmail is not in this build.
    std::function<base::Result<ProviderPtr>(const base::Context&, const std::string&,
                                            const std::string&, std::shared_ptr<httpx::Doer>)>
        jmap;
    // The IMAP providers' constructors; empty: that kind is not in this build.
    std::function<base::Result<imapVerifier>(const model::IMAPSettings&,
                                             const model::IMAPCredentials&, const std::string&)>
        imap;
    std::function<base::Result<imapVerifier>(const model::IMAPCredentials&, const std::string&)>
        gmailIMAP;
    std::shared_ptr<imapDetector> detector;
  };

  // Builds the service without resuming removals (NewAccounts does both).
  explicit Accounts(Deps deps);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // ---- bound ----
  base::Result<std::vector<model::Account>> List();

  base::Result<model::Account> AddGmail();
  base::Result<model::Account> AddOutlook();
  void CancelSignIn();
  localstorage::SecurityStatus GmailSecurityStatus();

  base::Result<model::Account> AddFastmail(const AddFastmailInput& input);
  // Never fails.
  base::Result<ImapDetection> DetectImap(std::string_view address);
  base::Result<model::Account> AddImap(const AddImapInput& input);
  base::Result<model::Account> AddGmailAppPassword(const AddGmailAppPasswordInput& input);

  base::Status Reconnect(const std::string& account_id);
  base::Status ReconnectImap(const std::string& account_id, const std::string& password);

  base::Status BeginRemoval(const std::string& account_id, bool revoke_google);
  base::Status Remove(const std::string& account_id);
  base::Result<AccountRemovalStatus> RemovalStatus(const std::string& account_id);
  base::Result<std::vector<AccountRemovalStatus>> RemovalStatuses();

  base::Status RevokeGoogleGrant(const std::string& account_id);

  // Carries every unfinished removal on, oldest first; failures are
  // recorded in the jobs and logged.
  void resumeAccountRemovals();

  // ---- outside effects, filled by the constructor ----
  // (context, JMAP session URL, API token) -> JMAP provider.
  std::function<base::Result<ProviderPtr>(const base::Context&, const std::string&,
                                          const std::string&)>
      providerFactory;
  std::function<base::Result<SignInResult>(const base::Context&)> gmailFlow;
  std::function<base::Result<SignInResult>(const base::Context&)> outlookFlow;
  std::function<base::Result<imapVerifier>(const model::IMAPSettings&,
                                           const model::IMAPCredentials&, const std::string&)>
      imapAdapterFactory;
  std::function<base::Result<imapVerifier>(const model::IMAPCredentials&, const std::string&)>
      gmailAppPasswordFactory;
  std::shared_ptr<imapDetector> detector;
  std::function<base::Status(const base::Context&, const repo::AccountRemoval&)> removeAccountFiles;
  std::function<base::Result<int>()> removeAccountLogs;
  std::function<base::Result<int>(const base::Context&, const std::string& refresh_token)>
      revokeGoogleGrant;

 private:
  // What the shared add steps need of a way of adding.
  struct verifiedAccount {
    std::string email;
    std::string secret;
    std::string kind;
    std::string transport;  // "" or "imap"
    ProviderPtr provider;   // registered with the runner; none for Microsoft
    std::function<void()> closeOnFailure;
    std::optional<model::IMAPSettings> imapSettings;
    bool duplicateChecked = false;
  };

  base::Context ctx() const { return shellContext(ctx_); }
  // Passes when the local data lies on protected storage.
  base::Status requireGmailSecurity() const;
  base::Result<model::Account> addVerified(verifiedAccount v);
  // Whether an account with that address exists, whatever its letter case.
  base::Result<bool> emailConnected(const base::Context& ctx, std::string_view email);
  base::Result<std::string> pickColor(const base::Context& ctx);
  std::mutex& lifecycleLock(const std::string& account_id);

  base::Result<SignInResult> defaultGmailFlow(const base::Context& ctx);
  base::Result<SignInResult> defaultOutlookFlow(const base::Context& ctx);
  base::Status openBrowser(const std::string& url);
  base::Result<model::Account> addGmail();
  base::Result<model::Account> addOutlook();
  base::Result<model::Account> addImap(const AddImapInput& input);
  base::Result<model::Account> addGmailAppPassword(const AddGmailAppPasswordInput& input);
  base::Result<std::string> sessionURLFor(std::string_view endpoint) const;

  base::Status requireMutableAccount(const base::Context& ctx, const std::string& account_id);
  base::Status reconnect(const std::string& account_id);
  base::Status reconnectFastmail(const base::Context& ctx, const model::Account& account);
  base::Status reconnectGmail(const base::Context& ctx, const model::Account& account);
  base::Status reconnectOutlook(const base::Context& ctx, const model::Account& account);
  base::Status reconnectImap(const base::Context& ctx, const model::Account& account);
  // A new browser sign-in for the same mailbox; `handOver` gives the
  // runner what it needs once the new refresh token is stored.
  base::Status reconnectWithBrowser(
      const base::Context& ctx, const model::Account& account,
      const std::function<base::Result<SignInResult>(const base::Context&)>& flow,
      const std::function<void(const SignInResult&)>& handOver);
  base::Status reconnectImapPassword(const std::string& account_id, const std::string& password);
  base::Result<imapVerifier> imapVerifierFor(const base::Context& ctx,
                                             const std::string& imap_password,
                                             const std::string& smtp_password,
                                             const model::Account& account);
  base::Status verify(const base::Context& ctx, imapVerifier& v, const model::Account* account);

  base::Status continueAccountRemoval(const base::Context& ctx, repo::AccountRemoval job);
  base::Status runAccountRemovalPhase(const base::Context& ctx, repo::AccountRemoval& job);
  base::Error recordAccountRemovalFailure(const base::Context& ctx, std::string_view operation,
                                          const base::Error& err, const repo::AccountRemoval& job);
  void reclaimRemovedAccountDatabase(const base::Context& ctx);

  repo::Accounts accounts_;
  repo::AccountRemovals removals_;
  secret::Store* secrets_;
  AccountRunner* runner_;
  config::Config config_;
  CtxFn ctx_;
  const localstorage::SecurityStatusChecker* gmailSecurity_;
  AccountEndpoints endpoints_;
  std::shared_ptr<httpx::Doer> http_;
  std::function<void(const std::string&)> openBrowser_;
  signInFlow signIn_;
  std::mutex lifecycleMutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> lifecycleLocks_;
};

// Builds the service and resumes every unfinished account removal before
// it returns. The runner must already hold the shared HTTP client.
std::unique_ptr<Accounts> NewAccounts(Accounts::Deps deps);

// "2006-01-02T15:04:05Z", now, in UTC.
std::string removalTimestamp();

}  // namespace varlo::service
