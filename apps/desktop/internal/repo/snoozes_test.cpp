/*
 * Exercises Snoozes on a test database, using raw SQL where a fixed creation time or a row count
 * is needed. The fixture adds two accounts first, because a snooze for an unknown account is
 * refused. The tests take a row from active to woken and back, check which rows are due and in
 * what order, and cover restored, deleted and missing rows.
 */
#include "internal/repo/snoozes.h"

#include <gtest/gtest.h>

#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

class SnoozesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    t_.AddAccount("a_1", "ann@example.com");
    t_.AddAccount("a_2", "bob@example.com");
  }

  // A failed query records a test failure and then reads as no row, so the test goes on without
  // dereferencing an error.
  std::optional<Snooze> Get(std::string_view account, std::string_view thread) {
    auto r = snoozes_.Get(Bg(), account, thread);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }

  // Reduces the due rows to thread ids in ListDue's order, so one comparison checks both selection
  // and sorting.
  std::vector<std::string> Due(std::string_view account, std::string_view now) {
    auto r = snoozes_.ListDue(Bg(), account, now);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> out;
    if (r) {
      for (const auto& s : *r) out.push_back(s.ThreadProviderID);
    }
    return out;
  }

  // Must stay declared before snoozes_, which is initialised from t_.db() and keeps a pointer to
  // it; members are built in declaration order.
  TestDB t_;
  Snoozes snoozes_ = NewSnoozes(t_.db());
};

TEST_F(SnoozesTest, UpsertOfAWokenRowReactivatesItAndKeepsCreatedAt) {
  ASSERT_TRUE(snoozes_.Upsert(Bg(), {.AccountID = "a_1",
                                     .ThreadProviderID = "t1",
                                     .WakeAt = "2024-05-02T09:00:00Z",
                                     .CreatedAt = "ignored",
                                     .WokeAt = "ignored"}));
  auto first = Get("a_1", "t1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->WokeAt, "");
  // The length of a timestamp such as "2024-05-02T09:00:00Z" is 20, while the "ignored" passed in
  // has 7 characters.
  EXPECT_EQ(first->CreatedAt.size(), 20u) << first->CreatedAt;  // the database's clock
  // A fixed past time lets the last check tell a kept created_at from one written anew by the
  // second Upsert.
  t_.Exec("UPDATE snoozes SET created_at = '2024-01-01T00:00:00Z'");

  ASSERT_TRUE(snoozes_.MarkWoken(Bg(), "a_1", "t1", "2024-05-02T09:00:05Z"));
  // The wake time is long past at this now, so only the woke_at filter can keep the row out.
  EXPECT_TRUE(Due("a_1", "2024-06-01T00:00:00Z").empty());

  ASSERT_TRUE(snoozes_.Upsert(
      Bg(), {.AccountID = "a_1", .ThreadProviderID = "t1", .WakeAt = "2024-05-03T08:00:00Z"}));
  EXPECT_EQ(Get("a_1", "t1"),
            (Snooze{"a_1", "t1", "2024-05-03T08:00:00Z", "2024-01-01T00:00:00Z", ""}));
}

TEST_F(SnoozesTest, ListDueTakesActiveRowsUpToNowInWakeOrder) {
  auto add = [&](std::string account, std::string thread, std::string wake) {
    ASSERT_TRUE(
        snoozes_.Upsert(Bg(), {.AccountID = account, .ThreadProviderID = thread, .WakeAt = wake}));
  };
  // With now at 10:00:00, "exact" sits on the inclusive bound and "after" misses it by one second.
  // "exact" is added ahead of "before" so that insertion order can't pass for wake order.
  add("a_1", "exact", "2024-05-02T10:00:00Z");
  add("a_1", "before", "2024-05-02T09:59:00Z");
  add("a_1", "woken", "2024-05-02T09:00:00Z");
  add("a_1", "after", "2024-05-02T10:00:01Z");
  add("a_2", "other", "2024-05-02T09:00:00Z");
  ASSERT_TRUE(snoozes_.MarkWoken(Bg(), "a_1", "woken", "2024-05-02T09:00:02Z"));

  EXPECT_EQ(Due("a_1", "2024-05-02T10:00:00Z"), (std::vector<std::string>{"before", "exact"}));
  EXPECT_EQ(Due("a_2", "2024-05-02T10:00:00Z"), (std::vector<std::string>{"other"}));
}

TEST_F(SnoozesTest, GetRestoreDeleteAndMissingRows) {
  EXPECT_FALSE(Get("a_1", "nope").has_value());
  EXPECT_TRUE(snoozes_.Delete(Bg(), "a_1", "nope"));
  EXPECT_TRUE(snoozes_.MarkWoken(Bg(), "a_1", "nope", "2024-05-02T10:00:00Z"));
  EXPECT_FALSE(Get("a_1", "nope").has_value());

  // Restore brings back a woken snapshot over a newer active row.
  const Snooze snapshot{"a_1", "t1", "2024-05-01T08:00:00Z", "2024-04-30T08:00:00Z",
                        "2024-05-01T08:00:03Z"};
  ASSERT_TRUE(snoozes_.Upsert(
      Bg(), {.AccountID = "a_1", .ThreadProviderID = "t1", .WakeAt = "2024-06-01T00:00:00Z"}));
  ASSERT_TRUE(snoozes_.Restore(Bg(), snapshot));
  EXPECT_EQ(Get("a_1", "t1"), snapshot);

  ASSERT_TRUE(snoozes_.Delete(Bg(), "a_1", "t1"));
  EXPECT_FALSE(Get("a_1", "t1").has_value());
  // The row is gone by now, so this Restore takes the insert path, where the one above took the
  // conflict path.
  ASSERT_TRUE(snoozes_.Restore(Bg(), snapshot));
  EXPECT_EQ(Get("a_1", "t1"), snapshot);

  // A snooze of an account that does not exist stores nothing.
  EXPECT_FALSE(snoozes_.Upsert(
      Bg(), {.AccountID = "a_9", .ThreadProviderID = "t1", .WakeAt = "2024-06-01T00:00:00Z"}));
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM snoozes WHERE account_id = 'a_9'"), 0);
}

}  // namespace
}  // namespace varlo::repo
