/*
 * Checks the Require methods on hand-built Configs, error text included, and then that Load
 * returns what the build passed in. The expected values come from EXPECTED_ macros, separate from
 * those config.cpp reads.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

namespace varlo::config {
namespace {

// Must equal the text in config.cpp to the character. Where the literal is split does not matter,
// since adjacent literals join into one string.
constexpr char kNoGoogle[] =
    "config: this build has no Google OAuth client linked in (use build/dev.sh or "
    "build/release.sh) so it cannot "
    "add a Gmail account";
constexpr char kNoMicrosoft[] =
    "config: this build has no Microsoft OAuth client linked in (use build/dev.sh or "
    "build/release.sh) so it "
    "cannot add an Outlook.com account";

TEST(ConfigTest, RequireGoogleNeedsIdAndSecret) {
  const struct {
    const char* id;
    const char* secret;
    bool ok;
  } cases[] = {{"id", "secret", true}, {"id", "", false}, {"", "secret", false}, {"", "", false}};
  for (const auto& c : cases) {
    Config cfg{c.id, c.secret, "", ""};
    auto st = cfg.RequireGoogle();
    EXPECT_EQ(st.has_value(), c.ok) << c.id << "/" << c.secret;
    // The error is read only in the failing cases, as a successful status holds none.
    if (!st) EXPECT_EQ(st.error().text(), kNoGoogle);
  }
}

TEST(ConfigTest, RequireMicrosoft) {
  EXPECT_TRUE(Config({"", "", "ms-id", ""}).RequireMicrosoft());
  auto st = Config{}.RequireMicrosoft();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kNoMicrosoft);
}

TEST(ConfigTest, LoadCarriesTheBuildValues) {
  Config cfg = Load();
  EXPECT_EQ(cfg.GoogleClientID, EXPECTED_VARLO_GOOGLE_CLIENT_ID);
  EXPECT_EQ(cfg.GoogleClientSecret, EXPECTED_VARLO_GOOGLE_CLIENT_SECRET);
  EXPECT_EQ(cfg.MicrosoftClientID, EXPECTED_VARLO_MICROSOFT_CLIENT_ID);
  EXPECT_EQ(cfg.FastmailSession, EXPECTED_VARLO_FASTMAIL_SESSION);
}

}  // namespace
}  // namespace varlo::config
