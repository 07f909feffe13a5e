#include "internal/repo/search_rowid.h"

#include <gtest/gtest.h>

namespace varlo::repo {
namespace {

TEST(SearchRowIDTest, LocalIdsReadTheirHexDigits) {
  EXPECT_EQ(SearchRowID("m_0000000000000001"), 1);
  EXPECT_EQ(SearchRowID("m_3f9a0c1d2e4b5a67"), 0x3f9a0c1d2e4b5a67);
  // The top bit set gives a negative rowid rather than overflowing.
  EXPECT_EQ(SearchRowID("m_ffffffffffffffff"), -1);
}

TEST(SearchRowIDTest, OtherIdsHashStably) {
  for (const char* id :
       {"m1", "m_3F9A0C1D2E4B5A67", "m_3f9a0c1d2e4b5a6", "_3f9a0c1d2e4b5a67", ""}) {
    EXPECT_EQ(SearchRowID(id), SearchRowID(std::string(id))) << id;
  }
  EXPECT_NE(SearchRowID("m1"), SearchRowID("m2"));
  EXPECT_NE(SearchRowID("m_3F9A0C1D2E4B5A67"), 0x3f9a0c1d2e4b5a67);
}

}  // namespace
}  // namespace varlo::repo
