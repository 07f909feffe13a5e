/*
 * Tests account removal at two levels. Most cases run the service in this process against a fake
 * runner and keychain, then check the recorded phase, the log lines and what is left of the
 * account. The crash test instead starts this same binary again as a child, which kills itself at
 * a chosen commit or right after the keychain deletion; a second child then resumes the job.
 * Parent and child share the database file, the data directory and the real keychain, so the
 * parent can check the result through its own handles.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/db/db.h"
#include "internal/idgen/idgen.h"
#include "internal/logging/logging.h"
#include "internal/repo/testdb.h"
#include "internal/secret/keychain.h"
#include "internal/service/accounts/accounts.h"
#include "internal/service/accounts/accounts_testutil.h"

// POSIX leaves this declaration to the program. RunChild copies the list so that the child keeps
// the parent's environment.
extern char** environ;

namespace varlo::service {
namespace {

namespace fs = std::filesystem;
using testing::AccountsFixture;
using LogCapture = testing::LogLines;

void Touch(const fs::path& file) {
  // An ofstream does not create missing directories, so the parents have to exist first.
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "bytes";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  // A file that cannot be opened reads as an empty string, so a log that the removal has deleted
  // simply contains no marker.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The rows, files and secret of account `id` (and of a neighbour "a_keep"
// that must survive): a folder, two drafts' attachment folders, received
// attachments, per-account settings and the keychain item.
void Seed(db::Querier& q, secret::Store& secrets, const fs::path& dir, const std::string& id) {
  auto bg = base::Context::Background();
  // The neighbour gets the same kinds of rows under its own ids, so a delete that forgets to
  // filter by account shows up in ExpectRemoved.
  for (const std::string& a : {id, std::string("a_keep")}) {
    // ASSERT macros return from the enclosing function, which therefore has to be void. A failure
    // here ends Seed but not the test that called it.
    ASSERT_TRUE(q.Exec(bg,
                       "INSERT INTO accounts (id, kind, email, keychain_ref, status) "
                       "VALUES (?, 'imap', ?, ?, 'ok')",
                       a, a + "@example.com", a));
    ASSERT_TRUE(q.Exec(bg,
                       "INSERT INTO folders (id, account_id, provider_id, name, role) "
                       "VALUES (?, ?, 'INBOX', 'Inbox', 'inbox')",
                       "f_" + a, a));
    ASSERT_TRUE(
        q.Exec(bg, "INSERT INTO settings (key, value) VALUES (?, '<p>sig</p>')", "signature:" + a));
    Touch(dir / "attachments" / a / "m_1" / "file.pdf");
  }
  // On disk a draft folder carries only the draft id; the owner row is what ties it to the
  // account. The removal must therefore read these rows before it erases them.
  for (const std::string& d : {"d_1" + id, "d_2" + id}) {
    ASSERT_TRUE(q.Exec(
        bg, "INSERT INTO draft_attachment_owners (draft_id, account_id) VALUES (?, ?)", d, id));
    Touch(dir / "draft_attachments" / d / "photo.jpg");
  }
  // This folder has no owner row. It must survive, which rules out clearing the whole draft area.
  Touch(dir / "draft_attachments" / "d_keep" / "photo.jpg");
  // The neighbour gets no keychain item, so a caller that uses the real keychain has a single item
  // to clean up.
  ASSERT_TRUE(secrets.Set(id, R"({"imap_password":"p","smtp_password":"p"})"));
}

// Checks that nothing of `id` is left and the neighbour is whole.
void ExpectRemoved(db::Querier& q, secret::Store& secrets, const fs::path& dir,
                   const std::string& id, const std::string& trial) {
  auto bg = base::Context::Background();
  auto count = [&](std::string_view sql, const std::string& arg) {
    // Starting at -1 keeps a failed query from passing as the expected count of 0.
    int64_t n = -1;
    EXPECT_TRUE(q.QueryRow(bg, sql, arg).Scan(n)) << sql;
    return n;
  };
  for (const std::string& a : {id, std::string("a_keep")}) {
    int64_t want = a == id ? 0 : 1;
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id = ?", a), want) << trial << " " << a;
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE account_id = ?", a), want) << trial;
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'signature:' || ?", a), want)
        << trial;
    EXPECT_EQ(fs::exists(dir / "attachments" / a), a != id) << trial << " " << a;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_attachment_owners WHERE account_id = ?", id), 0)
      << trial;
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_removal_jobs WHERE account_id <> ?", ""), 0)
      << trial;
  EXPECT_FALSE(fs::exists(dir / "draft_attachments" / ("d_1" + id))) << trial;
  EXPECT_FALSE(fs::exists(dir / "draft_attachments" / ("d_2" + id))) << trial;
  EXPECT_TRUE(fs::exists(dir / "draft_attachments" / "d_keep")) << trial;
  // The error has to be ErrNotFound: a keychain that merely failed to answer would not prove that
  // the item is gone.
  auto secret = secrets.Get(id);
  ASSERT_FALSE(secret) << trial;
  EXPECT_TRUE(base::Is(secret.error(), secret::ErrNotFound)) << trial;
}

// Builds the service as the program does, on its own database handle.
std::unique_ptr<Accounts> ProgramAccounts(db::DB& db, secret::Store& secrets, AccountRunner& runner,
                                          const fs::path& dir, bool resume) {
  Accounts::Deps d;
  d.db = &db;
  d.secrets = &secrets;
  d.runner = &runner;
  // This must be the same log file that the child attached with logging::Setup, because the
  // clean-up works on the attached log.
  d.storage = NewAccountRemovalStorage(dir.string(), (dir / "varlo.log").string());
  // NewAccounts carries unfinished jobs on before it returns, while the bare constructor leaves
  // them alone.
  if (resume) return NewAccounts(std::move(d));
  return std::make_unique<Accounts>(std::move(d));
}

// The child process of the crash test (a re-run of this binary): removes the
// account and is killed right after its N-th commit or after the keychain
// deletion, or resumes every job as the program's start does.
TEST(RemovalCrashChild, Run) {
  // RunChild sets this variable together with the mode and the account id. In an ordinary run of
  // the whole test binary it is absent and the test skips itself.
  const char* dir_env = std::getenv("VARLO_REMOVAL_CHILD_DIR");
  if (dir_env == nullptr) GTEST_SKIP() << "runs only as the crash test's child process";
  fs::path dir(dir_env);
  std::string mode = std::getenv("VARLO_REMOVAL_CHILD_MODE");
  std::string id = std::getenv("VARLO_REMOVAL_CHILD_ACCOUNT");
  ASSERT_TRUE(logging::Setup((dir / "varlo.log").string()));
  auto db = db::Open(base::Context::Background(), (dir / "varlo.db").string(),
                     repo::testing::StandInSnippet);
  ASSERT_TRUE(db) << db.error().text();
  secret::Keychain real;
  // Forwards to the real keychain. With killAfterDelete set, the process dies when the item is
  // already gone but the job is not yet marked complete, so the resumed run has to cope with an
  // item that no longer exists.
  struct KillingStore : secret::Store {
    secret::Store* real;
    bool killAfterDelete = false;
    base::Status Set(const std::string& k, const std::string& v) override {
      return real->Set(k, v);
    }
    base::Result<std::string> Get(const std::string& k) override { return real->Get(k); }
    base::Status Delete(const std::string& k) override {
      auto st = real->Delete(k);
      // SIGKILL cannot be caught, so no destructor, rollback or buffer flush runs, just as in a
      // real crash.
      if (killAfterDelete) ::kill(::getpid(), SIGKILL);
      return st;
    }
  } secrets;
  secrets.real = &real;
  testing::FakeRunner runner;
  if (mode == "resume") {
    // All the work happens while the service is being built, so the returned object is dropped at
    // once.
    ProgramAccounts(**db, secrets, runner, dir, true);
    ::_exit(0);
  }
  // The parent searches the log for this word afterwards, to prove that lines written before the
  // removal were cleared.
  logging::Print("marker: written before the removal");
  if (mode == "delete") {
    secrets.killAfterDelete = true;
  } else {
    int stop_at = std::stoi(mode);
    // The counter is shared, so copies of the callback would still count together.
    auto commits = std::make_shared<int>(0);
    (*db)->OnCommit([commits, stop_at] {
      // With stop_at 3 the first two commits pass and the third kills the process. If the removal
      // makes fewer commits than stop_at, the child runs to its end and exits with 0, which tells
      // the parent that it has gone past the last commit.
      if (++*commits == stop_at) ::kill(::getpid(), SIGKILL);
    });
  }
  auto accounts = ProgramAccounts(**db, secrets, runner, dir, false);
  auto st = accounts->Remove(id);
  ::_exit(st ? 0 : 1);
}

// Runs this binary's child test in `dir`; true when the child was killed.
bool RunChild(const fs::path& dir, const std::string& mode, const std::string& id) {
  // Everything the child needs is built before the fork. In a process that may have several
  // threads, only async-signal-safe calls are allowed between fork and exec, which excludes
  // allocating strings there.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("VARLO_REMOVAL_CHILD_DIR=" + dir.string());
  env.push_back("VARLO_REMOVAL_CHILD_MODE=" + mode);
  env.push_back("VARLO_REMOVAL_CHILD_ACCOUNT=" + id);
  std::vector<char*> envp;
  // The pointers are taken once env has its final size, since a growing vector may move its
  // strings.
  for (auto& e : env) envp.push_back(e.data());
  // execve finds the end of the list by this null pointer.
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RemovalCrashChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::string out = (dir / ("child-" + mode + ".out")).string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only death by SIGKILL counts as the planned crash. The other accepted outcome is exit status
  // 0; a failed Remove (1) or a failed exec (127) fails the test and prints the child's output.
  bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << mode << ": " << ReadFile(out);
  return killed;
}

// Crashes the removal after the keychain deletion and then after commit 1, 2, 3 and so on, each
// time with a fresh database and account. A killed run is followed by a resuming one, and either
// way nothing of the account may be left.
TEST(AccountRemovalTest, ACrashAtAnyPointIsFinishedAtTheNextStart) {
  secret::Keychain keychain;
  int kills = 0;
  std::vector<std::string> modes = {"delete"};
  // 20 is only an upper bound; the loop normally ends at the break below.
  for (int n = 1; n <= 20; ++n) modes.push_back(std::to_string(n));
  for (const std::string& mode : modes) {
    repo::testing::TestDB t;
    fs::path dir = fs::path(t.path()).parent_path();
    // The trials share one real keychain, so each needs an id of its own.
    std::string id = idgen::New(idgen::kAccount);
    Seed(t.db(), keychain, dir, id);
    // Stands for a rotated log, which has to be deleted along with the current one.
    Touch(dir / "varlo.log.1");
    // Moves the seeded rows from the write-ahead log into the database file and empties that log
    // before the child opens the database.
    t.Exec("PRAGMA wal_checkpoint(TRUNCATE)");

    bool killed = RunChild(dir, mode, id);
    if (killed) {
      ++kills;
      RunChild(dir, "resume", id);
    }
    ExpectRemoved(t.db(), keychain, dir, id, "stop " + mode);
    EXPECT_EQ(ReadFile(dir / "varlo.log").find("marker"), std::string::npos) << mode;
    EXPECT_FALSE(fs::exists(dir / "varlo.log.1")) << mode;
    (void)keychain.Delete(id);
    // With seven commits in a removal, runs 1 to 7 are killed and run 8 completes, so larger
    // numbers would add nothing. The "delete" trial is exempt because it comes first and must not
    // end the loop.
    if (!killed && mode != "delete") break;  // past the removal's last commit
  }
  // Start, the draft manifest, three checkpoints, the erasure, completion,
  // and the keychain deletion.
  EXPECT_GE(kills, 8);
}

// BeginRemoval only records the job; Remove then carries out that same job and deletes its record
// at the end.
TEST(AccountRemovalTest, BeginThenRemove) {
  AccountsFixture f;
  f.AddAccount("a_1", "gmail", "me@gmail.com", "refresh");
  f.t.Exec("INSERT INTO draft_attachment_owners (draft_id, account_id) VALUES ('d_9', 'a_1')");
  LogCapture log;
  ASSERT_TRUE(f.a->BeginRemoval("a_1", true));
  // A second begin succeeds without adding a job, and its false does not withdraw the revocation
  // asked for before: the status below still says true.
  ASSERT_TRUE(f.a->BeginRemoval("a_1", false));
  std::string lines = log.Take();
  EXPECT_EQ(f.a->RemovalStatus("a_1").value(),
            (AccountRemovalStatus{"a_1", "stop_account", "", 0, true}));
  EXPECT_NE(lines.find("Account removal intent completed: phase=stop_account"), std::string::npos);
  EXPECT_EQ(f.a->RemovalStatuses().value().size(), 1u);
  // Recorded, not yet run.
  EXPECT_TRUE(f.runner.stopped.empty());
  EXPECT_EQ(f.Count("accounts"), 1);

  ASSERT_TRUE(f.a->Remove("a_1"));
  EXPECT_EQ(f.runner.stopped, std::vector<std::string>{"a_1"});
  EXPECT_EQ(f.logClears, 1);
  EXPECT_EQ(f.Count("accounts"), 0);
  EXPECT_FALSE(f.keychain.Has("a_1"));
  auto gone = f.a->RemovalStatus("a_1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), db::ErrNoRows));
  EXPECT_TRUE(f.a->RemovalStatuses().value().empty());
  EXPECT_FALSE(f.a->BeginRemoval("a_1", false));  // neither account nor job
}

// Work of the account that will not end holds removal back only for the
// runner's few seconds: the stop phase fails and is recorded, the account
// and what it has queued stay, and a later Remove carries on.
TEST(AccountRemovalTest, AStopThatGivesUpFailsThePhaseAndALaterRemoveFinishes) {
  AccountsFixture f;
  f.AddAccount("a_1", "imap", "me@example.com", "x");
  // The test never resets this, yet the second Remove succeeds: the fake fails a single stop.
  f.runner.stopFailure = base::Error::New("account operations still running after 5s: count=1");
  auto first = f.a->Remove("a_1");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().text().find("at phase stop_account"), std::string::npos)
      << first.error().text();
  EXPECT_EQ(f.a->RemovalStatus("a_1").value(),
            (AccountRemovalStatus{"a_1", "stop_account", "class=error", 1, false}));
  EXPECT_EQ(f.Count("accounts"), 1);
  ASSERT_TRUE(f.a->Remove("a_1"));
  // Both attempts reached the runner, since a failed phase is run again and not skipped.
  EXPECT_EQ(f.runner.stopped, (std::vector<std::string>{"a_1", "a_1"}));
  EXPECT_EQ(f.Count("accounts"), 0);
}

// Holds the first removal inside its stop phase on another thread, and checks that a second Remove
// and a BeginRemoval are turned away meanwhile.
TEST(AccountRemovalTest, RemoveWithoutBeginAndWhileAnotherRuns) {
  AccountsFixture f;
  f.AddAccount("a_1", "imap", "me@example.com", "x");
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false, release = false;
  f.runner.onStop = [&] {
    std::unique_lock lock(mu);
    stopping = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the main thread see `stopping` and later set
    // `release`.
    cv.wait(lock, [&] { return release; });
  };
  base::Status first;
  std::thread t([&] { first = f.a->Remove("a_1"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stopping; }));
  }
  // Remove has recorded the job by itself, although BeginRemoval was never called.
  EXPECT_EQ(f.a->RemovalStatus("a_1").value(),
            (AccountRemovalStatus{"a_1", "stop_account", "", 0, false}));
  // This must return at once. If it waited for the first removal the test would hang, because
  // `release` is set only further down.
  auto second = f.a->Remove("a_1");
  auto begin = f.a->BeginRemoval("a_1", true);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), errAccountRemovalInProgress));
  EXPECT_TRUE(base::Is(begin.error(), errAccountRemovalInProgress));
  // The other thread writes `first`, so it is read only after the join.
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(f.Count("accounts"), 0);
}

// A draft id becomes a folder name, so one that is not a single plain path element, such as
// "../a_other", could lead outside the draft area. The phase must fail before it deletes anything,
// and the later phases must not run.
TEST(AccountRemovalTest, ABadDraftIdStopsTheFilesystemPhase) {
  for (std::string bad : {"", ".", "..", "../a_other", "x/y"}) {
    AccountsFixture f;
    f.AddAccount("a_1", "imap", "me@example.com", "x");
    f.t.Exec("INSERT INTO draft_attachment_owners (draft_id, account_id) VALUES (?, 'a_1')", bad);
    LogCapture log;
    auto st = f.a->Remove("a_1");
    std::string lines = log.Take();
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(),
              "Account removal phase filesystem at phase filesystem: resolve "
              "Account files " +
                  bad + ": invalid storage identifier");
    // The stop phase had succeeded, so the checkpoint stands at filesystem, and a later Remove
    // would start there.
    EXPECT_EQ(f.a->RemovalStatus("a_1").value(),
              (AccountRemovalStatus{"a_1", "filesystem", "class=filesystem", 1, false}));
    EXPECT_NE(lines.find("Account filesystem cleanup stopped: stage=draft_directories "
                         "outcome=failed draft_directories_removed=0 draft_directories_total=1 "
                         "attachment_directories_removed=0 class=filesystem"),
              std::string::npos)
        << lines;
    EXPECT_EQ(f.Count("accounts"), 1);
    EXPECT_TRUE(f.keychain.Has("a_1"));
  }
  EXPECT_EQ(accountOwnedDirectory("/data", "attachments", "a_1").value(), "/data/attachments/a_1");
  auto noDir = removeAccountFilesystem(base::Context::Background(), "", "a_1", {});
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().text(), "remove Account files : data directory is unavailable");
  EXPECT_EQ(logging::classifyError(noDir.error()), "class=filesystem");
}

// Builds by hand the job a crash in the middle of the filesystem phase would leave, then lets
// NewAccounts finish it.
TEST(AccountRemovalTest, PartlyRemovedDraftFoldersAreFinishedAtStart) {
  repo::testing::TestDB t;
  fs::path dir = fs::path(t.path()).parent_path();
  testing::FakeRunner runner;
  testing::RecordingKeychain keychain;
  keychain.Put("a_1", "x");
  t.Exec(
      "INSERT INTO accounts (id, kind, email, keychain_ref) VALUES ('a_1', 'imap', 'me@x.com', "
      "'a_1')");
  for (std::string d : {"d_1", "d_2", "d_3"}) {
    t.Exec("INSERT INTO draft_attachment_owners (draft_id, account_id) VALUES (?, 'a_1')", d);
  }
  // Only d_3 still has a folder. Missing folders count as removed, so the log below reports 3.
  Touch(dir / "draft_attachments" / "d_3" / "f");
  Touch(dir / "attachments" / "a_1" / "f");
  repo::AccountRemovals removals(t.db());
  ASSERT_TRUE(removals.Start(repo::testing::Bg(), "a_1", false, "2026-12-16T10:00:00Z"));
  // The ids are copied into the job while the owner rows still exist.
  ASSERT_TRUE(removals.CaptureDraftIDs(repo::testing::Bg(), "a_1"));
  ASSERT_TRUE(removals.Advance(repo::testing::Bg(), "a_1", "filesystem", "2026-12-16T10:00:01Z"));

  Accounts::Deps d;
  d.db = &t.db();
  d.secrets = &keychain;
  d.runner = &runner;
  d.storage.DataDirectory = dir.string();
  // Capturing starts before the service is built because the resumption runs inside NewAccounts.
  LogCapture log;
  auto a = NewAccounts(std::move(d));
  std::string lines = log.Take();
  EXPECT_NE(lines.find("Account removal resuming: phase=filesystem retry=0"), std::string::npos);
  EXPECT_NE(lines.find("Account filesystem cleanup completed: draft_directories_removed=3 "
                       "attachment_directories_removed=1"),
            std::string::npos)
      << lines;
  EXPECT_TRUE(runner.stopped.empty());  // that phase was done before the crash
  EXPECT_FALSE(fs::exists(dir / "draft_attachments" / "d_3"));
  EXPECT_FALSE(fs::exists(dir / "attachments" / "a_1"));
  EXPECT_EQ(t.Int("SELECT COUNT(*) FROM account_removal_jobs"), 0);
  EXPECT_FALSE(keychain.Has("a_1"));
}

// Makes the very last step fail, then checks that the next Remove repeats the credential phase
// alone.
TEST(AccountRemovalTest, FailuresAreRecordedAndOnlyTheFailedPhaseRepeats) {
  AccountsFixture f;
  f.AddAccount("a_1", "imap", "me@example.com", "x");
  // The trigger aborts the deletion of the job row, which comes after the keychain item has been
  // deleted.
  f.t.Exec(
      "CREATE TRIGGER keep_job BEFORE DELETE ON account_removal_jobs BEGIN "
      "SELECT RAISE(ABORT, 'job row locked'); END");
  auto st = f.a->Remove("a_1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "complete Account removal at phase credential: job row locked");
  EXPECT_EQ(f.a->RemovalStatus("a_1").value(),
            (AccountRemovalStatus{"a_1", "credential", "class=error", 1, false}));
  EXPECT_FALSE(f.keychain.Has("a_1"));

  f.t.Exec("DROP TRIGGER keep_job");
  // Emptied so that the check below shows whether the second Remove stopped the account again.
  f.runner.stopped.clear();
  LogCapture log;
  ASSERT_TRUE(f.a->Remove("a_1"));
  std::string lines = log.Take();
  EXPECT_EQ(lines.find("phase started: phase=stop_account"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("phase started: phase=database"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Account removal phase started: phase=credential"), std::string::npos);
  EXPECT_TRUE(f.runner.stopped.empty());
  // The count covers both calls: the logs were cleared in the first and not again.
  EXPECT_EQ(f.logClears, 1);
  EXPECT_EQ(f.Count("account_removal_jobs"), 0);

  // Log clean-up that fails fails the filesystem phase.
  f.AddAccount("a_2", "imap", "two@example.com", "x");
  f.a->removeAccountLogs = []() -> base::Result<int> {
    return base::Error::New("persistent log path does not match active logger");
  };
  LogCapture log2;
  EXPECT_FALSE(f.a->Remove("a_2"));
  std::string lines2 = log2.Take();
  EXPECT_NE(lines2.find("Account log cleanup stopped: outcome=failed class=error"),
            std::string::npos);
  EXPECT_EQ(f.a->RemovalStatus("a_2")->Phase, "filesystem");
}

// An open read snapshot gets in the way of the database maintenance, yet the removal itself must
// still succeed.
TEST(AccountRemovalTest, FailedMaintenanceIsOnlyLogged) {
  AccountsFixture f;
  f.AddAccount("a_1", "imap", "me@example.com", "x");
  auto reader = db::OpenReadOnly(f.t.path());
  ASSERT_TRUE(reader) << reader.error().text();
  auto snapshot = (*reader)->Begin(repo::testing::Bg());
  ASSERT_TRUE(snapshot);
  int64_t n = 0;
  // SQLite takes the snapshot at the first read, not at BEGIN, so without this query the
  // transaction would block nothing.
  ASSERT_TRUE(snapshot->QueryRow(repo::testing::Bg(), "SELECT COUNT(*) FROM accounts").Scan(n));
  // A lock conflict now fails at once instead of waiting for a reader that stays open until the
  // end of the test.
  f.t.Exec("PRAGMA busy_timeout = 0");
  LogCapture log;
  auto st = f.a->Remove("a_1");
  std::string lines = log.Take();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_NE(lines.find("Account database maintenance failed: class=error"), std::string::npos)
      << lines;
  EXPECT_EQ(f.Count("accounts"), 0);
  ASSERT_TRUE(snapshot->Rollback());
}

}  // namespace
}  // namespace varlo::service
