/*
 * Builds the account service and holds the steps that the ways of adding an account share. The
 * constructor fills the replaceable function members with the supplied factories, or with
 * functions that report a missing provider, and NewAccounts then resumes interrupted removals.
 * addVerified takes an account whose sign-in has already been checked, stores its secret, row and
 * settings, undoes these if a step fails, and finally hands the account to the runner.
 */
#include "internal/service/accounts/accounts.h"

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/idgen/idgen.h"
#include "internal/logging/logging.h"
#include "internal/repo/text.h"

namespace varlo::service {
namespace {

// Factories that were not supplied return this, so a caller gets an ordinary error; calling an
// empty std::function would throw.
base::Error notInThisBuild(std::string_view kind) {
  return base::Errorf("no provider for account kind %q in this build", kind);
}

}  // namespace

AccountRemovalStorage NewAccountRemovalStorage(std::string data_directory, std::string log_path) {
  AccountRemovalStorage s;
  s.DataDirectory = std::move(data_directory);
  // The path is moved into the lambda because the lambda outlives this call.
  s.ClearLogs = [log_path = std::move(log_path)]() -> base::Result<int> {
    logging::ClearResult r = logging::ClearPersistentFiles(log_path);
    if (!r.status) return r.status.error();
    return r.removed;
  };
  return s;
}

base::Error gmailAppPasswordRejectedError(const base::Error& underlying) {
  return base::Error::Wrap(kGmailAppPasswordRejected, {underlying});
}

// Walks the text one code point at a time, so a multi-byte character is kept or dropped whole.
// "abcd efgh" becomes "abcdefgh".
std::string normalizeAppPassword(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    char32_t r = base::DecodeUtf8(text, i, &width);
    if (!base::IsUnicodeSpace(r)) out.append(text.substr(i, width));
    i += width;
  }
  return out;
}

// The comparison is exact, so the caller must lower-case the domain first.
bool isMicrosoftConsumerDomain(std::string_view lower_domain) {
  return base::IsOneOf(lower_domain, {"outlook.com", "hotmail.com", "live.com", "msn.com"});
}

// The database and the runner are dereferenced here and must not be null. The runner's HTTP client
// is fetched once, so it has to be set before this point. The keychain and the runner are kept as
// plain pointers and must outlive the service.
Accounts::Accounts(Deps deps)
    : accounts_(*deps.db),
      removals_(*deps.db),
      secrets_(deps.secrets),
      runner_(deps.runner),
      config_(std::move(deps.config)),
      ctx_(std::move(deps.ctx)),
      gmailSecurity_(deps.gmailSecurity),
      endpoints_(std::move(deps.endpoints)),
      http_(deps.runner->httpClient()),
      openBrowser_(std::move(deps.openBrowser)) {
  if (deps.jmap) {
    providerFactory = [jmap = std::move(deps.jmap), http = http_](
                          const base::Context& c, const std::string& session,
                          const std::string& token) { return jmap(c, session, token, http); };
  } else {
    providerFactory = [](const base::Context&, const std::string&,
                         const std::string&) -> base::Result<ProviderPtr> {
      return notInThisBuild(model::kKindFastmail);
    };
  }
  if (deps.imap) {
    imapAdapterFactory = std::move(deps.imap);
  } else {
    imapAdapterFactory = [](const model::IMAPSettings&, const model::IMAPCredentials&,
                            const std::string&) -> base::Result<imapVerifier> {
      return notInThisBuild(model::kKindIMAP);
    };
  }
  if (deps.gmailIMAP) {
    gmailAppPasswordFactory = std::move(deps.gmailIMAP);
  } else {
    gmailAppPasswordFactory = [](const model::IMAPCredentials&,
                                 const std::string&) -> base::Result<imapVerifier> {
      return notInThisBuild("gmail over imap");
    };
  }
  detector = std::move(deps.detector);
  // The draft ids come from the job and not from the owner table, so the phase can be repeated
  // from the job's record alone.
  removeAccountFiles = [dir = deps.storage.DataDirectory](const base::Context& c,
                                                          const repo::AccountRemoval& job) {
    return removeAccountFilesystem(c, dir, job.AccountID, job.DraftIDs);
  };
  if (deps.storage.ClearLogs) {
    removeAccountLogs = std::move(deps.storage.ClearLogs);
  } else {
    removeAccountLogs = []() -> base::Result<int> { return 0; };
  }
  // Read from the member because deps.endpoints has already been moved from.
  std::string revoke_url =
      endpoints_.GoogleRevokeURL.empty() ? kDefaultGoogleRevokeURL : endpoints_.GoogleRevokeURL;
  revokeGoogleGrant = [http = http_, revoke_url](const base::Context& c, const std::string& token) {
    return revokeGoogleToken(c, *http, revoke_url, token);
  };
  // These lambdas hold `this`, so the object must stay where it was built; the class cannot be
  // copied for that reason among others.
  gmailFlow = [this](const base::Context& c) { return defaultGmailFlow(c); };
  outlookFlow = [this](const base::Context& c) { return defaultOutlookFlow(c); };
}

