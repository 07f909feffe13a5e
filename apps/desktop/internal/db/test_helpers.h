// Helpers shared by this package's tests. Not part of the library.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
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

// A fresh directory under the system's temporary folder, removed with
// everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varlo-db-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
  }

 private:
  std::string path_;
};

}  // namespace varlo::db::dbtest
