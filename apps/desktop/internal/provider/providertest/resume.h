// Sends and draft uploads carried out by the sync engine through a
// provider against its real server, each run in a child process that can be
// stopped with SIGKILL at any point the engine reports: the scaffolding of
// the providers' resume tests and of the random-kill benchmark. The
// database is a file, so a run after a kill finds what the killed one
// committed, as the program does after a crash.
//
// Thread-safety: none; one test or benchmark drives it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/db/db.h"
#include "internal/provider/provider.h"
#include "internal/repo/drafts.h"
#include "internal/repo/outbox.h"
#include "internal/sync/engine.h"

namespace varlo::providertest::resume {

namespace fs = std::filesystem;

inline constexpr char kAccount[] = "a_1";
// Claims every row, whatever its retry time.
inline constexpr char kFarFuture[] = "9999-12-31T23:59:59Z";

// The account's kind, address and transport as the accounts table holds
// them.
struct ProfileAccount {
  std::string kind = "imap";
  std::string email = "tester@example.test";
  std::string transport = "api";
};

// A database file migrated as the program migrates it, with one account,
// in a folder of its own (attachments under it).
class Profile {
 public:
  static base::Result<std::unique_ptr<Profile>> Create(
      const ProfileAccount& account = ProfileAccount()) {
    auto p = std::unique_ptr<Profile>(new Profile());
    std::string tmpl = (fs::temp_directory_path() / "varlo-resume-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return base::Error::New("mkdtemp failed");
    p->dir_ = tmpl;
    auto db = TRY(p->Open());
    TRY(db->Exec(base::Context::Background(),
                 "INSERT INTO accounts (id, kind, email, display_name, transport) "
                 "VALUES (?, ?, ?, 'Tester', ?)",
                 kAccount, account.kind, account.email, account.transport));
    return p;
  }
  ~Profile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  base::Result<std::unique_ptr<db::DB>> Open() const {
    return db::Open(
        base::Context::Background(), dir_ + "/varlo.db",
        [](std::string_view text, std::string_view) { return std::string(text.substr(0, 200)); });
  }
  std::string AttachmentsDir() const { return dir_ + "/draft_attachments"; }

  // A draft to bob with one attachment file, its text `text`.
  base::Status AddDraft(const std::string& id, const std::string& subject,
                        const std::string& text) const {
    auto db = TRY(Open());
    model::Draft d;
    d.ID = id;
    d.AccountID = kAccount;
    d.To = {{"Bob", "bob@example.test"}};
    d.Subject = subject;
    d.Text = text;
    d.HTML = "<p>" + text + "</p>";
    TRY(repo::Drafts(*db).Create(base::Context::Background(), d));
    fs::path file = fs::path(AttachmentsDir()) / id / "notes.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "attached to " << subject << "\n" << std::string(20000, 'x') << "\n";
    return repo::Drafts(*db).AddAttachment(
        base::Context::Background(),
        {"at_" + id, id, "notes.txt", "text/plain", 20022, file.string()});
  }

  // New text for the draft, edited after any upload so far.
  base::Status Edit(const std::string& id, const std::string& text) const {
    auto db = TRY(Open());
    TRY(db->Exec(base::Context::Background(),
                 "UPDATE drafts SET text = ?, html = ?, updated_at = "
                 "strftime('%Y-%m-%dT%H:%M:%SZ', max(julianday(updated_at), "
                 "julianday(pushed_at)) + 1.0 / 86400) WHERE id = ?",
                 text, "<p>" + text + "</p>", id));
    return base::Ok();
  }

  // Queues a row of `kind` ("send" or "save_draft") for the draft, due now;
  // the Message-ID the row will send or upload under.
  base::Result<std::string> Enqueue(std::string_view kind, const std::string& draft_id) const {
    auto db = TRY(Open());
    repo::Outbox outbox(*db);
    std::string id = TRY(outbox.Enqueue(base::Context::Background(),
                                        {.AccountID = kAccount,
                                         .Kind = std::string(kind),
                                         .Payload = repo::sendActionPayload{draft_id}.Encode(),
                                         .NextAttemptAt = "2000-01-01T00:00:00Z"}));
    std::string message_id;
    TRY(db->QueryRow(base::Context::Background(),
                     "SELECT message_id FROM outbox_actions WHERE id = ?", id)
            .Scan(message_id));
    return message_id;
  }

  base::Result<int64_t> Int(const std::string& sql) const {
    auto db = TRY(Open());
    int64_t n = 0;
    TRY(db->QueryRow(base::Context::Background(), sql).Scan(n));
    return n;
  }
  base::Result<std::string> Text(const std::string& sql) const {
    auto db = TRY(Open());
    std::string s;
    TRY(db->QueryRow(base::Context::Background(), sql).Scan(s));
    return s;
  }

 private:
  Profile() = default;
  std::string dir_;
};

// A point the engine reached, for the row with the Message-ID, at a time on
// the machine's steady clock (nanoseconds).
struct Point {
  std::string name;
  std::string message_id;
  int64_t at_ns = 0;
};

// One run of the outbox in a child process.
struct OutboxRun {
  bool killed = false;        // stopped by SIGKILL
  bool ok = false;            // ended on its own with an empty outbox
  std::vector<Point> points;  // every point reached, in order
};

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Makes the account's provider in the child process.
using ProviderFactory = std::function<std::shared_ptr<provider::Provider>()>;

// Dispatches the account's outbox (at most `rounds` times, until it is
// empty) through the provider `make` gives, in a child process that kills
// itself at the first point for which `stop` answers true, or after
// `kill_after` when that is above zero. Every point reached goes to the
// parent through a pipe, which outlives the child.
inline OutboxRun RunOutbox(const ProviderFactory& make, const Profile& profile,
                           const std::function<bool(std::string_view point)>& stop, int rounds = 5,
                           std::chrono::microseconds kill_after = {}) {
  OutboxRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int code = 1;
    {
      auto db = profile.Open();
      auto adapter = db ? make() : nullptr;
      if (adapter) {
        auto engine = sync::New(**db);
        engine->SetDraftAttachmentsDir(profile.AttachmentsDir());
        engine->SetStepHook([&](std::string_view point, const repo::OutboxAction& row) {
          std::string line = base::Sprintf("%s %s %d\n", point, row.MessageID, SteadyNanos());
          (void)!::write(fds[1], line.data(), line.size());
          if (stop && stop(point)) ::kill(::getpid(), SIGKILL);
        });
        if (kill_after.count() > 0) {
          std::thread([kill_after] {
            std::this_thread::sleep_for(kill_after);
            ::kill(::getpid(), SIGKILL);
          }).detach();
        }
        for (int i = 0; i < rounds; ++i) {
          (void)engine->DispatchOutbox(base::Context::Background(), kAccount, *adapter, kFarFuture);
          int64_t left = -1;
          (void)(*db)
              ->QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM outbox_actions")
              .Scan(left);
          if (left == 0) {
            code = 0;
            break;
          }
        }
      }
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || b == a) continue;
    run.points.push_back(
        {line.substr(0, a), line.substr(a + 1, b - a - 1), std::stoll(line.substr(b + 1))});
  }
  return run;
}

// Stops at the n-th time (counting from 1) `point` is reached.
inline std::function<bool(std::string_view)> StopAt(std::string point, int nth = 1) {
  auto seen = std::make_shared<int>(0);
  return [point = std::move(point), nth, seen](std::string_view p) {
    return p == point && ++*seen == nth;
  };
}

// Points inside the moment SMTP cannot close: the message data is written
// and the server may keep it, but its acceptance is not yet recorded.
inline bool InAcceptanceWindow(std::string_view last_point) {
  return last_point == "send:data-written" || last_point == "send:accepted";
}

}  // namespace varlo::providertest::resume
