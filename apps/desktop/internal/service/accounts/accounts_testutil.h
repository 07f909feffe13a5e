// Fixtures of the accounts service's tests: a recording stand-in for the
// sync runner, a recording layer over the real keyring (the tests run under
// tests/keyring/run-with-keyring.sh), IMAP verifiers with scripted logins,
// and a fresh database.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/httpx/client.h"
#include "internal/logging/logtest.h"
#include "internal/provider/providertest/fake_provider.h"
#include "internal/repo/testdb.h"
#include "internal/secret/keychain.h"
#include "internal/service/accounts/accounts.h"

namespace varlo::service::testing {

// Each call leaves its id in a public list, so a test can check both which calls came and in what
// order. The methods that change the lists or the map hold mu while doing so, because the service
// may call from its own threads.
class FakeRunner : public AccountRunner {
 public:
  // A second registration under the same id replaces the first and leaves no trace of it.
  void registerProvider(const std::string& id, ProviderPtr p) override {
    std::lock_guard lock(mu);
    registered[id] = std::move(p);
  }
  // The force flag is dropped, so synced cannot tell a forced sync from an ordinary one.
  void syncNow(const std::string& id, bool force) override {
    std::lock_guard lock(mu);
    synced.push_back(id);
  }
  // An id that was not registered is still added to forgotten; erasing it from the map does
  // nothing.
  void forget(const std::string& id) override {
    std::lock_guard lock(mu);
    registered.erase(id);
    forgotten.push_back(id);
  }
  // The hook and the failure are taken out under the lock but used after it is released.
  // std::mutex is not recursive, so a hook that calls back into this runner, or locks mu to look
  // at the lists, would otherwise deadlock.
  base::Status stopAndWait(const std::string& id) override {
    std::function<void()> hook;
    std::optional<base::Error> fail;
    {
      std::lock_guard lock(mu);
      stopped.push_back(id);
      hook = onStop;
      // Taking the failure also clears it: with stopFailure set once, the first stop returns the
      // error and a retry returns Ok.
      fail = std::exchange(stopFailure, std::nullopt);
    }
    // The hook runs before the failure is returned, so it sees failing stops too.
    if (hook) hook();
    if (fail) return *fail;
    return base::Ok();
  }
  std::shared_ptr<httpx::Doer> httpClient() override { return http; }

  std::mutex mu;
  std::map<std::string, ProviderPtr> registered;
  std::vector<std::string> synced, forgotten, stopped;
  // Unlike stopFailure this stays set, and runs at each stop until the test replaces it.
  std::function<void()> onStop;
  std::optional<base::Error> stopFailure;  // the next stopAndWait's, once
  // A real client, so whatever is sent through it goes out as actual HTTP and needs a server to
  // answer.
  std::shared_ptr<httpx::Doer> http = std::make_shared<httpx::Client>();
};

// The real keyring, with every key written or deleted remembered; the keys
// are removed from the keyring when the store dies.
class RecordingKeychain : public secret::Store {
 public:
  // Runs while real_ is still alive, since members are destroyed after the destructor's body. The
  // results are ignored because a key may already have been deleted by the service.
  ~RecordingKeychain() override {
    for (const auto& key : touched_) (void)real_.Delete(key);
  }
  // The key is recorded before failSet is looked at, so a refused write also appears in sets while
  // the keyring keeps its old value.
  base::Status Set(const std::string& key, const std::string& value) override {
    {
      std::lock_guard lock(mu_);
      sets.push_back(key);
      touched_.insert(key);
    }
    if (failSet) return *failSet;
    return real_.Set(key, value);
  }
  base::Result<std::string> Get(const std::string& key) override { return real_.Get(key); }
  // Recorded whether or not the keyring holds the key, so deletes shows attempts rather than
  // successes.
  base::Status Delete(const std::string& key) override {
    {
      std::lock_guard lock(mu_);
      deletes.push_back(key);
      touched_.insert(key);
    }
    return real_.Delete(key);
  }
  // A value the test puts in place without counting it as the service's.
  void Put(const std::string& key, const std::string& value) {
    // Remembering the key first means it is cleaned up even if the write fails. ASSERT_TRUE leaves
    // this function but not the calling test, which carries on with the failure recorded.
    touched_.insert(key);
    ASSERT_TRUE(real_.Set(key, value));
  }
  // A read that fails for another reason also counts as absent.
  bool Has(const std::string& key) { return real_.Get(key).has_value(); }

