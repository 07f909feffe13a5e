/*
 * Runs the Settings service on a TestDB database, with callbacks that record native calls instead
 * of making them. A test drives the public methods, then compares the returned value with the raw
 * row and with what the callbacks saw. Values that the setters would refuse are planted straight
 * into the table to exercise the reading side. The pattern rules are tested through their free
 * function without a fixture, and the last test covers the Contacts service on the same kind of
 * database.
 */
#include "internal/service/settings/settings.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/repo/testdb.h"
#include "internal/service/accounts/contacts.h"

namespace varlo::service {
namespace {

using repo::testing::TestDB;

// The callbacks capture this, so a fixture must stay where it was built. They read pattern and
// openResult at call time, which lets a test change the outcome after the service exists. s is
// declared last and so destroyed first, while the database and the recording vectors are still
// alive.
struct SettingsFixture {
  TestDB t;
  std::vector<std::chrono::seconds> intervals;
  std::vector<int> appearances;
  std::vector<std::string> opened;
  // Counts the calls of the pattern probe, which is how the tests tell a cached answer from a new
  // one.
  int probes = 0;
  base::Result<std::string> pattern = std::string("HH:mm");
  // Default-constructed it means success; a test assigns an error to make the opener fail.
  base::Status openResult;
  std::unique_ptr<Settings> s;

