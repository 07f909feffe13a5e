/*
 * Checks the number sets by comparing their wire form, so most cases run parsing, insertion and
 * printing together. Tables pair a starting set or an input with the text expected after it, and
 * malformed input is matched by the exact piece the error carries. Later tests build sets in
 * different orders and compare them with std::set, because the resulting ranges must not depend on
 * the order of insertion.
 */
#include "internal/imap/internal/imapnum/set.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/error.h"

namespace varlo::imapnum {
namespace {

Set MustParse(std::string_view s) {
  auto r = ParseSet(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.has_value() ? *r : Set();
}

// Each row parses start, adds one range and compares the text. In the row "1:2,5,7:8,12" plus
// 3:10, the new range touches 2 and swallows 5 and 7:8, giving 1:10, while 12 stays apart because
// 11 is missing. The rows near 4294967295 cover joins where computing Stop + 1 in 32 bits would
// wrap to 0.
TEST(SetTest, AddKeepsRangesMerged) {
  struct Case {
    const char* start;
    uint32_t add_start, add_stop;
    const char* want;
  } cases[] = {
      {"1:4", 5, 5, "1:5"},
      {"1:4", 6, 6, "1:4,6"},
      {"1:4,6", 5, 5, "1:6"},
      {"1:2,5,7:8,12", 3, 10, "1:10,12"},
      {"1:4", 5, 0, "1:*"},
      {"1:4", 6, 0, "1:4,6:*"},
      {"3:*", 0, 0, "3:*"},
      {"*", 7, 7, "7,*"},
      {"2:3", 10, 7, "2:3,7:10"},  // reversed ends are put in order
      {"5", 0, 9, "5,9:*"},        // (0, n) is n:*
      {"4294967294", 4294967295, 4294967295, "4294967294:4294967295"},
      {"4294967295", 1, 4294967294, "1:4294967295"},
      {"10:20", 1, 30, "1:30"},
      {"1,3,5,7", 2, 6, "1:7"},
      {"1:3,10:*", 5, 0, "1:3,5:*"},
      {"5:*", 1, 2, "1:2,5:*"},
  };
  for (const auto& c : cases) {
    Set s = MustParse(c.start);
    s.AddRange(c.add_start, c.add_stop);
    EXPECT_EQ(s.String(), c.want) << c.start << " + " << c.add_start << ":" << c.add_stop;
  }
}

TEST(SetTest, AddNumZeroIsStarAndAddSetUnites) {
  Set s;
  s.AddNum({3, 1, 2, 0});
  EXPECT_EQ(s.String(), "1:3,*");
  Set other = MustParse("4:6,9");
  // 4:6 touches 1:3 and becomes 1:6; 9 stands alone, and "*" stays last.
  s.AddSet(other);
  EXPECT_EQ(s.String(), "1:6,9,*");
  // Here the argument is the receiver itself, so AddSet must cope with a source that is also its
  // target.
  s.AddSet(s);
  EXPECT_EQ(s.String(), "1:6,9,*");
}

TEST(SetTest, ContainsAndDynamic) {
  Set s = MustParse("1:4,9:*");
  EXPECT_TRUE(s.Contains(4));
  EXPECT_TRUE(s.Contains(1000));
  EXPECT_FALSE(s.Contains(5));
  // 0 is refused although the range 9:* would accept it, since the set-level question is about
  // real numbers.
  EXPECT_FALSE(s.Contains(0));
  EXPECT_TRUE(s.Dynamic());
  EXPECT_FALSE(MustParse("*").Contains(7));
  EXPECT_FALSE(MustParse("1:3").Dynamic());
  EXPECT_FALSE(Set().Dynamic());
}

// The result has two levels: the outer one reports a failure, the inner one is empty when the set
// refers to "*". A set without numbers is neither, and gives a present but empty vector.
TEST(SetTest, Nums) {
  auto nums = MustParse("1:3,5").Nums();
  ASSERT_TRUE(nums.has_value());
  ASSERT_TRUE(nums->has_value());
  EXPECT_EQ(**nums, (std::vector<uint32_t>{1, 2, 3, 5}));

  auto dynamic = MustParse("1:3,5:*").Nums();
  ASSERT_TRUE(dynamic.has_value());
  EXPECT_FALSE(dynamic->has_value());

  auto empty = Set().Nums();
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // The expansion stops at the top of the number space.
  auto top = MustParse("4294967294:4294967295").Nums();
  // A 32-bit counter that steps past 4294967295 wraps to 0, so an expansion loop that tests only
  // after stepping would never end here.
  ASSERT_TRUE(top.has_value() && top->has_value());
  EXPECT_EQ(**top, (std::vector<uint32_t>{4294967294u, 4294967295u}));
}

TEST(SetTest, NumsRefusesHugeExpansion) {
  auto all = MustParse("1:4294967295").Nums();
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(base::Is(all.error(), ErrTooManyNums));

  // The limit is inclusive: ten numbers fail with a limit of 9 and pass with 10.
  auto limited = MustParse("1:10").Nums(9);
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(base::Is(limited.error(), ErrTooManyNums));
  EXPECT_TRUE(MustParse("1:10").Nums(10).has_value());
}

TEST(SetTest, ParseSet) {
  struct Case {
    const char* in;
    const char* want;
  } ok[] = {
      {"1:3,5", "1:3,5"}, {"4:2", "2:4"},   {"*:4", "4:*"},
      {"3,1,2", "1:3"},   {"1:*,5", "1:*"}, {"4294967295", "4294967295"},
      {"*", "*"},         {"7,*", "7,*"},
  };
  for (const auto& c : ok) {
    auto r = ParseSet(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->String(), c.want) << c.in;
  }

  // The piece is the whole text between two commas, so "1:2:3" is reported entire and "1," reports
  // an empty piece. 4294967296 is one more than a uint32_t can hold.
  struct Bad {
    const char* in;
    const char* piece;
  } bad[] = {
      {"0", "0"},   {"01", "01"}, {"a", "a"},         {"", ""},
      {"1,", ""},   {"1,,2", ""}, {"1:2:3", "1:2:3"}, {"4294967296", "4294967296"},
      {"+1", "+1"}, {" 1", " 1"}, {"1:0", "1:0"},     {"2,\"\\", "\"\\"},
  };
  for (const auto& c : bad) {
    auto r = ParseSet(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    const BadNumSet* b = base::As<BadNumSet>(r.error());
    ASSERT_NE(b, nullptr) << c.in;
    EXPECT_EQ(b->value, c.piece);
  }
  EXPECT_EQ(ParseSet("1:2:3").error().text(), "imap: bad number set value \"1:2:3\"");
  EXPECT_EQ(ParseSet("2,\"\\").error().text(), "imap: bad number set value \"\\\"\\\\\"");
}

TEST(SetTest, ParseSetInAnyOrderGivesTheSameUnion) {
  std::string descending;
  for (uint32_t n = 100000; n >= 2; n -= 2) descending += std::to_string(n) + ",";
  // The 3:1 joins 2 and 4 into 1:4. The 6:* then absorbs every even number from 6 up as well as
  // the "*", and the missing 5 keeps the two ranges apart.
  descending += "*,3:1,6:*";
  auto r = ParseSet(descending);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->String(), "1:4,6:*");
  EXPECT_EQ(ParseSet("*,9,8:6,2")->String(), "2,6:9,*");
  EXPECT_EQ(ParseSet("9:*,3,*,4:5")->String(), "3:5,9:*");
}

// Numbers added one by one in any order (descending ones use the room at
// the front of the storage) give the same ranges as a plain reference.
TEST(SetTest, AddNumInAnyOrderMatchesAReference) {
  std::vector<uint32_t> orders[3];
  for (uint32_t n = 3000; n >= 1; --n) orders[0].push_back(n * 3 - (n % 2));  // descending
  for (uint32_t n = 1; n <= 3000; ++n) orders[1].push_back(n * 2);            // ascending
  uint32_t x = 12345;
  // The unsigned multiplication wraps by definition, so this sequence is the same on each run.
  for (int i = 0; i < 3000; ++i) orders[2].push_back((x = x * 1103515245 + 12345) % 9000 + 1);
  for (const auto& nums : orders) {
    Set set;
    // std::set sorts the numbers and drops duplicates, which is also the order and content Nums
    // must give.
    std::set<uint32_t> want(nums.begin(), nums.end());
    for (uint32_t n : nums) set.AddNum(n);
    auto got = set.Nums();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, std::vector<uint32_t>(want.begin(), want.end()));
    // Neighbours must leave a gap of at least one number: 1:3 may be followed by 5 but not by 4.
    // The sum is widened to 64 bits so that it cannot wrap.
    for (size_t i = 1; i < set.ranges().size(); ++i)
      EXPECT_LT(uint64_t{set.ranges()[i - 1].Stop} + 1, set.ranges()[i].Start);  // merged
  }
  Set a, b;
  a.AddNum({9, 7, 5});
  b.AddNum({5, 7, 9});
  // Equality must depend on the ranges alone, not on where they sit in the storage after opposite
  // insertion orders.
  EXPECT_EQ(a, b);
  a.AddRange(1, 10);
  EXPECT_EQ(a.String(), "1:10");
}

TEST(RangeTest, String) {
  EXPECT_EQ((Range{0, 0}).String(), "*");
  EXPECT_EQ((Range{5, 5}).String(), "5");
  EXPECT_EQ((Range{5, 0}).String(), "5:*");
  EXPECT_EQ(Set().String(), "");
}

}  // namespace
}  // namespace varlo::imapnum
