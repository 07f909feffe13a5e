// Thread actions over the corpus of bench/repo (100,000 messages in 30,000
// threads, 3 accounts, 40 folders), through the real service, runner and
// stores:
//   - BM_MarkAllRead10k: marking a folder of 10,000 unread threads read in
//     one call (a label given to 10,000 threads of the first account: 20
//     list pages of 500, one read-state write per thread, "mark_read" rows
//     of at most 500 ids).
//   - BM_Archive1200: archiving 1,200 inbox threads of the second account,
//     one call each (there is no bulk archive call): each commits nothing
//     earlier, snapshots the thread, writes its delayed rows, its local
//     change and its undo record. Undone again, untimed, between rounds.
//   - BM_EmptySpam: one call that moves every spam message of the third
//     account (made a Google account over IMAP) to the trash, in rows of
//     500 ids.
// Counters: outbox rows written and message ids carried by one call.
//
// The dispatches the calls request wait on the account's dispatch lock,
// which the benchmark holds, so only the service's own work is timed; the
// rows are cleared between rounds with timing paused.
//
// The service logs lines per call to standard error; send it elsewhere
// (2>/dev/null) when reading the table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/provider/providertest/fake_provider.h"
#include "internal/repo/accounts.h"
#include "internal/repo/settings.h"
#include "internal/secret/store.h"
#include "internal/service/actions/actions.h"
#include "internal/service/runner/sync_runner.h"
#include "internal/sync/engine.h"

#include "../repo/corpus.h"

namespace varlo::service {
namespace {

using repo::Bg;
using repo::C;

constexpr int kFolderThreads = 10'000;
constexpr int kArchiveThreads = 1'200;

void Must(const base::Status& st, const char* what) {
  if (!st) {
    fprintf(stderr, "%s: %s\n", what, st.error().text().c_str());
    abort();
  }
}

template <class T>
void Must(const base::Result<T>& r, const char* what) {
  if (!r) Must(base::Status(r.error()), what);
}

std::vector<std::string> Column(std::string_view sql, const std::string& arg, int limit) {
  std::vector<std::string> out;
  auto rows = C().rw().Query(Bg(), sql, arg, limit);
  Must(rows, "query");
  while (rows->Next()) {
    std::string v;
    Must(rows->Scan(v), "scan");
    out.push_back(v);
  }
  return out;
}

class World {
 public:
  World() {
    db::DB& rw = C().rw();
    // The label of 10,000 threads of the first account.
    Must(rw.Exec(Bg(),
                 "INSERT INTO folders (id, account_id, provider_id, name, role) "
                 "VALUES (?, 'a_1', 'Bulk', 'Bulk', 'custom')",
                 folder_),
         "label");
    for (const auto& t : Column("SELECT id FROM threads WHERE account_id = ? ORDER BY id LIMIT ?",
                                "a_1", kFolderThreads)) {
      Must(rw.Exec(Bg(),
                   "INSERT INTO message_folders (message_id, folder_id) "
                   "SELECT id, ? FROM messages WHERE thread_id = ?",
                   folder_, t),
           "label thread");
    }
    inbox2_ = C().account(1).by_role.at("inbox");
    archive_threads_ = Column(
        "SELECT DISTINCT m.thread_id FROM messages m JOIN message_folders mf ON mf.message_id = "
        "m.id WHERE mf.folder_id = ? ORDER BY m.thread_id LIMIT ?",
        inbox2_, kArchiveThreads);
    spam3_ = C().account(2).by_role.at("spam");
    Must(rw.Exec(Bg(), "UPDATE accounts SET kind = 'gmail', transport = 'imap' WHERE id = 'a_3'"),
         "gmail");
    for (int a = 0; a < 3; ++a) {
      const std::string id = C().account(a).id;
      model::IMAPSettings s;
      s.IMAP = {"imap.example.com", 993, "tls", id};
      s.SMTP = {"smtp.example.com", 465, "tls", id};
      Must(repo::Accounts(rw).SetIMAPSettings(Bg(), id, s), "settings");
      Must(secrets_.Set(id, R"({"imap_password":"pw","smtp_password":"pw"})"), "secret");
    }

    engine_ = sync::New(rw);
    SyncRunner::Deps deps{
        .engine = engine_.get(),
        .accounts = repo::Accounts(rw),
        .settings = repo::Settings(rw),
        .secrets = &secrets_,
        .shell = nullptr,
        .gmailSecurity = nullptr,
        .config = {},
        .builders = {},
        .clock = [this] { return now_; },
        // The undo windows never end inside the benchmark.
        .after = [](std::chrono::steady_clock::duration,
                    std::function<void()>) { return std::function<bool()>([] { return true; }); },
        .demo = true,
    };
    auto fake = [](const model::Account&, auto&&...) -> base::Result<ProviderPtr> {
      return ProviderPtr(providertest::NewFakeProvider("me@example.com"));
    };
    deps.builders.IMAP = fake;
    deps.builders.GmailIMAP = fake;
    runner_ = std::make_unique<SyncRunner>(std::move(deps));
    actions_ = std::make_unique<Actions>(rw, CtxFn(), runner_.get(), [this] { return now_; });
  }
  ~World() {
    (void)runner_->Close(std::chrono::seconds(30));
    actions_.reset();
    runner_.reset();
    engine_.reset();
  }

