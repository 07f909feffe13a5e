/*
 * Runs the permission store through one scenario on a test database with two accounts. Each step
 * relies on the rows left by the earlier ones, so the order of the calls matters.
 */
#include "internal/repo/remote_image_permissions.h"

#include <gtest/gtest.h>

#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;
using Senders = std::optional<std::vector<std::string>>;

TEST(RemoteImagePermissionsTest, AllowListAndRemove) {
  TestDB t;
  ASSERT_TRUE(t.ok());
  t.AddAccount("a_1", "amy@example.com");
  t.AddAccount("a_2", "bob@example.com");
  RemoteImagePermissions perms = NewRemoteImagePermissions(t.db());

  // No permissions: no list at all (JSON null at the page), not an empty one.
  EXPECT_EQ(perms.ListSenders(Bg()).value(), std::nullopt);
  EXPECT_EQ(perms.ListByAccount(Bg(), "a_1").value(), std::nullopt);

  ASSERT_TRUE(perms.Allow(Bg(), "a_1", "news@shop.example"));
  ASSERT_TRUE(perms.Allow(Bg(), "a_1", "news@shop.example"));  // twice: one row
  ASSERT_TRUE(perms.Allow(Bg(), "a_1", "ann@friends.example"));
  ASSERT_TRUE(perms.Allow(Bg(), "a_2", "news@shop.example"));
  // Four calls, one a repeat: two rows for a_1 and one for a_2.
  EXPECT_EQ(t.Int("SELECT COUNT(*) FROM remote_image_permissions"), 3);
  // No account a_gone was added, so the foreign key rejects the row.
  EXPECT_TRUE(db::IsConstraint(perms.Allow(Bg(), "a_gone", "x@y").error()));

  EXPECT_EQ(perms.Allowed(Bg(), "a_1", "news@shop.example").value(), true);
  EXPECT_EQ(perms.Allowed(Bg(), "a_1", "NEWS@shop.example").value(), false);  // exact text
  // Ann was allowed for a_1 only, and a permission does not carry over to another account.
  EXPECT_EQ(perms.Allowed(Bg(), "a_2", "ann@friends.example").value(), false);
  EXPECT_EQ(perms.ListByAccount(Bg(), "a_1").value(),
            Senders({"ann@friends.example", "news@shop.example"}));
  EXPECT_EQ(perms.ListSenders(Bg()).value(),
            Senders({"ann@friends.example", "news@shop.example"}));  // each once

  ASSERT_TRUE(perms.RemoveSender(Bg(), "news@shop.example"));
  // Removing a sender that has no rows succeeds.
  ASSERT_TRUE(perms.RemoveSender(Bg(), "nobody@example"));
  EXPECT_EQ(perms.ListSenders(Bg()).value(), Senders({"ann@friends.example"}));
  // The only sender of a_2 was removed along with a_1's row for it, so its list is nullopt again.
  EXPECT_EQ(perms.ListByAccount(Bg(), "a_2").value(), std::nullopt);
}

}  // namespace
}  // namespace varlo::repo
