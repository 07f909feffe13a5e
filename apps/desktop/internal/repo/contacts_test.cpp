/*
 * Exercises the contacts store against a test database: observing addresses, hiding and saving
 * them, and suggesting matches for a typed query. The store's own calls write nearly all the rows,
 * while checks of the stored state read the table with plain SQL. Two accounts exist before each
 * test, so the suggestion tests can show that one account's contacts stay out of the other's
 * results.
 */
#include "internal/repo/contacts.h"

#include <gtest/gtest.h>

#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;
using Addrs = std::vector<model::Address>;

struct ContactRow {
  std::string name;
  int64_t seen_count = 0;
  std::string last_seen_at;
  bool hidden = false;
  bool operator==(const ContactRow&) const = default;
};

// Members are built in declaration order, and contacts_ is made from t_.db(), so t_ has to stay
// declared first.
class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    t_.AddAccount("a_1", "me@example.com");
    t_.AddAccount("a_2", "other@example.com");
  }
  // Looks only in a_1. Any failed read gives nullopt, a query error as much as a missing row.
  std::optional<ContactRow> Row(const std::string& email) {
    ContactRow r;
    auto st = t_.db()
                  .QueryRow(Bg(),
                            "SELECT name, seen_count, last_seen_at, hidden FROM contacts "
                            "WHERE account_id = 'a_1' AND email = ?",
                            email)
                  .Scan(r.name, r.seen_count, r.last_seen_at, r.hidden);
    if (!st) return std::nullopt;
    return r;
  }
  // Keeps the order of the list, so comparing the result checks ranking as well as membership.
  std::vector<std::string> Emails(const Addrs& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.Email);
    return out;
  }
  TestDB t_;
  Contacts contacts_ = NewContacts(t_.db());
};

TEST_F(ContactsTest, ObserveNormalisesAndCounts) {
  ASSERT_TRUE(contacts_.Observe(Bg(), "a_1",
                                {{"  Ann Lee ", "  Ann@Example.COM "},
                                 {"", "ann@example.com"},
                                 {"No Address", "   "},
                                 {"Émile", "ÉMILE@Example.fr"}},
                                "2024-05-02T10:00:00Z"));
  // Two spellings trim and lower-case to one key, giving a count of 2 from one call; the empty
  // name of the second leaves Ann Lee in place.
  EXPECT_EQ(Row("ann@example.com"), (ContactRow{"Ann Lee", 2, "2024-05-02T10:00:00Z", false}));
  EXPECT_EQ(Row("émile@example.fr"), (ContactRow{"Émile", 1, "2024-05-02T10:00:00Z", false}));
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM contacts"), 2);  // the blank address was skipped

  // An earlier date keeps the later one; a new non-empty name replaces.
  ASSERT_TRUE(
      contacts_.Observe(Bg(), "a_1", {{"Ann L.", "ann@example.com"}}, "2024-05-01T10:00:00Z"));
  EXPECT_EQ(Row("ann@example.com"), (ContactRow{"Ann L.", 3, "2024-05-02T10:00:00Z", false}));

  // An empty account or an empty list succeeds without writing, so the count below is still 2.
  EXPECT_TRUE(contacts_.Observe(Bg(), "", {{"x", "x@example.com"}}, "t"));
  EXPECT_TRUE(contacts_.Observe(Bg(), "a_1", {}, "t"));
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM contacts"), 2);

  // One failing upsert writes nothing of the call.
  EXPECT_FALSE(contacts_.Observe(Bg(), "a_gone", {{"", "new@example.com"}}, "t"));
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM contacts WHERE email = 'new@example.com'"), 0);
}

TEST_F(ContactsTest, HideAndSave) {
  // Hiding an unknown address succeeds but stores nothing, so a later Observe creates it visible.
  ASSERT_TRUE(contacts_.Hide(Bg(), "a_1", "never@example.com"));
  EXPECT_EQ(Row("never@example.com"), std::nullopt);
  ASSERT_TRUE(contacts_.Observe(Bg(), "a_1", {{"", "never@example.com"}}, "t1"));
  EXPECT_EQ(Row("never@example.com")->hidden, false);

  ASSERT_TRUE(contacts_.Observe(Bg(), "a_1", {{"Bo", "bo@example.com"}}, "2024-05-01T00:00:00Z"));
  ASSERT_TRUE(contacts_.Hide(Bg(), "a_1", " BO@example.com "));
  ASSERT_TRUE(contacts_.Observe(Bg(), "a_1", {{"", "bo@example.com"}}, "2024-05-02T00:00:00Z"));
  // The second sighting raises the count to 2 and moves the date, yet it neither clears the hidden
  // flag nor lets the empty name replace Bo.
  EXPECT_EQ(Row("bo@example.com"), (ContactRow{"Bo", 2, "2024-05-02T00:00:00Z", true}));
  EXPECT_TRUE(contacts_.Suggest(Bg(), "a_1", "bo", 8).value().empty());

  // Saving an existing contact replaces its name and unhides it. The count stays 2, and the older
  // April date does not pull last_seen_at back from May.
  ASSERT_TRUE(contacts_.Save(Bg(), "a_1", {"Bo Brown", "Bo@Example.com"}, "2024-04-01T00:00:00Z"));
  EXPECT_EQ(Row("bo@example.com"), (ContactRow{"Bo Brown", 2, "2024-05-02T00:00:00Z", false}));
  ASSERT_TRUE(contacts_.Save(Bg(), "a_1", {"New", "new@example.com"}, "2024-04-01T00:00:00Z"));
  EXPECT_EQ(Row("new@example.com"), (ContactRow{"New", 1, "2024-04-01T00:00:00Z", false}));
  ASSERT_TRUE(contacts_.Save(Bg(), "a_1", {"Blank", " "}, "t"));
}

