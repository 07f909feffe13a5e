// The crash harness: a child process runs a small, deterministic scenario
// (a fill and delta passes against the fake provider, a refill after an
// expired token, an outbox with a send, a draft upload, a move and a read
// mark) and is killed right after its N-th commit, or right after its N-th
// provider call, for every N of the scenario. The parent then opens the same
// database, runs the scenario to its end and compares the outcome with an
// uninterrupted run: the stored mail, memberships, flags, threads and their
// counts, folders and their coverage, contacts, the outbox, and the server's
// side (every action carried out, nothing sent or uploaded twice).
//
// The server's side lives in the fake provider, so the child saves it to a
// file after every provider call that changes it and every change the
// scenario makes to it, together with how far the scenario got; a kill after
// a call comes after that save, as a real server keeps what it was told.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/provider/providertest/fake_provider.h"
#include "internal/repo/drafts.h"
#include "internal/repo/outbox.h"
#include "internal/repo/testdb.h"
#include "internal/repo/threads.h"
#include "internal/sync/engine.h"
#include "internal/sync/synctest.h"

namespace varlo::sync {
namespace {

namespace fs = std::filesystem;
using testing::Bg;
using testing::kAccount;
using testing::Minute;
using testing::Msg;

constexpr char kCrashNow[] = "2024-06-01T12:00:00Z";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, path);
}

// Where the scenario stops itself: right after the N-th commit or the N-th
// provider call (0: never). Counts both either way.
struct Stop {
  enum Kind { kNone, kCommit, kCall } kind = kNone;
  int at = 0;
  int commits = 0;
  int calls = 0;

  void Commit() {
    if (++commits == at && kind == kCommit) ::kill(::getpid(), SIGKILL);
  }
  void Call() {
    if (++calls == at && kind == kCall) ::kill(::getpid(), SIGKILL);
  }
};

// How far the scenario got, kept with the server's side in one file.
struct Progress {
  int step = 0;
  bool changed = false;  // the server changes of `step` were made
  std::string server;
};

class ScenarioRun;