  Actions& actions() { return *actions_; }
  SyncRunner& runner() { return *runner_; }
  db::DB& rw() { return C().rw(); }
  int64_t Count(std::string_view sql) { return C().Count(sql); }
  // Message ids carried by the outbox rows.
  int64_t OutboxIDs() {
    return Count(
        "SELECT COALESCE(SUM(json_array_length(payload, '$.message_provider_ids')), 0) "
        "FROM outbox_actions");
  }

  const std::string folder_ = "f_bench_bulk";
  std::string inbox2_;
  std::string spam3_;
  std::vector<std::string> archive_threads_;

 private:
  secret::MemoryStore secrets_;
  std::unique_ptr<sync::Engine> engine_;
  std::unique_ptr<SyncRunner> runner_;
  std::unique_ptr<Actions> actions_;
  base::Time now_ = *base::ParseRFC3339("2026-12-16T10:00:00Z");
};

World& W() {
  static World world;
  return world;
}

void Clear(World& w) { (void)w.rw().Exec(Bg(), "DELETE FROM outbox_actions"); }

// Times one call with the account's dispatches held back, and reports the
// outbox rows and message ids it wrote.
void TimeHeld(benchmark::State& state, World& w, const std::string& account,
              const std::function<base::Status()>& call) {
  state.PauseTiming();
  std::unique_lock hold(w.runner().dispatchLockFor(account));
  Clear(w);
  state.ResumeTiming();
  auto st = call();
  state.PauseTiming();
  Must(st, "call");
  state.counters["outbox_rows"] =
      static_cast<double>(w.Count("SELECT COUNT(*) FROM outbox_actions"));
  state.counters["message_ids"] = static_cast<double>(w.OutboxIDs());
  Clear(w);
  hold.unlock();
  state.ResumeTiming();
}

void BM_MarkAllRead10k(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    state.PauseTiming();
    (void)w.rw().Exec(Bg(),
                      "UPDATE messages SET unread = 1 WHERE id IN "
                      "(SELECT message_id FROM message_folders WHERE folder_id = ?)",
                      w.folder_);
    (void)w.rw().Exec(Bg(),
                      "UPDATE threads SET unread = 1 WHERE id IN (SELECT m.thread_id FROM messages "
                      "m JOIN message_folders mf ON mf.message_id = m.id WHERE mf.folder_id = ?)",
                      w.folder_);
    state.ResumeTiming();
    TimeHeld(state, w, "a_1", [&] { return w.actions().MarkAllRead({w.folder_, false}); });
  }
  state.counters["threads"] = kFolderThreads;
}

void BM_Archive1200(benchmark::State& state) {
  World& w = W();
  int64_t rows = 0, ids = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Clear(w);
    std::vector<std::string> tokens;
    state.ResumeTiming();
    for (const auto& t : w.archive_threads_) {
      auto token = w.actions().Archive(t, w.inbox2_);
      Must(token, "archive");
      tokens.push_back(*token);
    }
    state.PauseTiming();
    rows = w.Count("SELECT COUNT(*) FROM outbox_actions");
    ids = w.OutboxIDs();
    // Undone again for the next round (untimed).
    for (const auto& token : tokens) {
      auto undone = w.actions().Undo(token);
      if (!undone || !*undone) {
        fprintf(stderr, "undo failed\n");
        abort();
      }
    }
    state.ResumeTiming();
  }
  state.counters["outbox_rows"] = static_cast<double>(rows);
  state.counters["message_ids"] = static_cast<double>(ids);
  state.counters["calls"] = kArchiveThreads;
}

void BM_EmptySpam(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    TimeHeld(state, w, "a_3", [&] { return w.actions().EmptySpam(w.spam3_); });
  }
}

BENCHMARK(BM_MarkAllRead10k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Archive1200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Once: the spam folder is empty afterwards.
BENCHMARK(BM_EmptySpam)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace varlo::service