  SettingsFixture() {
    SettingsPlatform p;
    p.readSystemHourPattern = [this]() {
      ++probes;
      return pattern;
    };
    p.openURL = [this](const std::string& url) {
      opened.push_back(url);
      return openResult;
    };
    p.setAppAppearance = [this](int mode) { appearances.push_back(mode); };
    s = std::make_unique<Settings>(
        t.db(), [this](std::chrono::seconds d) { intervals.push_back(d); }, CtxFn(), p);
  }
  // The subquery yields NULL when there is no row, so "<absent>" tells a key that was never
  // written from one stored as "".
  std::string Stored(std::string_view key) {
    return t.Text("SELECT COALESCE((SELECT value FROM settings WHERE key = ?), '<absent>')", key);
  }
  // Goes round the setters and their checks. REPLACE makes it work whether or not the key already
  // has a row.
  void Store(std::string_view key, std::string_view value) {
    t.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
  }
};

TEST(SettingsTest, PollIntervalBoundsAndStoredValues) {
  SettingsFixture f;
  // Both bounds are inclusive, so the nearest refused values are 59 and 3601.
  for (int ok : {60, 3600}) {
    ASSERT_TRUE(f.s->SetPollIntervalSeconds(ok));
    EXPECT_EQ(f.Stored(kPollIntervalKey), std::to_string(ok));
  }
  for (int bad : {59, 3601}) {
    auto st = f.s->SetPollIntervalSeconds(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "poll interval must be between 60 and 3600 seconds");
  }
  // The refused values changed neither the row nor the runner: 3600 is still stored, and only the
  // two accepted intervals were passed on.
  EXPECT_EQ(f.Stored(kPollIntervalKey), "3600");
  EXPECT_EQ(f.intervals, (std::vector<std::chrono::seconds>{std::chrono::seconds(60),
                                                            std::chrono::seconds(3600)}));

  // Numbers just outside the range give 300 and are not clamped to the nearer bound. " 120" also
  // gives 300, because the parser does not trim.
  for (auto [stored, want] : std::vector<std::pair<std::string, int>>{
           {"abc", 300}, {"59", 300}, {"3601", 300}, {"120", 120}, {"", 300}, {" 120", 300}}) {
    f.Store(kPollIntervalKey, stored);
    EXPECT_EQ(f.s->PollIntervalSeconds().value(), want) << stored;
  }
}

TEST(SettingsTest, ChoicesAcceptExactMembersOnly) {
  SettingsFixture f;
  auto tf = f.s->SetTimeFormat(" 12");
  ASSERT_FALSE(tf);
  EXPECT_EQ(tf.error().text(), "time format must be one of system, 12, 24");
  auto th = f.s->SetTheme("Dark");
  ASSERT_FALSE(th);
  EXPECT_EQ(th.error().text(), "theme must be one of system, light, dark");
  // A refused theme is neither stored nor applied to the application.
  EXPECT_EQ(f.Stored(kThemeKey), "<absent>");
  EXPECT_TRUE(f.appearances.empty());
  EXPECT_EQ(f.s->Theme().value(), "system");
  EXPECT_EQ(f.s->TimeFormat().value(), "system");

  ASSERT_TRUE(f.s->SetTheme("dark"));
  ASSERT_TRUE(f.s->SetTheme("light"));
  ASSERT_TRUE(f.s->SetTheme("system"));
  EXPECT_EQ(f.appearances, (std::vector<int>{2, 1, 0}));

  // Values outside the lists, planted directly, read as "system" and cause no error.
  f.Store(kThemeKey, "blue");
  EXPECT_EQ(f.s->Theme().value(), "system");
  f.Store(kTimeFormatKey, "24h");
  EXPECT_EQ(f.s->TimeFormat().value(), "system");
}

TEST(SettingsTest, Hour12FromTheSystemPattern) {
  struct Case {
    std::string pattern;
    bool want;
    std::string cycle;
  };
  // Upper or lower case alone does not decide: H and k are the 24-hour letters, h and K the
  // 12-hour ones. "mm:ss" has no hour letter and falls to "24". Each case needs its own fixture,
  // because Hour12 would otherwise answer from its cache.
  for (const Case& c : std::vector<Case>{{"HH:mm", false, "24"},
                                         {"h:mm a", true, "12"},
                                         {"K:mm a", true, "12"},
                                         {"kk:mm", false, "24"},
                                         {"mm:ss", false, "24"}}) {
    SettingsFixture f;
    f.pattern = c.pattern;
    EXPECT_EQ(f.s->Hour12(), c.want) << c.pattern;
    EXPECT_EQ(f.s->SystemHourCycle().value(), c.cycle) << c.pattern;
  }

  // The probe's first success is kept for the process; failures are not.
  SettingsFixture f;
  // Each of the two calls probes and fails, hence a count of 2 and false both times.
  f.pattern = base::Error::New("no locale");
  EXPECT_FALSE(f.s->Hour12());
  EXPECT_FALSE(f.s->Hour12());
  EXPECT_EQ(f.probes, 2);
  f.pattern = std::string("h:mm a");
  EXPECT_TRUE(f.s->Hour12());
  // The third probe stored "12", so the new pattern is not consulted: the answer stays true and
  // the count stays at 3.
  f.pattern = std::string("HH:mm");
  EXPECT_TRUE(f.s->Hour12());
  EXPECT_EQ(f.probes, 3);

  // An explicit format needs no probe.
  ASSERT_TRUE(f.s->SetTimeFormat("24"));
  // The cache still holds "12" here, so false shows that the explicit format takes precedence over
  // it.
  EXPECT_FALSE(f.s->Hour12());
  ASSERT_TRUE(f.s->SetTimeFormat("12"));
  EXPECT_TRUE(f.s->Hour12());
  EXPECT_EQ(f.probes, 3);
}

TEST(SettingsTest, SystemHourCycleOfRealLocales) {
  // Checks only that a pattern can be read, since its content depends on the locale of the
  // machine.
  ASSERT_TRUE(readSystemHourPattern());
  for (auto [locale, cycle] : std::vector<std::pair<const char*, std::string>>{
           {"en_US", "12"}, {"de_DE", "24"}, {"en_GB", "24"}, {"ko_KR", "12"}, {"fr_FR", "24"}}) {
    SettingsFixture f;
    // Feeds ICU's real pattern through the fake probe, so SystemHourCycle classifies genuine
    // locale data whatever the machine's own locale is.
    f.pattern = hourPatternFor(locale);
    ASSERT_TRUE(f.pattern) << locale;
    EXPECT_EQ(f.s->SystemHourCycle().value(), cycle) << locale << ": " << *f.pattern;
  }
}

TEST(SettingsTest, StringLists) {
  SettingsFixture f;
  EXPECT_EQ(f.s->AccountOrder().value(), std::vector<std::string>{});
  // " a_1 " is trimmed to "a_1"; the two blank entries, the second "a_2" and the last "a_1" are
  // dropped. First-seen order is kept, so "a_2" stays in front.
  ASSERT_TRUE(f.s->SetAccountOrder({"a_2", " a_1 ", "", "a_2", "a_1", "  "}));
  EXPECT_EQ(f.Stored("account_order"), R"(["a_2","a_1"])");
  EXPECT_EQ(f.s->AccountOrder().value(), (std::vector<std::string>{"a_2", "a_1"}));

  // The padded account id leads to the same key as "a_1". Hiding f_a twice adds it once, showing
  // f_c removes nothing, and sorting puts f_a before f_b although it was hidden later.
  ASSERT_TRUE(f.s->SetFolderShown(" a_1 ", "f_b", false));
  ASSERT_TRUE(f.s->SetFolderShown("a_1", "f_a", false));
  ASSERT_TRUE(f.s->SetFolderShown("a_1", "f_a", false));
  ASSERT_TRUE(f.s->SetFolderShown("a_1", "f_c", true));
  EXPECT_EQ(f.Stored("hidden_folders:a_1"), R"(["f_a","f_b"])");
  ASSERT_TRUE(f.s->SetFolderShown("a_1", "f_b", true));
  EXPECT_EQ(f.s->HiddenFolderIDs("a_1").value(), std::vector<std::string>{"f_a"});

  auto empty = f.s->SetFolderShown("a_1", "  ", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "account id and folder id are required");

  f.Store("hidden_folders:a_1", "not json");
  EXPECT_FALSE(f.s->HiddenFolderIDs("a_1"));
  // The update has to fail rather than start from an empty list, which would replace the
  // unreadable value; the next check confirms that the text is untouched.
  EXPECT_FALSE(f.s->SetFolderShown("a_1", "f_z", false));
  EXPECT_EQ(f.Stored("hidden_folders:a_1"), "not json");
}

TEST(SettingsTest, SharedSignatureWinsEvenWhenEmpty) {
  SettingsFixture f;
  ASSERT_TRUE(f.s->SetSignature("a_1", "<p>Own</p>"));
  EXPECT_EQ(f.s->GetSignature("a_1").value(), "<p>Own</p>");
  ASSERT_TRUE(f.s->SetSharedSignatureEnabled(true));
  // Nothing is stored as the shared signature yet, and the result is still "" rather than the
  // account's own.
  EXPECT_EQ(f.s->GetSignature("a_1").value(), "");
  ASSERT_TRUE(f.s->SetSharedSignature("<b>All</b>"));
  EXPECT_EQ(f.s->GetSignature("a_1").value(), "<b>All</b>");
  // Switching to the shared signature leaves the account's own one in the store.
  EXPECT_EQ(f.s->GetAccountSignature("a_1").value(), "<p>Own</p>");
}

TEST(SettingsTest, BooleanDefaults) {
  SettingsFixture f;
  EXPECT_TRUE(f.s->NotificationsEnabled().value());
  EXPECT_FALSE(f.s->RemoteImagesAlwaysLoad().value());
  EXPECT_FALSE(f.s->SharedSignatureEnabled().value());
  // Only the exact text "true" counts. The default of true does not help here, because the key is
  // present.
  f.Store(kNotificationsEnabledKey, "TRUE");
  EXPECT_FALSE(f.s->NotificationsEnabled().value());
  ASSERT_TRUE(f.s->SetRemoteImagesAlwaysLoad(true));
  EXPECT_EQ(f.Stored(kRemoteImagesAlwaysLoadKey), "true");
}

TEST(SettingsTest, RemoteImageSendersAreNormalised) {
  SettingsFixture f;
  f.t.AddAccount("a_1", "one@example.com");
  f.t.AddAccount("a_2", "two@example.com");
  // Two accounts allow the same sender in different spellings, so the list below holds one entry.
  // The blank sender succeeds without adding another.
  ASSERT_TRUE(f.s->AllowImagesFrom("a_1", "  News@Example.COM "));
  ASSERT_TRUE(f.s->AllowImagesFrom("a_2", "news@example.com"));
  ASSERT_TRUE(f.s->AllowImagesFrom("a_2", "  "));
  EXPECT_TRUE(f.s->IsImageSenderAllowed(" a_1", "NEWS@example.com").value());
  EXPECT_FALSE(f.s->IsImageSenderAllowed("a_1", "").value());
  EXPECT_EQ(f.s->ListAllowedImageSenders().value(), std::vector<std::string>{"news@example.com"});
  // The removal names no account; the check on a_2 shows that it reaches every account that had
  // allowed the sender.
  ASSERT_TRUE(f.s->RemoveAllowedImageSender(" NEWS@example.com"));
  ASSERT_TRUE(f.s->RemoveAllowedImageSender(""));
  EXPECT_FALSE(f.s->IsImageSenderAllowed("a_2", "news@example.com").value());
  EXPECT_EQ(f.s->ListAllowedImageSenders().value(), std::vector<std::string>{});
}

TEST(SettingsTest, OpenExternalURL) {
  struct Case {
    std::string url;
    std::string error;  // "" when opened
  };
  // "HTTPS" is accepted, and the opener is expected to get the original spelling.
  // "example.com/page" is refused for its empty scheme, not as malformed. For malformed URLs the
  // expected text stops before the wrapped cause, which is why the errors are compared by prefix.
  for (const Case& c : std::vector<Case>{
           {"https://example.com/a?b=c", ""},
           {"HTTPS://example.com/", ""},
           {"mailto:someone@example.com", ""},
           {"file:///etc/passwd", "varlo: refusing to open url with scheme \"file\""},
           {"javascript:alert(1)", "varlo: refusing to open url with scheme \"javascript\""},
           {"example.com/page", "varlo: refusing to open url with scheme \"\""},
           {"http://example.com/%zz", "varlo: invalid url \"http://example.com/%zz\": "},
           {"http://example.com/\x01", "varlo: invalid url \"http://example.com/\\x01\": "},
       }) {
    SettingsFixture f;
    auto st = f.s->OpenExternalURL(c.url);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(st) << c.url << ": " << st.error().text();
      EXPECT_EQ(f.opened, std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
      EXPECT_TRUE(f.opened.empty()) << c.url;
    }
  }

  SettingsFixture f;
  // The opener's error has to reach the caller unchanged and also appear in the log, which is
  // captured from stderr around this one call.
  f.openResult = base::Error::New("exec /usr/bin/xdg-open: program not found");
  ::testing::internal::CaptureStderr();
  auto st = f.s->OpenExternalURL("https://example.com");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exec /usr/bin/xdg-open: program not found");
  EXPECT_NE(log.find("open external URL failed: class=error"), std::string::npos) << log;
}

TEST(SettingsTest, FromAccountPatterns) {
  struct Case {
    std::string in;
    std::string want;  // "" for errInvalidFromPattern
  };
  // Only one leading "@" is dropped, so "@@example.com" still starts with "@" and is refused.
  // "localhost" has a single label, and the dots at the start, at the end or doubled each leave an
  // empty label.
  for (const Case& c : std::vector<Case>{
           {"  Boss@Example.COM ", "boss@example.com"},
           {"@Example.com", "example.com"},
           {"mail.example.co.uk", "mail.example.co.uk"},
           {"ex_ample.com", "ex_ample.com"},
           {"bücher.de", "bücher.de"},
           {"localhost", ""},
           {"example..com", ""},
           {".example.com", ""},
           {"example.com.", ""},
           {"-example.com", ""},
           {"example-.com", ""},
           {"@@example.com", ""},
           {"a@b@example.com", ""},
           {"name @example.com", ""},
           {"a@example.com, b@example.com", ""},
           {"<a@example.com>", ""},
           {"", ""},
       }) {
    auto got = normalizeFromAccountPattern(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in << " -> " << *got;
      // Compares with the shared error value, not its wording, so the message can change without
      // touching the cases.
      EXPECT_TRUE(base::Is(got.error(), errInvalidFromPattern));
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(
      errInvalidFromPattern.text().starts_with("enter an email address or a domain, such as "));
}

TEST(SettingsTest, FromAccountRules) {
  SettingsFixture f;
  f.t.AddAccount("a_1", "one@example.com");
  f.t.AddAccount("a_2", "two@example.com");
  auto rule = f.s->SetFromAccountRule(" Boss@Example.com ", " a_1 ");
  ASSERT_TRUE(rule) << rule.error().text();
  EXPECT_EQ(*rule, (model::FromAccountRule{"boss@example.com", "a_1"}));
  // The pattern normalises to the one already stored, so this moves the rule to a_2 instead of
  // adding a second. The list below has one entry for it and is sorted by pattern.
  ASSERT_TRUE(f.s->SetFromAccountRule("boss@example.com", "a_2"));
  ASSERT_TRUE(f.s->SetFromAccountRule("@example.org", "a_1"));
  EXPECT_EQ(
      f.s->ListFromAccountRules().value(),
      (std::vector<model::FromAccountRule>{{"boss@example.com", "a_2"}, {"example.org", "a_1"}}));

  // The pattern is checked before the account.
  auto both = f.s->SetFromAccountRule("nodot", "");
  ASSERT_FALSE(both);
  EXPECT_TRUE(base::Is(both.error(), errInvalidFromPattern));
  auto noAccount = f.s->SetFromAccountRule("x.com", "  ");
  ASSERT_FALSE(noAccount);
  EXPECT_EQ(noAccount.error().text(), "select an account");
  // The pattern is valid and the account is not blank, so this failure comes from the store, which
  // knows no such account.
  EXPECT_FALSE(f.s->SetFromAccountRule("x.com", "a_missing"));

  // A blank text and a pattern without a rule both succeed and delete nothing; only the middle
  // call removes a row.
  ASSERT_TRUE(f.s->RemoveFromAccountRule("   "));
  ASSERT_TRUE(f.s->RemoveFromAccountRule(" BOSS@example.com"));
  ASSERT_TRUE(f.s->RemoveFromAccountRule("nothing.example"));
  EXPECT_EQ(f.s->ListFromAccountRules().value(),
            (std::vector<model::FromAccountRule>{{"example.org", "a_1"}}));
}

TEST(ContactsServiceTest, ForwardsToTheStore) {
  TestDB t;
  t.AddAccount("a_1", "me@example.com");
  Contacts c(t.db(), CtxFn());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        c.Save({"a_1", {"", "p" + std::to_string(i) + "@example.com"}, "2026-01-01T00:00:00Z"}));
  }
  ASSERT_TRUE(c.Save({"a_1", {"Ann Lee", "ann@example.com"}, "2026-01-02T00:00:00Z"}));
  // Eleven contacts are stored and 20 are asked for, yet 8 come back: there is an upper limit of
  // 8, while a smaller request such as 3 is honoured.
  EXPECT_EQ(c.Suggest("a_1", "", 20).value().size(), 8u);
  EXPECT_EQ(c.Suggest("a_1", "", 3).value().size(), 3u);
  // Hiding ignores case and surrounding spaces in the address.
  ASSERT_TRUE(c.Hide("a_1", " ANN@Example.com"));
  EXPECT_TRUE(c.Suggest("a_1", "ann", 8).value().empty());
  // Saving the address again brings the contact back. The new entry has an empty name, and the
  // expected result still carries "Ann Lee" from the first save.
  ASSERT_TRUE(c.Save({"a_1", {"", "ann@example.com"}, "2026-01-03T00:00:00Z"}));
  EXPECT_EQ(c.Suggest("a_1", "ann", 8).value(),
            (std::vector<model::Address>{{"Ann Lee", "ann@example.com"}}));
}

}  // namespace
}  // namespace varlo::service