// The provider the engine sees: the fake with every capability. A call that
// changes the server saves the scenario's file; every call is then counted.
class SavingProvider final : public provider::Provider,
                             public provider::StateFetcher,
                             public provider::ArchiveEnsurer,
                             public provider::ArrivalDater,
                             public provider::FolderDeltaCacheInvalidator {
 public:
  SavingProvider(providertest::FakeProvider& fake, std::function<void()> save,
                 std::function<void()> count)
      : f_(fake), save_(std::move(save)), count_(std::move(count)) {}

  template <class T>
  T Done(T result) {
    count_();
    return result;
  }
  template <class T>
  T Changed(T result) {
    save_();
    count_();
    return result;
  }

  std::string AccountEmail() override { return f_.AccountEmail(); }
  base::Status ApplyAction(const base::Context& ctx, const provider::Action& a) override {
    return Changed(f_.ApplyAction(ctx, a));
  }
  base::Result<provider::Changes> ChangedSince(const base::Context& ctx,
                                               std::string_view state) override {
    return Done(f_.ChangedSince(ctx, state));
  }
  base::Result<provider::Folder> CreateFolder(const base::Context& ctx,
                                              std::string_view name) override {
    return Changed(f_.CreateFolder(ctx, name));
  }
  base::Result<std::string> CurrentState(const base::Context& ctx) override {
    return Done(f_.CurrentState(ctx));
  }
  base::Status DeleteDraft(const base::Context& ctx, std::string_view id) override {
    return Changed(f_.DeleteDraft(ctx, id));
  }
  base::Result<provider::DownloadedAttachment> DownloadAttachment(const base::Context& ctx,
                                                                  std::string_view m,
                                                                  std::string_view part) override {
    return Done(f_.DownloadAttachment(ctx, m, part));
  }
  base::Result<std::string> DraftIDForMessage(const base::Context& ctx,
                                              std::string_view m) override {
    return Done(f_.DraftIDForMessage(ctx, m));
  }
  base::Result<std::vector<provider::Message>> FetchMessages(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    return Done(f_.FetchMessages(ctx, ids));
  }
  base::Result<std::vector<provider::Folder>> ListFolders(const base::Context& ctx) override {
    return Done(f_.ListFolders(ctx));
  }
  base::Result<std::vector<std::string>> ListThread(const base::Context& ctx,
                                                    std::string_view t) override {
    return Done(f_.ListThread(ctx, t));
  }
  base::Result<std::vector<std::string>> ListWindow(const base::Context& ctx,
                                                    const provider::Window& w) override {
    return Done(f_.ListWindow(ctx, w));
  }
  base::Result<provider::DraftResult> SaveDraft(const base::Context& ctx,
                                                const provider::OutgoingMessage& m) override {
    return Changed(f_.SaveDraft(ctx, m));
  }
  base::Result<provider::EnvelopeSearch> SearchEnvelopes(const base::Context& ctx,
                                                         const provider::EnvelopeQuery& q,
                                                         provider::EnvelopeCursor c) override {
    return Done(f_.SearchEnvelopes(ctx, q, std::move(c)));
  }
  base::Result<std::vector<std::string>> SearchServer(const base::Context& ctx, std::string_view q,
                                                      const model::SearchField& field,
                                                      std::string_view folder, int limit) override {
    return Done(f_.SearchServer(ctx, q, field, folder, limit));
  }
  base::Status SendMessage(const base::Context& ctx, const provider::OutgoingMessage& m) override {
    return Changed(f_.SendMessage(ctx, m));
  }
  base::Result<std::vector<std::string>> FindByMessageID(const base::Context& ctx,
                                                         std::string_view id,
                                                         std::string_view role) override {
    return Done(f_.FindByMessageID(ctx, id, role));
  }
  base::Result<std::vector<provider::MessageState>> FetchStates(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    return Done(f_.FetchStatesImpl(ctx, ids));
  }
  base::Result<bool> EnsureArchive(const base::Context& ctx) override {
    return Changed(f_.EnsureArchiveImpl(ctx));
  }
  base::Result<base::Time> ArrivalDate(const base::Context& ctx, std::string_view m) override {
    return Done(f_.ArrivalDateImpl(ctx, m));
  }
  void InvalidateFolderDeltaCache() override { f_.InvalidateFolderDeltaCacheImpl(); }

 private:
  providertest::FakeProvider& f_;
  std::function<void()> save_;
  std::function<void()> count_;
};

// One step: what the server does before it (may be nothing), then what the
// program does.
struct Step {
  std::function<void(providertest::FakeProvider&)> server;
  std::function<base::Status(ScenarioRun&)> program;
};

// One process's run of the scenario from wherever the files say it got to.
class ScenarioRun {
 public:
  ScenarioRun(std::string dir, Stop& stop) : dir_(std::move(dir)), stop_(stop) {}

  base::Status ToTheEnd(const std::vector<Step>& steps) {
    Load();
    auto opened = db::Open(Bg(), dir_ + "/varlo.db", repo::testing::StandInSnippet);
    if (!opened) return opened.error();
    db_ = std::move(*opened);
    db_->OnCommit([this] { stop_.Commit(); });
    engine_ = New(*db_, testing::FakeSanitize);
    engine_->SetClock(base::FixedClock(*base::ParseRFC3339(kCrashNow)));
    engine_->SetNewInbox([this](const std::string&, const std::vector<NewMessage>& fresh) {
      std::ofstream out(dir_ + "/announced", std::ios::app);
      for (const auto& m : fresh) out << m.Subject << "\n";
    });
    provider_ = std::make_unique<SavingProvider>(
        *fake_, [this] { Save(); }, [this] { stop_.Call(); });
    for (; progress_.step < static_cast<int>(steps.size()); ++progress_.step) {
      const Step& s = steps[progress_.step];
      if (s.server && !progress_.changed) {
        s.server(*fake_);
        progress_.changed = true;
        Save();
      }
      TRY(s.program(*this));
      progress_.changed = false;
      Save();
    }
    db_->OnCommit(nullptr);
    return base::Ok();
  }

