/*
 * Takes one rule store through insert, move, refusal, removal and account deletion on a fresh
 * database; the steps build on the rows left by earlier ones, so their order matters.
 */
#include "internal/repo/from_account_rules.h"

#include <gtest/gtest.h>

#include "internal/repo/accounts.h"
#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

TEST(FromAccountRulesTest, SetMovesListRemoveAndGoWithTheAccount) {
  TestDB t;
  ASSERT_TRUE(t.ok());
  t.AddAccount("a_1", "amy@example.com");
  t.AddAccount("a_2", "bob@example.com");
  FromAccountRules rules = NewFromAccountRules(t.db());

  EXPECT_TRUE(rules.List(Bg()).value().empty());
  ASSERT_TRUE(rules.Set(Bg(), "work.example", "a_1"));
  ASSERT_TRUE(rules.Set(Bg(), "boss@corp.example", "a_1"));
  ASSERT_TRUE(rules.Set(Bg(), "work.example", "a_2"));  // moved, not doubled
  using Rules = std::vector<model::FromAccountRule>;
  // The order is by pattern, not by insertion: "boss" sorts before "work" although it was set
  // later.
  EXPECT_EQ(rules.List(Bg()).value(),
            (Rules{{"boss@corp.example", "a_1"}, {"work.example", "a_2"}}));

  // No account a_gone exists, so the foreign key refuses the row.
  auto orphan = rules.Set(Bg(), "x.example", "a_gone");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(db::IsConstraint(orphan.error()));

  ASSERT_TRUE(rules.Remove(Bg(), "boss@corp.example"));
  ASSERT_TRUE(rules.Remove(Bg(), "never.example"));
  EXPECT_EQ(rules.List(Bg()).value(), (Rules{{"work.example", "a_2"}}));

  // The remaining rule points to a_2 and must vanish with that account, without a call to Remove.
  ASSERT_TRUE(NewAccounts(t.db()).Erase(Bg(), "a_2"));
  EXPECT_TRUE(rules.List(Bg()).value().empty());
}

}  // namespace
}  // namespace varlo::repo
