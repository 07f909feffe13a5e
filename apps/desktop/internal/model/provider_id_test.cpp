/*
 * Pins the exact text of the local ids, then checks that the prefix test accepts what the makers
 * build and that filtering drops such ids while keeping the order of the rest.
 */
#include "internal/model/provider_id.h"

#include <gtest/gtest.h>

namespace varlo::model {
namespace {

using Ids = std::vector<std::string>;

TEST(LocalProviderIDs, AreRecognisedAndDropped) {
  EXPECT_EQ(LocalDraftMessageProviderID("d_0123456789abcdef"),
            "varlo-local:draft:d_0123456789abcdef");
  EXPECT_EQ(LocalDraftThreadProviderID("d_0123456789abcdef"),
            "varlo-local:thread:d_0123456789abcdef");
  EXPECT_TRUE(IsLocalProviderID(LocalDraftMessageProviderID("d_1")));
  EXPECT_TRUE(IsLocalProviderID(LocalDraftThreadProviderID("d_1")));
  EXPECT_FALSE(IsLocalProviderID("18c2f0a1b2"));
  // A capital letter, or text in front of the prefix as in the next line, is enough to make an id
  // not local.
  EXPECT_FALSE(IsLocalProviderID("Varlo-local:draft:d_1"));
  EXPECT_FALSE(IsLocalProviderID("x-varlo-local:draft:d_1"));

  struct Case {
    Ids in;
    Ids out;
  };
  const Case cases[] = {
      {{"a1", "varlo-local:draft:d_1", "b2"}, {"a1", "b2"}},
      {{"a1", "b2", "c3"}, {"a1", "b2", "c3"}},
      {{"varlo-local:draft:d_1", "varlo-local:thread:d_1"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // The argument is taken by value, so each call filters a copy and the table stays as written.
    EXPECT_EQ(WithoutLocalProviderIDs(c.in), c.out);
  }
}

}  // namespace
}  // namespace varlo::model