  db::DB& db() { return *db_; }
  Engine& engine() { return *engine_; }
  provider::Provider& provider() { return *provider_; }
  providertest::FakeProvider& fake() { return *fake_; }

 private:
  void Load() {
    fake_ = providertest::NewFakeProvider("me@example.com", providertest::kAllCapabilities);
    fake_->SetClock(base::FixedClock(*base::ParseRFC3339(kCrashNow)));
    std::string saved = ReadFile(dir_ + "/progress");
    if (saved.empty()) return;
    auto j = nlohmann::json::parse(saved);
    progress_.step = j["step"].get<int>();
    progress_.changed = j["changed"].get<bool>();
    fake_->LoadState(j["server"].get<std::string>());
  }
  void Save() {
    nlohmann::json j = {
        {"step", progress_.step}, {"changed", progress_.changed}, {"server", fake_->SaveState()}};
    WriteFile(dir_ + "/progress", j.dump());
  }

  std::string dir_;
  Stop& stop_;
  Progress progress_;
  std::shared_ptr<providertest::FakeProvider> fake_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<SavingProvider> provider_;
};

base::Status Delta(ScenarioRun& r, bool refresh = false) {
  return r.engine().DeltaSyncWithFolderRefresh(Bg(), kAccount, r.provider(), refresh).second;
}

// What the user did before the outbox ran, in one transaction with a mark,
// so a restart neither repeats nor loses it.
base::Status QueueUserActions(ScenarioRun& r) {
  return db::WithTx(Bg(), r.db(), [&](db::Tx& tx) -> base::Status {
    int64_t done = 0;
    TRY(tx.QueryRow(Bg(), "SELECT COUNT(*) FROM settings WHERE key = 'crash_test_queued'")
            .Scan(done));
    if (done > 0) return base::Ok();
    repo::Drafts drafts(tx);
    repo::Outbox outbox(tx);
    for (const char* id : {"d_send", "d_upload"}) {
      model::Draft d;
      d.ID = id;
      d.AccountID = kAccount;
      d.To = {{"Bea", "bea@example.com"}};
      d.Subject = std::string("Draft ") + id;
      d.Text = "Hello from " + std::string(id);
      TRY(drafts.Create(Bg(), d));
    }
    auto queue = [&](std::string id, std::string_view kind, std::string payload) -> base::Status {
      repo::OutboxAction row;
      row.ID = std::move(id);
      row.AccountID = kAccount;
      row.Kind = std::string(kind);
      row.Payload = std::move(payload);
      row.NextAttemptAt = kCrashNow;
      TRY(outbox.Enqueue(Bg(), row));
      return base::Ok();
    };
    repo::folderChangeActionPayload move;
    move.MessageProviderIDs = std::vector<std::string>{"a1"};
    move.AddFolderProviderID = "Work";
    move.RemoveFolderProviderIDs = std::vector<std::string>{"INBOX"};
    repo::folderChangeActionPayload read;
    read.MessageProviderIDs = std::vector<std::string>{"n1"};
    TRY(queue("ob_1", repo::kOutboxSend, repo::sendActionPayload{"d_send"}.Encode()));
    TRY(queue("ob_2", repo::kOutboxSaveDraft, repo::sendActionPayload{"d_upload"}.Encode()));
    TRY(queue("ob_3", repo::kOutboxMove, move.Encode()));
    TRY(queue("ob_4", repo::kOutboxMarkRead, read.Encode()));
    // The local side of the move and the read mark, as the app shows them
    // at once.
    TRY(tx.Exec(Bg(), "UPDATE messages SET unread = 0 WHERE provider_id = 'n1'"));
    TRY(tx.Exec(Bg(),
                "DELETE FROM message_folders WHERE message_id = (SELECT id FROM messages WHERE "
                "provider_id = 'a1') AND folder_id = (SELECT id FROM folders WHERE provider_id = "
                "'INBOX')"));
    TRY(tx.Exec(
        Bg(),
        "INSERT OR IGNORE INTO message_folders (message_id, folder_id) SELECT m.id, f.id "
        "FROM messages m, folders f WHERE m.provider_id = 'a1' AND f.provider_id = 'Work'"));
    std::string thread_id;
    TRY(tx.QueryRow(Bg(), "SELECT thread_id FROM messages WHERE provider_id = 'a1'")
            .Scan(thread_id));
    TRY(repo::recomputeThread(Bg(), tx, thread_id));
    TRY(tx.Exec(Bg(), "INSERT INTO settings (key, value) VALUES ('crash_test_queued', '1')"));
    return base::Ok();
  });
}