  std::vector<std::string> sets, deletes;
  // Stays in force for each later Set until the test resets it; Put goes around it.
  std::optional<base::Error> failSet;

 private:
  std::mutex mu_;
  secret::Keychain real_;
  // Holds the keys from Put as well, which sets and deletes leave out, so the cleanup covers them
  // too.
  std::set<std::string> touched_;
};

// An IMAP login the test scripts: what Verify answers, what it was given,
// and whether the verifier was closed.
struct ScriptedLogin {
  // Read when a verifier runs, not when it is made, so a test can change the answer between the
  // two.
  base::Status result;
  // A total over the verifiers made from this script, as is closes.
  int verifies = 0;
  int closes = 0;
  // Grows in step with settings and emails: entry n of each belongs to the same call of Make.
  std::vector<model::IMAPCredentials> credentials;
  std::vector<model::IMAPSettings> settings;
  std::vector<std::string> emails;
  // Replaced at each Make, so it is the provider of the latest login.
  std::shared_ptr<providertest::FakeProvider> last;

  // Builds a verifier from a fake provider, a verify function and a close function. Both functions
  // capture this, so the script must stay at its address and outlive the verifiers made from it.
  imapVerifier Make(const model::IMAPSettings& s, const model::IMAPCredentials& c,
                    const std::string& email) {
    settings.push_back(s);
    credentials.push_back(c);
    emails.push_back(email);
    last = std::make_shared<providertest::FakeProvider>(email);
    return {last,
            [this](const base::Context&) {
              ++verifies;
              return result;
            },
            [this] {
              ++closes;
              return base::Ok();
            }};
  }
};

class FakeDetector : public imapDetector {
 public:
  // The answer is whatever the test put in found, whichever address is asked about; the address is
  // just recorded.
  std::optional<DetectedConfig> Detect(const base::Context&, std::string_view address) override {
    detects.emplace_back(address);
    return found;
  }
  model::IMAPSettings GuessDefaults(std::string_view address) override {
    std::string domain(address.substr(address.find('@') + 1));
    return {{"imap." + domain, 993, "tls", std::string(address)},
            {"smtp." + domain, 465, "tls", std::string(address)}};
  }
  // The comparison is exact, so a subdomain or different letter case does not match.
  std::string AppPasswordDocURL(std::string_view domain) override {
    return domain == "yahoo.com" ? "https://help.yahoo.com/app-passwords" : "";
  }
  std::optional<DetectedConfig> found;
  std::vector<std::string> detects;
};

// Local storage that counts as protected.
struct ProtectedChecker : localstorage::SecurityStatusChecker {
  localstorage::SecurityStatus Status() const override {
    using localstorage::ProtectionState;
    return {ProtectionState::kProtected, ProtectionState::kProtected, ProtectionState::kProtected,
            false, localstorage::SecurityGuidance::kNone};
  }
};
// inline makes this a single object shared by the sources that include the header; a plain const
// would give each its own copy.
inline const ProtectedChecker kProtected;

inline model::IMAPSettings SomeSettings() {
  return {{"imap.example.com", 993, "tls", "me@example.com"},
          {"smtp.example.com", 587, "starttls", "me@example.com"}};
}

// The service over a fresh database, the recording runner and keyring.
struct AccountsFixture {
  repo::testing::TestDB t;
  FakeRunner runner;
  RecordingKeychain keychain;
  // Two scripts, so plain IMAP logins and Gmail app-password logins are answered and counted
  // apart.
  ScriptedLogin imap, gmailIMAP;
  std::shared_ptr<FakeDetector> detector = std::make_shared<FakeDetector>();
  std::vector<std::pair<std::string, std::string>> jmapCalls;  // session, token
  std::string jmapEmail = "me@fastmail.com";
  std::optional<base::Error> jmapError;
  std::string dataDir;
  int logClears = 0;
  // Declared last so that it is destroyed first, while the database, runner and keychain it points
  // to still exist.
  std::unique_ptr<Accounts> a;

