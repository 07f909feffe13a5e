/*
 * Drives the runner through a Harness that supplies the database, the secret store and fake
 * providers. The Gate tests follow one account's running operations, its context and its cached
 * provider through blocking, stopAndWait and forget. The Providers tests follow providerFor from
 * the account row and its secret to the builder that is chosen, then to the cached result. A test
 * that changes the runner's dependencies sets h.customize before calling h.Build, and rows meant
 * to be seen at start-up are written before Build too.
 */
#include "internal/service/runner/sync_runner.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/provider/imap/gmail.h"
#include "internal/service/runner/runnertest.h"

namespace varlo::service {
namespace {

using namespace testing;

// The removal row is written before Build, so the block comes from the stored job and not from an
// earlier stopAndWait call.
TEST(Gate, BlockedAccountFailsWithoutTakingACount) {
  Harness h;
  h.AddAccount("a_1");
  h.t.Exec(
      "INSERT INTO account_removal_jobs (account_id, keychain_ref, draft_ids_json, phase, "
      "created_at, updated_at) VALUES ('a_1', 'a_1', '[]', 'stop_account', 'x', 'x')");
  auto& r = h.Build();
  LogCapture log;
  auto op = r.beginAccountOperationContext(Bg(), "a_1");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().text(), "account removal is already in progress");
  EXPECT_NE(log.Take().find("Account operation blocked: outcome=removal_in_progress"),
            std::string::npos);
  // A blocked account still gets a context, but one that has already ended, so work started with
  // it stops at once.
  EXPECT_TRUE(r.contextFor("a_1").Done());
  EXPECT_TRUE(base::Is(r.providerFor("a_1").error(), errAccountRemovalInProgress));
  // Nothing holds a count, so removal does not wait.
  EXPECT_TRUE(r.stopAndWait("a_1"));
}

TEST(Gate, StopAndWaitCancelsARunningOperationAndWaitsForItsRelease) {
  Harness h;
  h.AddAccount("a_1");
  auto& r = h.Build();
  auto op = r.beginAccountOperationContext(Bg(), "a_1");
  ASSERT_TRUE(op);
  ASSERT_FALSE(op->ctx().Done());
  // stopAndWait blocks its caller while the operation is open, so it runs on its own thread and
  // this flag shows whether it has returned.
  std::atomic<bool> returned = false;
  auto stopped = std::async(std::launch::async, [&] {
    EXPECT_TRUE(r.stopAndWait("a_1"));
    returned = true;
  });
  // The ended context proves that stopAndWait has begun cancelling. Since op still holds its
  // count, the call must not have returned yet; only the Release below lets it finish.
  ASSERT_TRUE(op->ctx().WaitFor(30s));
  EXPECT_FALSE(returned.load());
  op->Release();
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);

  // Blocked for good: no new operations, register ignored, contexts dead.
  EXPECT_FALSE(r.beginAccountOperationContext(Bg(), "a_1"));
  auto p = providertest::NewFakeProvider();
  r.registerProvider("a_1", p);
  // A use count of 1 means that the test's pointer is the only one, so the runner kept no copy of
  // the provider.
  EXPECT_EQ(p.use_count(), 1);
  EXPECT_TRUE(r.contextFor("a_1").Done());
}

TEST(Gate, OperationContextEndsWithTheCallersAndAtRelease) {
  Harness h;
  h.AddAccount("a_1");
  auto& r = h.Build();
  auto [parent, cancel] = base::Context::WithCancel(Bg());
  auto op = r.beginAccountOperationContext(parent, "a_1");
  ASSERT_TRUE(op);
  cancel();
  EXPECT_TRUE(op->ctx().Done());
  // Cancelling the caller's context ends the operation's context only. The account's own context
  // stays live, so other work on the account goes on.
  EXPECT_FALSE(r.contextFor("a_1").Done());

  auto op2 = r.beginAccountOperationContext(Bg(), "a_1");
  ASSERT_TRUE(op2);
  // This copy outlives op2, so the end of the context can still be seen after the operation object
  // is gone.
  base::Context c = op2->ctx();
  op2 = {};  // released by assignment
  EXPECT_TRUE(c.Done());
  // Ending the context does not give the count back, as the stopAndWait test above shows, so op
  // must be released before the final stop can return.
  op->Release();
  EXPECT_TRUE(r.stopAndWait("a_1"));  // no count left behind
}