std::vector<Step> Scenario() {
  return {
      // The first fill.
      {[](providertest::FakeProvider& p) {
         p.AddFolder({"INBOX", "Inbox", "", "inbox"});
         p.AddFolder({"Sent", "Sent", "", "sent"});
         p.AddFolder({"Drafts", "Drafts", "", "drafts"});
         p.AddFolder({"Work", "Work", "", "custom"});
         for (int i = 1; i <= 4; ++i) {
           auto m = Msg("a" + std::to_string(i), {"INBOX"}, Minute(i));
           if (i > 1) m.ThreadProviderID = "th-a1";
           p.PutMessage(m);
         }
         p.PutMessage(Msg("b1", {"INBOX"}, Minute(10), false));
         p.PutMessage(Msg("w1", {"Work"}, Minute(11)));
         p.PutMessage(Msg("w2", {"Work"}, Minute(12)));
         p.PutMessage(Msg("s1", {"Sent"}, Minute(13), false));
       },
       [](ScenarioRun& r) { return Delta(r); }},
      // New mail (one in an existing thread), a deletion, a read mark, a move
      // and a new folder, found by a pass that lists folders.
      {[](providertest::FakeProvider& p) {
         auto n1 = Msg("n1", {"INBOX"}, Minute(20));
         n1.ThreadProviderID = "th-a1";
         p.PutMessage(n1);
         auto n2 = Msg("n2", {"INBOX"}, Minute(21));
         n2.From = {{"Dora", "dora@example.org"}};
         p.PutMessage(n2);
         p.RemoveMessage("a2");
         p.SetUnread("a3", false);
         p.SetFolders("w1", {"INBOX"});
         p.AddFolder({"Later", "Later", "", "custom"});
         p.PutMessage(Msg("l1", {"Later"}, Minute(22)));
         p.PutMessage(Msg("l2", {"Later"}, Minute(23)));
       },
       [](ScenarioRun& r) { return Delta(r, true); }},
      // The token expires while the server changes stored mail.
      {[](providertest::FakeProvider& p) {
         p.ExpireStateTokens();
         p.RemoveMessage("a4");
         p.SetFlagged("a1", true);
         p.SetUnread("n2", false);
         p.SetFolders("w2", {"Later"});
       },
       [](ScenarioRun& r) { return Delta(r); }},
      // The outbox carries out what the user did.
      {nullptr,
       [](ScenarioRun& r) -> base::Status {
         TRY(QueueUserActions(r));
         return r.engine().DispatchOutbox(Bg(), kAccount, r.provider(), kCrashNow);
       }},
      // More mail, and the pass that brings the sent copy home.
      {[](providertest::FakeProvider& p) { p.PutMessage(Msg("n3", {"INBOX"}, Minute(30))); },
       [](ScenarioRun& r) { return Delta(r); }},
  };
}

