/*
 * Checks that the saved-result marker is a state of its own that adding a number ends, and that
 * UID and sequence sets share merging, ordering and printing.
 */
#include "internal/imap/numset.h"

#include <gtest/gtest.h>

namespace varlo::imap {
namespace {

TEST(NumSetTest, SearchResMarkerIsKnownByIdentityNotContent) {
  UIDSet copy = SearchRes();
  EXPECT_TRUE(copy.IsSearchRes());
  EXPECT_EQ(copy.String(), "$");
  EXPECT_TRUE(copy.Dynamic());

  UIDSet by_hand;
  EXPECT_FALSE(by_hand.IsSearchRes());
  EXPECT_EQ(by_hand.String(), "");
  EXPECT_FALSE(by_hand.Dynamic());

  copy.AddNum(4);  // a marker that gains numbers is an ordinary set
  EXPECT_FALSE(copy.IsSearchRes());
  EXPECT_EQ(copy.String(), "4");
  EXPECT_TRUE(SearchRes().IsSearchRes());
}

TEST(NumSetTest, KindsShareTheSetOperations) {
  UIDSet uids = UIDSetNum({7, 3, 4, 5});
  EXPECT_EQ(uids.String(), "3:5,7");
  SeqSet seq;
  // A 0 bound stands for "*", so this range is open-ended: it prints as 9:* and contains 12.
  seq.AddRange(9, 0);
  seq.AddNum(1);
  const NumSet& any = seq;
  EXPECT_EQ(any.String(), "1,9:*");
  EXPECT_TRUE(any.Dynamic());
  EXPECT_TRUE(seq.Contains(12));
}

}  // namespace
}  // namespace varlo::imap