TEST(Gate, UnmatchedEndLeavesNoEntryAndWakesWaiters) {
  Harness h;
  h.AddAccount("a_1");
  auto& r = h.Build();
  ASSERT_TRUE(r.beginAccountOperation("a_1"));
  r.endAccountOperation("a_1");
  // This second end has no begin to match. If it left a count of -1, the next begin and end would
  // no longer settle at zero, and a later stop could miss the running operation or wait for good.
  r.endAccountOperation("a_1");
  ASSERT_TRUE(r.beginAccountOperation("a_1"));
  // The stop may start before or after the end below; it has to finish in both orders.
  auto stopped = std::async(std::launch::async, [&] { EXPECT_TRUE(r.stopAndWait("a_1")); });
  r.endAccountOperation("a_1");
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
}

TEST(Gate, UnreadableRemovalJobsBlockEveryAccountEvenNewOnes) {
  Harness h;
  // With the table gone, Build cannot tell which accounts are being removed. The runner then
  // blocks them all, including one added after start-up, instead of risking work on an account
  // under removal.
  h.t.Exec("DROP TABLE account_removal_jobs");
  LogCapture log;
  auto& r = h.Build();
  EXPECT_NE(log.Take().find("load active Account removals failed"), std::string::npos);
  h.AddAccount("a_new");
  EXPECT_FALSE(r.beginAccountOperation("a_new"));
  EXPECT_TRUE(r.contextFor("a_new").Done());
}

TEST(Gate, ForgetGivesAFreshContextAndProviderAndReleasesTheOldOne) {
  Harness h;
  auto fake = h.AddAccount("a_1");
  auto& r = h.Build();
  base::Context before = r.contextFor("a_1");
  auto first = r.providerFor("a_1");
  ASSERT_TRUE(first);
  // The weak pointer watches the provider without keeping it alive. The test then gives up its own
  // references one by one, so that expiry depends on the runner alone.
  std::weak_ptr<provider::Provider> old = *first;
  first = base::Error::New("drop the test's reference");
  fake.reset();
  {
    // The harness's map holds a reference as well; replacing the entry leaves the runner as the
    // last holder of the old fake.
    std::lock_guard l(h.mu);
    h.fakes["a_1"] = providertest::NewFakeProvider("a_1@example.com");
  }

  r.forget("a_1");
  EXPECT_TRUE(before.Done());
  EXPECT_TRUE(old.expired()) << "a forgotten provider must be released";
  EXPECT_FALSE(r.contextFor("a_1").Done());
  auto second = r.providerFor("a_1");
  ASSERT_TRUE(second);
  // One build came before forget and one after it, so the second provider was not served from the
  // old cache entry.
  EXPECT_EQ(h.Builds("a_1"), 2);
}

TEST(Gate, ReplacedProviderIsReleasedOnceItsLastUserLetsGo) {
  Harness h;
  h.AddAccount("a_1");
  auto& r = h.Build();
  auto first = providertest::NewFakeProvider();
  std::weak_ptr<provider::Provider> old = first;
  // Moving the pointer hands over the test's only reference. From here the provider lives as long
  // as the runner or in_use holds it.
  r.registerProvider("a_1", std::move(first));
  auto in_use = r.providerFor("a_1");  // a task still working with it
  ASSERT_TRUE(in_use);
  r.registerProvider("a_1", providertest::NewFakeProvider());
  // The runner has switched to the new provider, but in_use still holds the old one, so a task is
  // never left with a destroyed object.
  EXPECT_FALSE(old.expired());
  in_use = base::Error::New("done");
  EXPECT_TRUE(old.expired());
  // A registered provider is served as it is, so no builder ran for this account.
  EXPECT_EQ(h.Builds("a_1"), 0);
}