// The outcome compared between runs: local ids and times are left out,
// everything users see or the next run depends on is in.
std::string Outcome(db::DB& db, providertest::FakeProvider& server) {
  std::string out;
  auto dump = [&](const std::string& title, const std::string& sql) {
    out += "== " + title + "\n";
    auto rows = db.Query(Bg(), sql);
    if (!rows) {
      out += "error: " + rows.error().text() + "\n";
      return;
    }
    while (rows->Next()) {
      std::string line;
      if (auto st = rows->Scan(line); !st) line = "scan error";
      out += line + "\n";
    }
  };
  dump("messages",
       "SELECT m.provider_id || ' ' || t.provider_id || ' unread=' || m.unread || ' flagged=' || "
       "m.flagged || ' [' || COALESCE((SELECT group_concat(pid, ',') FROM (SELECT f.provider_id "
       "AS pid FROM message_folders mf JOIN folders f ON f.id = mf.folder_id WHERE mf.message_id "
       "= m.id ORDER BY 1)), '') || '] body=' || COALESCE((SELECT length(b.text) FROM "
       "message_bodies b WHERE b.message_id = m.id), -1) || ' indexed=' || (SELECT COUNT(*) FROM "
       "search_index s WHERE s.message_id = m.id) FROM messages m JOIN threads t ON t.id = "
       "m.thread_id ORDER BY m.provider_id");
  dump("threads",
       "SELECT provider_id || ' count=' || message_count || ' unread=' || unread || ' last=' || "
       "last_message_at || ' subject=' || subject || ' who=' || participants || ' draft=' || "
       "has_draft FROM threads ORDER BY provider_id");
  dump("folders",
       "SELECT provider_id || ' ' || name || ' ' || role || ' ' || coverage || ' ' || "
       "COALESCE(complete_since, '-') || ' needs_window=' || needs_window FROM folders ORDER BY "
       "provider_id");
  dump("contacts",
       "SELECT email || ' ' || name || ' seen=' || seen_count || ' last=' || last_seen_at FROM "
       "contacts ORDER BY email");
  // The token's value counts the server's changes, and an action repeated
  // after a crash (a move, a read mark) is a change again.
  dump("account", "SELECT status || ' token=' || (sync_token != '') FROM accounts");
  dump("drafts",
       "SELECT id || ' server=' || provider_draft_id || ' ' || provider_message_id FROM drafts "
       "ORDER BY id");
  dump("pending",
       "SELECT 'outbox ' || kind FROM outbox_actions UNION ALL SELECT 'backlog ' || "
       "provider_id FROM sync_backlog ORDER BY 1");
  out += "== server\n";
  for (const auto& id : server.MessageIDs()) {
    auto m = server.GetMessage(id);
    std::string folders;
    for (const auto& f : m->FolderProviderIDs) folders += f + ",";
    out += id + " [" + folders + "] unread=" + std::to_string(m->Unread) + " " + m->Subject + "\n";
  }
  for (const auto& [draft, message] : server.Drafts())
    out += "draft " + draft + " " + message + "\n";
  for (const auto& m : server.Sent()) out += "sent " + m.Subject + "\n";
  return out;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

class CrashHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("varlo-crash-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_));
    fs::create_directories(root_);
    // One migrated database with the account, copied for every run.
    template_ = (root_ / "template.db").string();
    auto db = db::Open(Bg(), template_, repo::testing::StandInSnippet);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->Exec(Bg(),
                            "INSERT INTO accounts (id, kind, email, transport) VALUES (?, 'imap', "
                            "'me@example.com', 'api')",
                            std::string(kAccount)));
    ASSERT_TRUE((*db)->Close());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string FreshDir(const std::string& name) {
    fs::path dir = root_ / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(template_, dir / "varlo.db");
    return dir.string();
  }

  // Starts a process for one trial in `dir`: with a stop point, a child of
  // it runs the scenario until killed there; then the trial process runs the
  // scenario to its end and writes the files the parent compares: "outcome"
  // (or "error"), "killed" when the child was stopped, "counts" (commits
  // and calls of its own run). Each trial runs in a process of its own, so
  // this one stays small and several trials run at once.
  pid_t StartTrial(const std::string& dir, Stop stop) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Keep the log lines of the runs out of the test's output.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    if (stop.kind != Stop::kNone) {
      pid_t crash = ::fork();
      if (crash == 0) {
        ScenarioRun run(dir, stop);
        auto st = run.ToTheEnd(Scenario());
        ::_exit(st ? 0 : 1);
      }
      int status = 0;
      ::waitpid(crash, &status, 0);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) WriteFile(dir + "/killed", "");
    }
    Stop counting;
    ScenarioRun run(dir, counting);
    auto st = run.ToTheEnd(Scenario());
    if (!st) {
      WriteFile(dir + "/error", st.error().text());
    } else {
      WriteFile(dir + "/outcome", Outcome(run.db(), run.fake()));
    }
    WriteFile(dir + "/counts",
              std::to_string(counting.commits) + " " + std::to_string(counting.calls));
    ::_exit(0);
  }

  static void Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  fs::path root_;
  std::string template_;
  static inline int runs_ = 0;
};

