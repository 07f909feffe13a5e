// Runs against a real Secret Service: tests/keyring/run-with-keyring.sh
// starts a private session bus with an unlocked gnome-keyring for it.
#include "internal/secret/keychain.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/secret/store_contract_test.h"

namespace varlo::secret {
namespace {

INSTANTIATE_TEST_SUITE_P(Keychain, StoreContract, ::testing::Values(StoreFactory([] {
                           return std::make_unique<Keychain>();
                         })));

// The items another Secret Service client (secret-tool) finds for a key:
// one "label = ..." line per item among its fields.
std::string SearchItems(const std::string& account) {
  std::string cmd = "secret-tool search --all service varlo account '" + account + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int CountItems(const std::string& listing) {
  int count = 0;
  for (size_t pos = 0; (pos = listing.find("\nlabel = ", pos)) != std::string::npos; ++pos) {
    ++count;
  }
  return count;
}

TEST(KeychainItems, OneLabelledItemPerKeyUnderServiceVarlo) {
  Keychain keychain;
  ASSERT_TRUE(keychain.Set("a_0123456789abcdef", "first"));
  ASSERT_TRUE(keychain.Set("a_0123456789abcdef", "second"));
  std::string listing = SearchItems("a_0123456789abcdef");
  EXPECT_EQ(CountItems(listing), 1) << listing;
  EXPECT_NE(listing.find("label = varlo a_0123456789abcdef"), std::string::npos) << listing;
  EXPECT_NE(listing.find("secret = second"), std::string::npos) << listing;

  ASSERT_TRUE(keychain.Delete("a_0123456789abcdef"));
  EXPECT_EQ(CountItems(SearchItems("a_0123456789abcdef")), 0);
}

// Registered separately with the session bus pointed at nothing.
TEST(KeychainUnavailable, EveryCallFailsClearly) {
  if (std::getenv("VARLO_EXPECT_NO_SECRET_SERVICE") == nullptr) {
    GTEST_SKIP() << "runs only as the secret_keychain_unavailable test";
  }
  Keychain keychain;
  auto set = keychain.Set("a_x", "v");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().text().find("no Secret Service is available"), std::string::npos)
      << set.error().text();
  auto got = keychain.Get("a_x");
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), ErrNotFound));
  EXPECT_FALSE(keychain.Delete("a_x"));
}

}  // namespace
}  // namespace varlo::secret
