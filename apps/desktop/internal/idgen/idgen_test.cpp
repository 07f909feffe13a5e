#include "internal/idgen/idgen.h"

#include <gtest/gtest.h>

#include <set>

namespace varlo::idgen {
namespace {

TEST(New, PrefixUnderscoreAndSixteenHexDigits) {
  for (std::string_view prefix : {kAccount, kFolder, kThread, kMessage, kAttachment, kDraft,
                                  kDraftAttachment, kOutboxAction, kRemoteAction}) {
    std::string id = New(prefix);
    ASSERT_EQ(id.size(), prefix.size() + 17) << id;
    EXPECT_TRUE(id.starts_with(std::string(prefix) + "_")) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", prefix.size() + 1), std::string::npos) << id;
  }
  // Distinct in a row (a repeat among 1000 draws of 64 bits would mean a
  // broken source, not bad luck).
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(New("t"));
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(NewOrdered, SameFormDistinctAndGrowing) {
  std::set<std::string> seen;
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewOrdered(kMessage);
    ASSERT_EQ(id.size(), 18U) << id;
    EXPECT_TRUE(id.starts_with("m_")) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    seen.insert(id);
    // Time first: a later id never sorts before an earlier second's.
    if (!last.empty()) EXPECT_GE(id.substr(2, 8), last.substr(2, 8));
    last = id;
  }
  EXPECT_EQ(seen.size(), 1000U);
}

}  // namespace
}  // namespace varlo::idgen
