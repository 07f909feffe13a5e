// Fixture of the sync runner tests: a migrated database file with the real
// engine, an in-memory secret store, one scriptable fake provider per
// account (built through the runner's IMAP hook), a recording shell,
// notifier and timer, a clock the test sets, and a capture of the log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/activity/tracker.h"
#include "internal/logging/logtest.h"
#include "internal/provider/providertest/fake_provider.h"
#include "internal/repo/outbox.h"
#include "internal/repo/testdb.h"
#include "internal/secret/store.h"
#include "internal/service/runner/sync_runner.h"
#include "internal/sync/engine.h"

namespace varlo::service::testing {

using namespace std::chrono_literals;
using repo::testing::Bg;

// Polls `pred` until it holds; the deadline only guards against a hang.
// Many predicates query the database, and a wait on a real server can last
// seconds: the pause between looks grows from 1 ms to 5 ms, so a long wait
// does not spend a core on queries that compete with the code it waits for.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 30s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  std::chrono::microseconds pause = 1ms;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 5 / 4, 5ms);
  }
  return true;
}

class FakeShell : public ShellContext {
 public:
  // Defined in fake_shell_test.cpp, so the tests that only include this
  // fixture do not parse the JSON library.
  void Emit(std::string_view event, const nlohmann::ordered_json& data) override;
  int Count(const std::string& event) {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& e : events) n += e == event;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

class FakeNotifier : public notify::Notifier {
 public:
  base::Status Send(notify::Category c, int count) override {
    std::lock_guard l(mu);
    sent.emplace_back(c, count);
    return fail;
  }
  std::vector<std::pair<notify::Category, int>> Sent() {
    std::lock_guard l(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::pair<notify::Category, int>> sent;
  base::Status fail;
};

// Timers the test fires by hand.
class FakeTimers {
 public:
  base::AfterFunc Func() {
    return [this](std::chrono::steady_clock::duration d, std::function<void()> fn) {
      std::lock_guard l(mu);
      armed.push_back({d, std::move(fn)});
      size_t i = armed.size() - 1;
      return std::function<bool()>([this, i] {
        std::lock_guard l(mu);
        return std::exchange(armed[i].fn, nullptr) != nullptr;
      });
    };
  }
  std::vector<std::chrono::steady_clock::duration> Pending() {
    std::lock_guard l(mu);
    std::vector<std::chrono::steady_clock::duration> out;
    for (const auto& a : armed)
      if (a.fn) out.push_back(a.d);
    return out;
  }
  void FireAll() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(mu);
      for (auto& a : armed)
        if (a.fn) fns.push_back(std::exchange(a.fn, nullptr));
    }
    for (auto& fn : fns) fn();
  }
  struct Armed {
    std::chrono::steady_clock::duration d;
    std::function<void()> fn;
  };
  std::mutex mu;
  std::vector<Armed> armed;
};

using LogCapture = logging::testing::LogCapture;

inline int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

inline provider::Message Msg(std::string id, bool unread = true) {
  provider::Message m;
  m.ProviderID = id;
  m.ThreadProviderID = "th-" + id;
  m.MessageID = "<" + id + "@example.com>";
  m.FolderProviderIDs = {"INBOX"};
  m.From = {{"Ann", "ann@example.com"}};
  m.To = {{"", "me@example.com"}};
  m.Subject = "Subject " + id;
  m.Date = "2024-05-01T10:00:00Z";
  m.Unread = unread;
  m.Text = "body of " + id;
  return m;
}

class Harness {
 public:
  Harness() : engine(sync::New(t.db())) {}
  ~Harness() { runner.reset(); }

