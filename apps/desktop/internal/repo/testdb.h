// Test fixture shared by the store tests of this package: a fresh database
// file in its own temporary directory, migrated as the program migrates it,
// with a stand-in snippet function (the migrations only call it for stored
// IMAP bodies, which a fresh database has none of).
//
// Usage:
//   repo::testing::TestDB t;   // fails the test if the database cannot open
//   auto accounts = NewAccounts(t.db());
//   t.Exec("INSERT INTO ...", args...);
//
// Thread-safety: as db::DB; the fixture itself belongs to one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/db/db.h"

namespace varlo::repo::testing {

inline base::Context Bg() { return base::Context::Background(); }

// The first 200 bytes of the plain text, else of the HTML: enough for tests
// that look only at whether a snippet changed.
inline std::string StandInSnippet(std::string_view text, std::string_view html) {
  std::string_view src = text.empty() ? html : text;
  return std::string(src.substr(0, 200));
}

namespace internal {

// A temporary directory removed when the object dies.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varlo-repo-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Migrating a database takes most of a second under the sanitizers, so the
// process migrates one file once and every TestDB starts from a copy of it
// (Open then finds every version recorded and applies nothing). "" when the
// template could not be made; the error is then reported by the TestDB that
// migrates its own file.
inline const std::string& MigratedTemplate() {
  static TempDir dir;
  static const std::string path = []() -> std::string {
    if (dir.path().empty()) return "";
    std::string file = (std::filesystem::path(dir.path()) / "template.db").string();
    auto db = db::Open(Bg(), file, StandInSnippet);
    if (!db) return "";
    // Fold the log into the file so a copy of the file alone is complete.
    if (!(*db)->Exec(Bg(), "PRAGMA wal_checkpoint(TRUNCATE)")) return "";
    if (!(*db)->Close()) return "";
    return file;
  }();
  return path;
}

}  // namespace internal

class TestDB {
 public:
  // Tests need no protection against power loss, and a sync per commit
  // would dominate their run time: syncing is off unless a test of
  // durability asks for the program's own setting.
  enum Sync { kSyncOff, kProgramSync };

  explicit TestDB(Sync sync = kSyncOff) {
    if (dir_.path().empty()) {
      ADD_FAILURE() << "cannot make a temporary directory";
      return;
    }
    path_ = (std::filesystem::path(dir_.path()) / "varlo.db").string();
    if (const std::string& tmpl = internal::MigratedTemplate(); !tmpl.empty()) {
      std::error_code ec;
      std::filesystem::copy_file(tmpl, path_, ec);
      if (ec) {
        ADD_FAILURE() << "copy " << tmpl << ": " << ec.message();
        return;
      }
    }
    auto opened = db::Open(Bg(), path_, StandInSnippet);
    if (!opened) {
      ADD_FAILURE() << "open " << path_ << ": " << opened.error().text();
      return;
    }
    db_ = std::move(*opened);
    if (sync == kSyncOff) Exec("PRAGMA synchronous = OFF");
  }
  ~TestDB() {
    if (db_) (void)db_->Close();
  }
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  // Whether the database opened (the constructor has reported why not).
  bool ok() const { return db_ != nullptr; }

  // The write handle.
  db::DB& db() { return *db_; }
  const std::string& path() const { return path_; }

  // Runs a statement on the write handle and fails the test when it fails.
  template <class... T>
  void Exec(std::string_view sql, const T&... args) {
    auto r = db_->Exec(Bg(), sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // The single integer a query yields (e.g. a COUNT), or -1 on failure.
  template <class... T>
  int64_t Int(std::string_view sql, const T&... args) {
    int64_t n = -1;
    auto st = db_->QueryRow(Bg(), sql, args...).Scan(n);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().text());
    return n;
  }

  // The single text a query yields, or "<error>" on failure.
  template <class... T>
  std::string Text(std::string_view sql, const T&... args) {
    std::string s = "<error>";
    auto st = db_->QueryRow(Bg(), sql, args...).Scan(s);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().text());
    return s;
  }

  // An account row with the given id and email (kind imap, everything else
  // defaulted), for stores whose rows hang off an account.
  void AddAccount(std::string_view id, std::string_view email) {
    Exec("INSERT INTO accounts (id, kind, email) VALUES (?, 'imap', ?)", id, email);
  }

 private:
  internal::TempDir dir_;
  std::string path_;
  std::unique_ptr<db::DB> db_;
};

}  // namespace varlo::repo::testing
