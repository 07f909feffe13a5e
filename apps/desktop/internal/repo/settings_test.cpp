/*
 * Runs Settings against a test database, first through the writable handle and then through a
 * read-only handle opened on the same path.
 */
#include "internal/repo/settings.h"

#include <gtest/gtest.h>

#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

TEST(SettingsTest, GetSetAndGetAll) {
  TestDB t;
  ASSERT_TRUE(t.ok());
  Settings settings = NewSettings(t.db());

  // Nothing is stored yet, so each call returns its own fallback: "300", then "".
  EXPECT_EQ(settings.Get(Bg(), "poll_interval_seconds", "300").value(), "300");
  EXPECT_EQ(settings.Get(Bg(), "poll_interval_seconds", "").value(), "");

  ASSERT_TRUE(settings.Set(Bg(), "theme", "dark"));
  ASSERT_TRUE(settings.Set(Bg(), "theme", "light"));
  ASSERT_TRUE(settings.Set(Bg(), SignatureKey("a_1"), ""));
  EXPECT_EQ(settings.Get(Bg(), "theme", "system").value(), "light");
  EXPECT_EQ(settings.Get(Bg(), "signature:a_1", "fallback").value(), "");  // stored empty
  // Two Sets of "theme" must leave one row, which shows that the second replaced the value.
  EXPECT_EQ(t.Int("SELECT COUNT(*) FROM settings WHERE key = 'theme'"), 1);

  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(settings.GetAll(Bg()).value(), (Map{{"signature:a_1", ""}, {"theme", "light"}}));
  EXPECT_EQ(HiddenFolderIDsKey("a_1"), "hidden_folders:a_1");
}

TEST(SettingsTest, ReadOnlyHandleReadsButCannotWrite) {
  TestDB t;
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(NewSettings(t.db()).Set(Bg(), "theme", "dark"));
  auto ro = db::OpenReadOnly(t.path());
  ASSERT_TRUE(ro) << ro.error().text();
  Settings reader = NewSettings(**ro);
  // The fallback is empty, so "dark" can only have come from the row written through the other
  // handle.
  EXPECT_EQ(reader.Get(Bg(), "theme", "").value(), "dark");
  EXPECT_FALSE(reader.Set(Bg(), "theme", "light"));
}

}  // namespace
}  // namespace varlo::repo