  // An account row with its secret; kind "imap" accounts get server
  // settings and a fake provider served by the IMAP hook.
  std::shared_ptr<providertest::FakeProvider> AddAccount(const std::string& id,
                                                         const std::string& kind = "imap",
                                                         const std::string& transport = "api",
                                                         const std::string& secret = "") {
    std::string email = id + "@example.com";
    t.Exec("INSERT INTO accounts (id, kind, email, transport) VALUES (?, ?, ?, ?)", id, kind, email,
           transport);
    EXPECT_TRUE(secrets.Set(
        id, secret.empty() ? R"({"imap_password":"pw","smtp_password":"pw"})" : secret));
    if (kind == "imap") {
      model::IMAPSettings s;
      s.IMAP = {"imap.example.com", 993, "tls", email};
      s.SMTP = {"smtp.example.com", 465, "tls", email};
      EXPECT_TRUE(repo::Accounts(t.db()).SetIMAPSettings(Bg(), id, s));
    }
    auto p = providertest::NewFakeProvider(email);
    p->AddFolder({"INBOX", "Inbox", "", "inbox"});
    p->AddFolder({"Sent", "Sent", "", "sent"});
    std::lock_guard l(mu);
    fakes[id] = p;
    return p;
  }

  SyncRunner& Build(bool demo = false) {
    SyncRunner::Deps deps{
        .engine = engine.get(),
        .accounts = repo::Accounts(t.db()),
        .settings = repo::Settings(t.db()),
        .secrets = &secrets,
        .shell = [this]() -> std::shared_ptr<ShellContext> {
          return window_open ? shell : nullptr;
        },
        .gmailSecurity = nullptr,
        .config = {},
        .builders = {},
        .clock = [this] { return base::Time(std::chrono::nanoseconds(now.load())); },
        .after = timers.Func(),
        .demo = demo,
    };
    deps.builders.IMAP = [this](const model::Account& a, const model::IMAPSettings&,
                                const model::IMAPCredentials&) -> base::Result<ProviderPtr> {
      std::lock_guard l(mu);
      ++builds[a.ID];
      if (build_error) return *build_error;
      return ProviderPtr(fakes[a.ID]);
    };
    // The real JMAP builder would reach out to Fastmail; tests never do.
    deps.builders.JMAP = [](const base::Context&, const std::string&, const std::string&,
                            std::shared_ptr<httpx::Doer>) -> base::Result<ProviderPtr> {
      return base::Error::New("jmap authenticate: refused");
    };
    if (customize) customize(deps);
    runner = std::make_unique<SyncRunner>(std::move(deps));
    runner->SetNotifier(notifier);
    runner->SetActivity(tracker);
    return *runner;
  }

  void SetNow(const std::string& rfc3339) {
    now = base::ParseRFC3339(rfc3339)->time_since_epoch().count();
  }
  base::Time clockNow() { return base::Time(std::chrono::nanoseconds(now.load())); }
  int Builds(const std::string& id) {
    std::lock_guard l(mu);
    return builds[id];
  }

  // Queues a mark_read of `ids` due at `due` and returns its id.
  std::string Enqueue(const std::string& account, const std::vector<std::string>& ids,
                      const std::string& due) {
    repo::OutboxAction row;
    row.AccountID = account;
    row.Kind = "mark_read";
    repo::folderChangeActionPayload payload;
    payload.MessageProviderIDs = ids;
    row.Payload = payload.Encode();
    row.NextAttemptAt = due;
    auto id = repo::Outbox(t.db()).Enqueue(Bg(), row);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }
  int64_t Int(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(t.db().QueryRow(Bg(), sql).Scan(n)) << sql;
    return n;
  }
  std::string Text(const std::string& sql) {
    std::string s = "<none>";
    EXPECT_TRUE(t.db().QueryRow(Bg(), sql).Scan(s)) << sql;
    return s;
  }

  repo::testing::TestDB t;
  std::unique_ptr<sync::Engine> engine;
  secret::MemoryStore secrets;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::atomic<bool> window_open = true;
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<activity::Tracker> tracker = std::make_shared<activity::Tracker>();
  FakeTimers timers;
  std::atomic<int64_t> now = 1'700'000'000'000'000'000;
  std::function<void(SyncRunner::Deps&)> customize;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<providertest::FakeProvider>> fakes;
  std::map<std::string, int> builds;
  std::optional<base::Error> build_error;
  std::unique_ptr<SyncRunner> runner;
};

}  // namespace varlo::service::testing