  // The callbacks set here capture this, so the fixture must not be copied or moved. With resume
  // the service is made by NewAccounts instead of directly by the constructor.
  explicit AccountsFixture(std::function<void(Accounts::Deps&)> adjust = nullptr,
                           bool resume = false) {
    dataDir = std::filesystem::path(t.path()).parent_path().string();
    Accounts::Deps d;
    d.db = &t.db();
    d.secrets = &keychain;
    d.runner = &runner;
    d.storage.DataDirectory = dataDir;
    // Deletes nothing: it counts the call and reports a fixed 2.
    d.storage.ClearLogs = [this]() -> base::Result<int> {
      ++logClears;
      return 2;
    };
    d.config = {"google-id", "google-secret", "microsoft-id", ""};
    // The call is recorded before jmapError is checked, so refused sign-ins also appear in
    // jmapCalls. The error stays until the test clears it.
    d.jmap = [this](const base::Context&, const std::string& session, const std::string& token,
                    std::shared_ptr<httpx::Doer>) -> base::Result<ProviderPtr> {
      jmapCalls.emplace_back(session, token);
      if (jmapError) return *jmapError;
      return ProviderPtr(std::make_shared<providertest::FakeProvider>(jmapEmail));
    };
    d.imap = [this](const model::IMAPSettings& s, const model::IMAPCredentials& c,
                    const std::string& e) -> base::Result<imapVerifier> {
      return imap.Make(s, c, e);
    };
    d.gmailIMAP = [this](const model::IMAPCredentials& c,
                         const std::string& e) -> base::Result<imapVerifier> {
      // Gmail logins come without settings; passing empty ones keeps the script's three lists the
      // same length.
      return gmailIMAP.Make({}, c, e);
    };
    d.detector = detector;
    d.openBrowser = [](const std::string&) {};
    // Runs after the defaults are filled in and before they are moved into the service, so a test
    // can override any of them.
    if (adjust) adjust(d);
    a = resume ? NewAccounts(std::move(d)) : std::make_unique<Accounts>(std::move(d));
  }

  // An account row as the service writes it, with its keychain item.
  void AddAccount(const std::string& id, const std::string& kind, const std::string& email,
                  const std::string& secret, const std::string& transport = "api",
                  const std::string& color = "#0067b9") {
    // The id is bound twice, as id and as keychain_ref, so an account's keychain key is its own
    // id. Rows start as 'auth-error', which makes a later change of status visible.
    t.Exec(
        "INSERT INTO accounts (id, kind, email, color, keychain_ref, status, transport) "
        "VALUES (?, ?, ?, ?, ?, 'auth-error', ?)",
        id, kind, email, color, id, transport);
    // An empty secret leaves a row whose keychain item is missing, for tests of that failure.
    if (!secret.empty()) keychain.Put(id, secret);
  }
  std::string Status(const std::string& id) {
    return t.Text("SELECT status FROM accounts WHERE id = ?", id);
  }
  int64_t Count(std::string_view table) {
    // SQL cannot bind a table name as a parameter, so it is joined into the text; pass fixed
    // names.
    return t.Int("SELECT COUNT(*) FROM " + std::string(table));
  }
};

using LogLines = logging::testing::LogCapture;

}  // namespace varlo::service::testing