// ---- providers ----

class CountingSecrets : public secret::Store {
 public:
  // The inner store is borrowed, not owned, and must outlive this wrapper.
  explicit CountingSecrets(secret::Store* inner) : inner_(inner) {}
  base::Status Set(const std::string& k, const std::string& v) override {
    return inner_->Set(k, v);
  }
  base::Result<std::string> Get(const std::string& k) override {
    // Counted before the read is passed on, so failed reads count too.
    ++gets;
    return inner_->Get(k);
  }
  base::Status Delete(const std::string& k) override { return inner_->Delete(k); }
  std::atomic<int> gets = 0;

 private:
  secret::Store* inner_;
};

TEST(Providers, CachedPerAccountWithOneSecretRead) {
  Harness h;
  h.AddAccount("a_1");
  CountingSecrets counting(&h.secrets);
  h.customize = [&](SyncRunner::Deps& d) { d.secrets = &counting; };
  auto& r = h.Build();
  auto a = r.providerFor("a_1");
  auto b = r.providerFor("a_1");
  ASSERT_TRUE(a && b);
  // Equal pointers show that the second call returned the cached object; the single secret read
  // and single build show that it did no work again.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(counting.gets.load(), 1);
  EXPECT_EQ(h.Builds("a_1"), 1);
}

TEST(Providers, FailuresAreReturnedAndNothingIsCached) {
  Harness h;
  h.AddAccount("a_blob", "imap", "api", "not json");
  h.AddAccount("a_jmap", "fastmail", "api", "token");
  h.AddAccount("a_nosecret");
  ASSERT_TRUE(h.secrets.Delete("a_nosecret"));
  auto& r = h.Build();

  // The second attempt must give the same error as the first, so a failure leaves nothing behind
  // that a later call could pick up as a provider.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto blob = r.providerFor("a_blob");
    ASSERT_FALSE(blob);
    EXPECT_TRUE(blob.error().text().starts_with("account a_blob: bad keychain blob: "))
        << blob.error().text();
  }
  // The blob is parsed before the builder is called, so a bad one never reaches it.
  EXPECT_EQ(h.Builds("a_blob"), 0);
  // Here the account row exists and only its secret is gone. For "nobody" the row itself is
  // absent, which gives a different error.
  EXPECT_TRUE(base::Is(r.providerFor("a_nosecret").error(), secret::ErrNotFound));
  EXPECT_TRUE(base::Is(r.providerFor("nobody").error(), db::ErrNoRows));
  EXPECT_EQ(r.providerFor("a_jmap").error().text(), "jmap authenticate: refused");

  h.build_error = base::Error::New("imap: dial: refused");
  h.AddAccount("a_down");
  EXPECT_EQ(r.providerFor("a_down").error().text(), "imap: dial: refused");
  h.build_error.reset();
  EXPECT_TRUE(r.providerFor("a_down"));
  // The refused attempt and the successful retry each count as a build, which shows that the
  // failure was not remembered.
  EXPECT_EQ(h.Builds("a_down"), 2);
}

TEST(Providers, AGoogleAccountOverIMAPGetsTheGmailAdapter) {
  Harness h;
  h.AddAccount("a_gimap", "gmail", "imap", R"({"imap_password":"app","smtp_password":"app"})");
  auto& r = h.Build();
  auto p = r.providerFor("a_gimap");
  ASSERT_TRUE(p) << p.error().text();
  // The cast checks the concrete type: a gmail account that signs in over IMAP must get the Gmail
  // adapter, not a general IMAP provider.
  auto* gmail = dynamic_cast<imapprovider::GmailAdapter*>(p->get());
  ASSERT_NE(gmail, nullptr);
  EXPECT_EQ(gmail->AccountEmail(), "a_gimap@example.com");
}