TEST_F(ContactsTest, Suggest) {
  // seen_count 5..1 in this order; one of another account.
  const std::vector<std::pair<std::string, std::string>> people = {
      {"Ann Lee", "ann@example.com"},
      {"", "a_b@example.com"},
      {"", "axb@example.com"},
      {"Percent", "100%@example.com"},
      {"Back", "back\\slash@example.com"}};
  // The inner loop runs from i to the end, so index 0 is observed 5 times, index 1 4 times and
  // index 4 once, which fixes the expected ranking.
  for (size_t i = 0; i < people.size(); ++i) {
    for (size_t n = i; n < people.size(); ++n) {
      ASSERT_TRUE(contacts_.Observe(Bg(), "a_1", {{people[i].first, people[i].second}}, "t"));
    }
  }
  // With an empty query this row would appear in the results if Suggest ignored the account.
  ASSERT_TRUE(contacts_.Observe(Bg(), "a_2", {{"Ann Other", "ann@other.example"}}, "t"));

  struct Case {
    std::string query;
    int limit;
    std::vector<std::string> want;
  };
  // A query of spaces acts like an empty one, and limit 0 still returns all five rows rather than
  // none.
  const std::vector<Case> cases = {
      {"",
       8,
       {"ann@example.com", "a_b@example.com", "axb@example.com", "100%@example.com",
        "back\\slash@example.com"}},
      {"  ",
       0,
       {"ann@example.com", "a_b@example.com", "axb@example.com", "100%@example.com",
        "back\\slash@example.com"}},
      {"", 3, {"ann@example.com", "a_b@example.com", "axb@example.com"}},
      {"a_b", 8, {"a_b@example.com"}},     // "_" is not a wildcard
      {"100%@", 8, {"100%@example.com"}},  // nor "%"
      {"%", 8, {"100%@example.com"}},
      {"\\", 8, {"back\\slash@example.com"}},  // a backslash matches itself
      {"LEE", 8, {"ann@example.com"}},         // display name, other case
      {"ANN@EX", 8, {"ann@example.com"}},
      {"nobody", 8, {}},
  };
  for (const Case& c : cases) {
    auto got = contacts_.Suggest(Bg(), "a_1", c.query, c.limit);
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(Emails(*got), c.want) << "query " << c.query << " limit " << c.limit;
  }
  EXPECT_EQ(contacts_.Suggest(Bg(), "a_1", "", 3).value()[0],
            (model::Address{"Ann Lee", "ann@example.com"}));

  // Letters beyond ASCII match in any case, in names and in addresses that
  // an older database stored with SQL's ASCII-only lower().
  t_.Exec("INSERT INTO contacts (account_id, email, name) VALUES ('a_2', 'ÉLODIE@x.fr', '')");
  ASSERT_TRUE(contacts_.Observe(Bg(), "a_2", {{"Émile Zola", "ez@example.com"}}, "t"));
  // The third query runs across the space in the name, so matching is not done word by word.
  for (const std::string q : {"Émile", "ÉMILE", "émile zo"}) {
    EXPECT_EQ(Emails(contacts_.Suggest(Bg(), "a_2", q, 8).value()),
              std::vector<std::string>{"ez@example.com"})
        << q;
  }
  EXPECT_EQ(Emails(contacts_.Suggest(Bg(), "a_2", "élodie", 8).value()),
            std::vector<std::string>{"ÉLODIE@x.fr"});
}

TEST_F(ContactsTest, SuggestLimitIsAtMostEight) {
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(
        contacts_.Observe(Bg(), "a_1", {{"", "p" + std::to_string(i) + "@example.com"}}, "t"));
  }
  // Zero, negative and too large limits all end up at 8, which 12 stored rows are enough to show.
  for (int limit : {0, -1, 20, 8}) {
    EXPECT_EQ(contacts_.Suggest(Bg(), "a_1", "", limit).value().size(), 8u) << limit;
  }
}

}  // namespace
}  // namespace varlo::repo