std::unique_ptr<Accounts> NewAccounts(Accounts::Deps deps) {
  auto a = std::make_unique<Accounts>(std::move(deps));
  // Runs on the caller's thread. A removal that fails again is recorded in its job, and the
  // service is returned all the same.
  a->resumeAccountRemovals();
  return a;
}

base::Result<std::vector<model::Account>> Accounts::List() { return accounts_.List(ctx()); }

base::Result<bool> Accounts::emailConnected(const base::Context& c, std::string_view email) {
  // The store's own check is exact; an address differs only in letter case
  // names the same mailbox at every provider these accounts reach.
  std::vector<model::Account> all = TRY(accounts_.List(c));
  std::string want = repo::ToLower(email);
  for (const model::Account& a : all) {
    if (repo::ToLower(a.Email) == want) return true;
  }
  return false;
}

// Gives the first palette colour that no account uses, so the colour of a removed account is
// handed out again.
base::Result<std::string> Accounts::pickColor(const base::Context& c) {
  std::vector<model::Account> all = TRY(accounts_.List(c));
  for (std::string_view color : kAccountPalette) {
    bool taken = false;
    for (const model::Account& a : all) taken = taken || a.Color == color;
    if (!taken) return std::string(color);
  }
  // Reached only when the whole palette is taken. Of its six colours, six accounts give index 0
  // and seven give index 1.
  return std::string(kAccountPalette[all.size() % std::size(kAccountPalette)]);
}

// The order matters: secret, row, settings, runner. Each failure undoes what came before it, and
// the runner comes last because a registration is not undone here.
base::Result<model::Account> Accounts::addVerified(verifiedAccount v) {
  // Error exits go through this, so that a provider which is already logged in gets closed.
  auto fail = [&](const base::Error& err) -> base::Error {
    if (v.closeOnFailure) v.closeOnFailure();
    return err;
  };
  base::Context c = ctx();
  // A caller that has already looked for the address sets the flag to skip a second look.
  if (!v.duplicateChecked) {
    auto exists = emailConnected(c, v.email);
    if (!exists) return fail(exists.error());
    if (*exists) return fail(base::Errorf("an account for %s is already connected", v.email));
  }
  std::string id = idgen::New(idgen::kAccount);
  // Stored before the row, so that no account row exists without its secret.
  if (auto st = secrets_->Set(id, v.secret); !st) return fail(st.error());
  auto dropSecret = [&] { (void)secrets_->Delete(id); };

  auto color = pickColor(c);
  if (!color) {
    dropSecret();
    return fail(color.error());
  }
  model::Account account{id, v.kind, v.email, "", *color, id, "syncing", v.transport};
  if (auto st = accounts_.Insert(c, account); !st) {
    dropSecret();
    return fail(st.error());
  }
  // The settings are a separate write after the row, so a failure here has to delete both the row
  // and the secret.
  if (v.imapSettings) {
    if (auto st = accounts_.SetIMAPSettings(c, id, *v.imapSettings); !st) {
      (void)accounts_.Delete(c, id);
      dropSecret();
      return fail(st.error());
    }
  }
  // Registered before the sync is requested, so that the sync finds the provider. Some kinds of
  // account bring none.
  if (v.provider) runner_->registerProvider(id, v.provider);
  runner_->syncNow(id, false);
  return account;
}

// lifecycleMutex_ guards only the map. The account's mutex is created on first use and returned
// unlocked, for the caller to lock. It lives behind a pointer, so its address stays the same as
// other accounts are added.
std::mutex& Accounts::lifecycleLock(const std::string& account_id) {
  std::lock_guard lock(lifecycleMutex_);
  auto& m = lifecycleLocks_[account_id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace varlo::service
