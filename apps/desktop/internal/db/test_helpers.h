// Helpers shared by this package's tests. Not part of the library.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/db.h"

namespace varlo::db::dbtest {

inline base::Context Bg() { return base::Context::Background(); }

// The first column of every row `sql` returns, as text; a failing query or
// scan fails the running test.
inline std::vector<std::string> Strings(Querier& q, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = q.Query(Bg(), sql);
  EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().text());
  if (!rows) return out;
  while (rows->Next()) {
    std::string s;
    EXPECT_TRUE(rows->Scan(s));
    out.push_back(s);
  }
  EXPECT_TRUE(rows->Err());
  return out;
}

}  // namespace varlo::db::dbtest