// Trials that run at once.
constexpr size_t kParallel = 4;

TEST_F(CrashHarness, EveryCommitAndCallPointEndsAsAnUninterruptedRun) {
  std::string base_dir = FreshDir("base");
  Wait(StartTrial(base_dir, Stop{}));
  ASSERT_EQ(ReadFile(base_dir + "/error"), "");
  std::string want = ReadFile(base_dir + "/outcome");
  ASSERT_FALSE(want.empty());
  // The scenario does what it is meant to: all of it reaches the server once.
  EXPECT_NE(want.find("sent Draft d_send\n"), std::string::npos) << want;
  EXPECT_EQ(want.find("== pending\n== server"), want.find("== pending\n"));
  std::set<std::string> announced = Lines(ReadFile(base_dir + "/announced"));
  EXPECT_TRUE(announced.contains("Subject n3")) << ReadFile(base_dir + "/announced");
  int commits = 0, calls = 0;
  std::istringstream(ReadFile(base_dir + "/counts")) >> commits >> calls;
  ASSERT_GT(commits, 10);
  ASSERT_GT(calls, 10);

  struct Trial {
    std::string what, dir;
    Stop stop;
  };
  std::vector<Trial> trials;
  for (Stop::Kind kind : {Stop::kCommit, Stop::kCall}) {
    int total = kind == Stop::kCommit ? commits : calls;
    for (int n = 1; n <= total; ++n) {
      Trial t;
      t.what = std::string(kind == Stop::kCommit ? "commit " : "call ") + std::to_string(n) +
               " of " + std::to_string(total);
      t.dir = FreshDir("trial-" + std::to_string(trials.size()));
      t.stop.kind = kind;
      t.stop.at = n;
      trials.push_back(std::move(t));
    }
  }
  int failures = 0;
  for (size_t first = 0; first < trials.size() && failures < 3; first += kParallel) {
    size_t end = std::min(trials.size(), first + kParallel);
    std::vector<pid_t> running;
    for (size_t i = first; i < end; ++i)
      running.push_back(StartTrial(trials[i].dir, trials[i].stop));
    for (pid_t pid : running) Wait(pid);
    for (size_t i = first; i < end; ++i) {
      const Trial& t = trials[i];
      SCOPED_TRACE(t.what);
      EXPECT_TRUE(fs::exists(t.dir + "/killed")) << "the child was not stopped";
      EXPECT_EQ(ReadFile(t.dir + "/error"), "");
      std::string got = ReadFile(t.dir + "/outcome");
      if (got != want) {
        ++failures;
        EXPECT_EQ(got, want);
      }
      // New mail may be announced twice across a crash, never not at all.
      std::set<std::string> got_announced = Lines(ReadFile(t.dir + "/announced"));
      for (const auto& subject : announced) {
        if (!got_announced.contains(subject)) {
          ++failures;
          ADD_FAILURE() << subject << " was never announced";
        }
      }
      fs::remove_all(t.dir);
    }
  }
}

}  // namespace
}  // namespace varlo::sync
