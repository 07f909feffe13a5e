// varlo-seed end to end: the built tool fills a profile in a temporary
// folder, and what it reports must be what the services read back.

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/repo/drafts.h"
#include "internal/repo/outbox.h"
#include "internal/repo/settings.h"
#include "internal/sanitize/snippet.h"
#include "internal/service/compose/compose.h"
#include "internal/service/reading/search.h"
#include "internal/service/reading/sidebar.h"
#include "internal/service/reading/threads.h"

namespace varlo::seed {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The status stays -1 when the shell could not be started or did not exit normally, so no expected
// exit code matches it by accident. The output is standard output alone, which the tests parse as
// the JSON summary.
struct Ran {
  int status = -1;
  std::string out;
};

// Builds one shell command line, taking the tool from VARLO_SEED or else from the PATH. Each
// argument is wrapped in single quotes, so spaces and equals signs survive the shell, but an
// argument must not contain a single quote itself.
Ran RunSeed(const std::vector<std::string>& args) {
  const char* tool = getenv("VARLO_SEED");
  std::string cmd = tool ? tool : "varlo-seed";
  for (const auto& a : args) cmd += " '" + a + "'";
  // Diagnostics are dropped, so a failing run leaves only its status and whatever it printed to
  // standard output.
  cmd += " 2>/dev/null";
  Ran r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose returns a wait status, not an exit code. WEXITSTATUS has a meaning only after a normal
  // exit, so an end by signal is reported as -1.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Owns a fresh directory for one test or one suite and deletes it with everything inside when it
// goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/varlo-seed-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The fixed reference time keeps the planned dates equal between runs. The 300 messages, the
// theme, the agent access and the poll interval are each asserted by a test below, so a change
// here must be made there too.
const std::vector<std::string> kArgs = {"--messages",
                                        "300",
                                        "--seed",
                                        "7",
                                        "--now",
                                        "2026-06-01T12:00:00Z",
                                        "--theme",
                                        "dark",
                                        "--agent-access",
                                        "--setting",
                                        "poll_interval_seconds=600"};

// Puts the profile path in front, where the tool expects it. Both parameters are copies, so the
// shared kArgs stays as it is.
std::vector<std::string> With(std::string dir, std::vector<std::string> args) {
  args.insert(args.begin(), std::move(dir));
  return args;
}

// One seeded profile shared by the tests, and the services over it.
class SeededProfile : public ::testing::Test {
 protected:
  // The tool runs once for the whole suite, and the tests share its summary and two handles on the
  // same database. A test that wrote through the read-write handle would change what later tests
  // see.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    Ran r = RunSeed(With(dir_->path(), kArgs));
    ASSERT_EQ(r.status, 0) << r.out;
    summary_ = new json(json::parse(r.out));
    std::string db_path = dir_->path() + "/varlo.db";
    auto rw = db::Open(base::Context::Background(), db_path, sanitize::Snippet);
    ASSERT_TRUE(rw) << rw.error().text();
    auto ro = db::OpenReadOnly(db_path);
    ASSERT_TRUE(ro) << ro.error().text();
    // Ownership passes to the raw static pointers here; TearDownTestSuite deletes them.
    rw_ = rw->release();
    ro_ = ro->release();
  }
  // Both handles are closed before the directory that holds the database file is removed. Deleting
  // a pointer that setup never filled is harmless.
  static void TearDownTestSuite() {
    delete rw_;
    delete ro_;
    delete summary_;
    delete dir_;
  }

  const json& summary() { return *summary_; }
  service::Mailbox mailbox() {
    return service::Mailbox(*ro_, {}, [](int) {});
  }
  service::Threads threads() { return service::Threads(*rw_, *ro_, {}, nullptr, {}); }

  static TempDir* dir_;
  static json* summary_;
  static db::DB* rw_;
  static db::DB* ro_;
};

TempDir* SeededProfile::dir_ = nullptr;
json* SeededProfile::summary_ = nullptr;
db::DB* SeededProfile::rw_ = nullptr;
db::DB* SeededProfile::ro_ = nullptr;

// Accounts are compared by position, so the sidebar must follow the order of the summary. Each
// folder shown is looked up by id in the summary to check that it was not reported as hidden.
TEST_F(SeededProfile, EveryKindOfAccountInOrderWithVisibleFoldersOnly) {
  auto sidebar = mailbox().Sidebar();
  ASSERT_TRUE(sidebar) << sidebar.error().text();
  std::vector<std::string> kinds;
  for (size_t i = 0; i < sidebar->Accounts.size(); ++i) {
    const auto& entry = sidebar->Accounts[i];
    EXPECT_EQ(entry.Account.ID, summary()["accounts"][i]["id"]);
    kinds.push_back(entry.Account.Kind + "/" + entry.Account.Transport);
    for (const auto& f : entry.Folders) {
      for (const auto& want : summary()["folders"]) {
        if (want["id"] == f.ID) {
          EXPECT_FALSE(want["hidden"].get<bool>()) << f.Name;
        }
      }
      EXPECT_NE(f.Name, "Snoozed");
    }
  }
  // Comparing whole vectors checks the number of accounts and their order along with the kinds.
  // Gmail appears twice because it is seeded once for each transport.
  EXPECT_EQ(kinds, (std::vector<std::string>{"imap/imap", "gmail/imap", "gmail/api", "outlook/api",
                                             "fastmail/api"}));
  EXPECT_EQ(summary()["counts"]["messages"], 300);
}

// Every folder, hidden ones too: the counts the sidebar reads, the rows the
// list pages through and what the tool reports agree.
TEST_F(SeededProfile, FolderCountsMatchTheListsAndTheSummary) {
  auto svc = threads();
  int64_t inbox_unread = 0;
  std::set<std::string> seen_roles;
  for (const auto& account : summary()["accounts"]) {
    auto folders = mailbox().Folders(account["id"].get<std::string>());
    ASSERT_TRUE(folders);
    for (const auto& f : *folders) {
      SCOPED_TRACE(account["email"].get<std::string>() + " " + f.Name);
      // Stays null when the summary has no folder with this id, which turns a folder the store
      // knows but the tool never reported into a failure.
      json want;
      for (const auto& w : summary()["folders"]) {
        if (w["id"] == f.ID) want = w;
      }
      ASSERT_FALSE(want.is_null());
      EXPECT_EQ(f.TotalCount, want["messages"].get<int64_t>());
      EXPECT_EQ(f.ThreadCount, want["threads"].get<int64_t>());
      EXPECT_EQ(f.UnreadCount, want["unread_threads"].get<int64_t>());
      // The limit is far above the 300 seeded messages, so one page holds every thread and its
      // size can be compared with the count.
      auto all = svc.List({.FolderID = f.ID, .Limit = 10'000});
      ASSERT_TRUE(all);
      EXPECT_EQ(static_cast<int64_t>(all->size()), f.ThreadCount);
      // Outside Sent and Drafts every unread message of a listed thread is
      // in the folder itself.
      if (f.Role != "sent" && f.Role != "drafts") {
        auto unread = svc.List({.FolderID = f.ID, .UnreadOnly = true, .Limit = 10'000});
        ASSERT_TRUE(unread);
        EXPECT_EQ(static_cast<int64_t>(unread->size()), f.UnreadCount);
      }
      // Summed over all accounts, then compared with both the sidebar's combined figure and the
      // length of the combined unread list.
      if (f.Role == "inbox") inbox_unread += f.UnreadCount;
      if (f.ThreadCount > 0) seen_roles.insert(f.Role);
    }
  }
  // A role is inserted only if one of its folders holds a thread, so equality proves that each of
  // these seven has mail and that no other role does.
  EXPECT_EQ(seen_roles, (std::set<std::string>{"inbox", "sent", "drafts", "archive", "trash",
                                               "spam", "custom"}));
  auto sidebar = mailbox().Sidebar();
  ASSERT_TRUE(sidebar);
  EXPECT_EQ(sidebar->AllInboxesUnread, inbox_unread);
  EXPECT_GT(inbox_unread, 0);
  auto unread = svc.List({.AllInboxes = true, .UnreadOnly = true, .Limit = 10'000});
  ASSERT_TRUE(unread);
  EXPECT_EQ(static_cast<int64_t>(unread->size()), inbox_unread);
}

// The expected number is the tool's own tally of threads with a message outside Trash and Spam.
// The count query and the page query must both reach it, and it must not be zero, or the probe
// would prove nothing.
TEST_F(SeededProfile, SearchFindsEachKindByItsOwnWord) {
  service::Search search(*ro_, {}, nullptr);
  for (const auto& probe : summary()["search"]) {
    std::string query = probe["query"];
    int64_t want = probe["threads"];
    SCOPED_TRACE(query);
    EXPECT_GT(want, 0);
    auto count = search.LocalCount({.Query = query});
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, want);
    auto page = search.Local({.Query = query, .Limit = 10'000});
    ASSERT_TRUE(page);
    EXPECT_EQ(static_cast<int64_t>(page->size()), want);
  }
}

// The bodies went through the display pipeline, the invitation became a
// meeting request and the attached files are in the local cache.
TEST_F(SeededProfile, ThreadsCarryCleanBodiesInvitationsAndCachedFiles) {
  service::Search search(*ro_, {}, nullptr);
  auto svc = threads();
  // Opens the first thread whose subject matches. The lambda returns a value, so it has to use
  // EXPECT_, because the ASSERT_ macros return void.
  auto open = [&](std::string query) {
    auto page = search.Local({.Query = query, .Field = "subject", .Limit = 1});
    EXPECT_TRUE(page && !page->empty()) << query;
    auto detail = svc.Get(page->front().ID);
    EXPECT_TRUE(detail) << query;
    return *detail;
  };
  for (const auto& m : open("canary").Messages) {
    EXPECT_FALSE(m.Body.HTML.empty());
    std::string html = m.Body.HTML;
    // Lower-casing lets one pattern match every spelling of a tag or attribute. The cast matters
    // because tolower is undefined for negative char values.
    for (char& c : html) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Serialised attributes are always quoted, so these forms can only be
    // live markup, never text that mentions it.
    for (std::string bad :
         {"<script", "onerror=\"", "onload=\"", "onclick=\"", "onmouseover=\"", "=\"javascript:"}) {
      EXPECT_EQ(html.find(bad), std::string::npos) << bad;
    }
  }
  auto invitation = open("invitation");
  ASSERT_FALSE(invitation.Messages.empty());
  EXPECT_TRUE(invitation.Messages.front().MeetingRequest.has_value());

  auto photos = open("photos from");
  const auto& first = photos.Messages.front();
  int inline_images = 0;
  for (const auto& a : first.Attachments) {
    // Adds one for each attachment with a content id and zero for an ordinary file, so the total
    // of 2 below counts only the inline pictures.
    inline_images += !a.ContentID.empty();
    struct stat st {};
    ASSERT_EQ(stat(a.LocalPath.c_str(), &st), 0) << a.Filename;
    // The mask removes the file type bits. What remains must be read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 0);
  }
  EXPECT_EQ(inline_images, 2);
  EXPECT_NE(first.Body.HTML.find("cid:"), std::string::npos);
}

TEST_F(SeededProfile, SnoozesDraftsOutboxAndSettings) {
  auto snoozed = threads().ListSnoozed();
  ASSERT_TRUE(snoozed);
  EXPECT_EQ(static_cast<int64_t>(snoozed->size()), summary()["counts"]["snoozed_threads"]);
  EXPECT_GE(snoozed->size(), 5u);

  auto sends = repo::Outbox(*ro_).ListByKind(base::Context::Background(), "send");
  ASSERT_TRUE(sends);
  int failed = 0;
  // An attempt count above zero is what marks a send as failed. With 300 messages the seeder
  // enqueues one send for each of its four table rows, two with past attempts and two without, so
  // 2 of 4 rows count here.
  for (const auto& row : *sends) {
    if (row.Attempts > 0) {
      ++failed;
      EXPECT_FALSE(row.LastError.empty());
    }
  }
  EXPECT_EQ(failed, summary()["counts"]["outbox_failed"]);
  EXPECT_EQ(static_cast<int64_t>(sends->size()),
            summary()["counts"]["outbox_failed"].get<int64_t>() +
                summary()["counts"]["outbox_queued"].get<int64_t>());

  repo::Settings settings(*ro_);
  auto ctx = base::Context::Background();
  // The fallback is an empty string, so a setting that was never stored fails the comparison.
  EXPECT_EQ(*settings.Get(ctx, "theme", ""), "dark");
  EXPECT_EQ(*settings.Get(ctx, "agent_access_enabled", ""), "true");
  EXPECT_EQ(*settings.Get(ctx, "poll_interval_seconds", ""), "600");
}

// Signatures are plain text: the compose service escapes them into a new
// draft, so stored markup would show up as raw tags in the composer. Seeded
// drafts carry the signature paragraph as the compose service writes it,
// which is what the composer looks for when a draft changes account.
TEST_F(SeededProfile, SignaturesArePlainTextAndSitInTheirDrafts) {
  auto ctx = base::Context::Background();
  repo::Settings settings(*ro_);
  repo::Drafts drafts(*ro_);
  int with_signature = 0;
  for (const auto& account : summary()["accounts"]) {
    std::string id = account["id"];
    auto signature = settings.Get(ctx, repo::SignatureKey(id), "");
    ASSERT_TRUE(signature);
    // An account without a signature is skipped; the final check makes sure that at least one
    // account was really examined.
    if (signature->empty()) continue;
    ++with_signature;
    EXPECT_EQ(signature->find_first_of("<>&"), std::string::npos) << *signature;
    auto list = drafts.ListByAccount(ctx, id);
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->empty());
    for (const auto& d : *list) {
      // The expected paragraph is built with the same compose function the seeder uses, so the two
      // cannot drift apart in how they escape or break lines.
      EXPECT_NE(d.HTML.find("<p>" + service::signatureHtml(*signature) + "</p>"), std::string::npos)
          << d.HTML;
    }
  }
  EXPECT_GE(with_signature, 1);
}

// Removes what may differ between two equal runs: paths, timings and the random local ids.
// Provider ids, names and counts stay and are compared.
json WithoutRunFields(json j) {
  j.erase("data_dir");
  j.erase("database");
  j.erase("seconds");
  j.erase("store_seconds");
  j.erase("store_cpu_seconds");
  for (auto& a : j["accounts"]) a.erase("id");
  for (auto& f : j["folders"]) {
    f.erase("id");
    f.erase("account_id");
  }
  return j;
}

// The second run names a database file instead of a folder, so both forms of the path are covered
// while the mail is compared.
TEST(Seed, TheSameSeedGivesTheSameMailAndAFullProfileIsRefused) {
  TempDir a, b;
  Ran first = RunSeed(With(a.path(), kArgs));
  Ran second = RunSeed(With(b.path() + "/profile.db", kArgs));
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(WithoutRunFields(json::parse(first.out)), WithoutRunFields(json::parse(second.out)));

  // Reads the stored threads back instead of relying on the summary. A multiset ignores list order
  // but still counts duplicates, so two threads with the same date, subject and people are not
  // merged into one.
  auto subjects = [](const std::string& db_path) {
    auto ro = db::OpenReadOnly(db_path);
    EXPECT_TRUE(ro);
    service::Threads t(**ro, **ro, {}, nullptr, {});
    auto rows = t.List({.AllInboxes = true, .Limit = 10'000});
    EXPECT_TRUE(rows);
    std::multiset<std::string> out;
    for (const auto& r : *rows)
      out.insert(r.LastMessageAt + " " + r.Subject + " " + r.Participants);
    return out;
  };
  EXPECT_EQ(subjects(a.path() + "/varlo.db"), subjects(b.path() + "/profile.db"));

  // The first profile already has accounts, which Seed refuses with ErrNotEmpty. The exit code 1
  // tells this apart from the 2 of a bad command line.
  Ran again = RunSeed(With(a.path(), kArgs));
  EXPECT_EQ(again.status, 1);
}

TEST(Seed, BadCommandLinesExitTwo) {
  // The loop variable is a copy, so the directory can be inserted in front. After that args[0] is
  // the directory and args[1] the argument under test, which the failure messages print.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--messages", "-3"},
                                             {"--messages", "99999999"},
                                             {"--theme", "Dark"},
                                             {"--now", "yesterday"},
                                             {"--agent-access=admin"},
                                             {"--setting", "=x"},
                                             {"--bogus"}}) {
    TempDir dir;
    args.insert(args.begin(), dir.path());
    EXPECT_EQ(RunSeed(args).status, 2) << args[1];
    // A rejected command line must be noticed before the database is created.
    EXPECT_FALSE(fs::exists(dir.path() + "/varlo.db")) << args[1];
  }
}

}  // namespace
}  // namespace varlo::seed
