#include <gtest/gtest.h>

#include "internal/repo/folders.h"
#include "internal/repo/mailworld_testutil.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::MailWorld;

base::Time At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

TEST(FolderCoverageTest, SetAndReadBack) {
  MailWorld w;
  w.Folder("f1", "inbox");
  Folders folders(w.db());

  auto fresh = folders.Coverage(Bg(), "f1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (Coverage{"unknown", base::Time{}}));

  ASSERT_TRUE(folders.SetCoverage(Bg(), "f1", {"since", At("2026-03-01T10:15:30.75+02:00")}));
  EXPECT_EQ(w.Text("SELECT complete_since FROM folders WHERE id = 'f1'"), "2026-03-01T08:15:30Z");
  auto since = folders.Coverage(Bg(), "f1");
  ASSERT_TRUE(since);
  EXPECT_EQ(*since, (Coverage{"since", At("2026-03-01T08:15:30Z")}));

  ASSERT_TRUE(folders.SetCoverage(Bg(), "f1", {"whole", base::Time{}}));
  EXPECT_EQ(w.Int("SELECT complete_since IS NULL FROM folders WHERE id = 'f1'"), 1);

  auto bad = folders.SetCoverage(Bg(), "f1", {"partial", base::Time{}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "set folder coverage: unknown state \"partial\"");
  EXPECT_EQ(w.Text("SELECT coverage FROM folders WHERE id = 'f1'"), "whole");

  EXPECT_TRUE(folders.SetCoverage(Bg(), "f_none", {"whole", base::Time{}}));
  auto missing = folders.Coverage(Bg(), "f_none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));
}

TEST(FolderCoverageTest, StoredTextThatDoesNotParseFailsTheRead) {
  MailWorld w;
  w.Folder("f1", "inbox");
  Folders folders(w.db());
  w.Exec("UPDATE folders SET coverage = 'since', complete_since = 'yesterday'");
  auto got = folders.Coverage(Bg(), "f1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("parse folder complete_since: ", 0), 0u) << got.error().text();
  EXPECT_FALSE(folders.AccountCutoff(Bg(), "a1", {}));
}

TEST(FolderCoverageTest, AccountCutoffFoldsTheScope) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Folder("f_a", "custom");
  w.Folder("f_b", "custom");
  w.Folder("f_tr", "trash");
  w.Folder("g_in", "inbox", "a2");
  Folders folders(w.db());
  ASSERT_TRUE(folders.SetCoverage(Bg(), "f_in", {"whole", {}}));
  ASSERT_TRUE(folders.SetCoverage(Bg(), "f_a", {"since", At("2026-03-01T00:00:00Z")}));
  ASSERT_TRUE(folders.SetCoverage(Bg(), "f_b", {"since", At("2026-01-15T00:00:00Z")}));

  auto cutoff = [&](CoverageScope scope, std::string_view account = "a1") {
    return folders.AccountCutoff(Bg(), account, scope).value();
  };
  // Trash stays "unknown" but is outside the default scope.
  EXPECT_EQ(cutoff({}), (Coverage{"since", At("2026-03-01T00:00:00Z")}));
  EXPECT_EQ(cutoff({.AllInboxes = true}), (Coverage{"whole", {}}));
  EXPECT_EQ(cutoff({.FolderID = "f_b"}), (Coverage{"since", At("2026-01-15T00:00:00Z")}));
  EXPECT_EQ(cutoff({.FolderID = "f_tr"}), Coverage{});
  // Another account's folder: nothing in scope.
  EXPECT_EQ(cutoff({.FolderID = "g_in"}), Coverage{});
  EXPECT_EQ(cutoff({}, "a_none"), Coverage{});

  ASSERT_TRUE(folders.SetCoverage(Bg(), "f_a", {"whole", {}}));
  ASSERT_TRUE(folders.SetCoverage(Bg(), "f_b", {"whole", {}}));
  EXPECT_EQ(cutoff({}), (Coverage{"whole", {}}));

  w.Folder("f_new", "custom");
  EXPECT_EQ(cutoff({}), Coverage{});

  auto unknown = folders.ListUnknownCoverage(Bg(), "a1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (std::vector<FolderWindow>{{"f_new", "p-f_new"}, {"f_tr", "p-f_tr"}}));
}

}  // namespace
}  // namespace varlo::repo