TEST(Providers, HooksGetWhatEachKindNeeds) {
  Harness h;
  h.AddAccount("a_jmap", "fastmail", "api", "jmap-token");
  h.AddAccount("a_gimap", "gmail", "imap", R"({"imap_password":"app","smtp_password":"app"})");
  std::string session, token;
  model::IMAPCredentials creds;
  h.customize = [&](SyncRunner::Deps& d) {
    // The JMAP secret is handed over unparsed as the token, while the IMAP secret is JSON that
    // reaches its hook as parsed credentials.
    d.builders.JMAP = [&](const base::Context&, const std::string& s, const std::string& t,
                          std::shared_ptr<httpx::Doer> http) -> base::Result<ProviderPtr> {
      session = s;
      token = t;
      EXPECT_NE(http, nullptr);
      return ProviderPtr(providertest::NewFakeProvider());
    };
    d.builders.GmailIMAP = [&](const model::Account& a,
                               const model::IMAPCredentials& c) -> base::Result<ProviderPtr> {
      EXPECT_EQ(a.ID, "a_gimap");
      creds = c;
      return ProviderPtr(providertest::NewFakeProvider());
    };
  };
  auto& r = h.Build();
  ASSERT_TRUE(r.providerFor("a_jmap"));
  EXPECT_EQ(session, kDefaultFastmailSession);
  EXPECT_EQ(token, "jmap-token");
  ASSERT_TRUE(r.providerFor("a_gimap"));
  EXPECT_EQ(creds.IMAPPassword, "app");
}

// A status checker whose answer a test can change between two calls. The state is atomic, so it
// may be read on another thread.
class FixedSecurity : public localstorage::SecurityStatusChecker {
 public:
  localstorage::SecurityStatus Status() const override {
    localstorage::SecurityStatus s;
    s.State = state;
    return s;
  }
  std::atomic<localstorage::ProtectionState> state = localstorage::ProtectionState::kProtected;
};

TEST(Providers, GmailRestNeedsProtectedStorageEvenWhenCached) {
  Harness h;
  h.AddAccount("a_g", "gmail", "api", "refresh-token");
  FixedSecurity security;
  std::string refresh;
  h.customize = [&](SyncRunner::Deps& d) {
    d.gmailSecurity = &security;
    d.builders.Gmail = [&](const std::string& t, const std::string&) -> base::Result<ProviderPtr> {
      refresh = t;
      return ProviderPtr(providertest::NewFakeProvider());
    };
  };
  auto& r = h.Build();
  ASSERT_TRUE(r.providerFor("a_g"));
  EXPECT_EQ(refresh, "refresh-token");
  // The provider is already cached when protection is lost. The next call must still fail, so the
  // check has to come ahead of the cache lookup.
  security.state = localstorage::ProtectionState::kUnprotected;
  EXPECT_EQ(r.providerFor("a_g").error().text(),
            "Google access is blocked because Varlo could not verify protected local storage");
}

TEST(Providers, RealGmailAndOutlookNeedTheirBuildTimeClients) {
  Harness h;
  h.AddAccount("a_o", "outlook", "api", "rt");
  auto& r = h.Build();
  auto o = r.providerFor("a_o");
  ASSERT_FALSE(o);
  // The expected text comes from an empty Config, so the test follows the configuration's own
  // message instead of repeating it.
  EXPECT_EQ(o.error().text(), config::Config{}.RequireMicrosoft().error().text());
}

TEST(Providers, OutlookBuildsWithoutANetworkCall) {
  Harness h;
  h.AddAccount("a_o", "outlook", "api", "rt");
  // The client ID is the only difference from the previous test, so it alone decides between an
  // error and a built provider.
  h.customize = [](SyncRunner::Deps& d) { d.config.MicrosoftClientID = "client"; };
  auto& r = h.Build();
  auto o = r.providerFor("a_o");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ((*o)->AccountEmail(), "a_o@example.com");
}

}  // namespace
}  // namespace varlo::service
