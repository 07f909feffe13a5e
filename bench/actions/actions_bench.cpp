// Thread actions on a mailbox of 100,000 messages in 30,000 threads over 3
// accounts (the shape of bench/repo's corpus: half the threads in the first
// account, long conversations in a minority of threads, 75% of threads in
// the inbox), built once into a database file through the stores' own
// writes. Bodies and full-text rows are left out: no action reads them.
//
// Measured, through the real service, runner and stores:
//   - BM_MarkAllRead10k: marking a folder of 10,000 unread threads read in
//     one call (20 list pages of 500, one read-state write per thread,
//     "mark_read" rows of at most 500 ids).
//   - BM_Archive1200: archiving 1,200 inbox threads, one call each (there is
//     no bulk archive call): each writes its delayed rows, its undo record
//     and its local change.
//   - BM_EmptySpam1200: one call that moves 1,200 spam messages of a Gmail
//     account to the trash, split into rows of 500.
// Counters: outbox rows written and message ids carried per call.
//
// The dispatches the calls request wait on the account's dispatch lock,
// which the benchmark holds, so only the service's own work is timed; the
// rows are cleared between iterations with timing paused.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/provider/providertest/fake_provider.h"
#include "internal/repo/accounts.h"
#include "internal/repo/messages.h"
#include "internal/repo/settings.h"
#include "internal/repo/threads.h"
#include "internal/secret/store.h"
#include "internal/service/actions.h"
#include "internal/service/sync_runner.h"
#include "internal/sync/engine.h"

namespace varlo::service {
namespace {

base::Context Bg() { return base::Context::Background(); }

constexpr int kAccounts = 3;
constexpr int kThreads = 30'000;
constexpr int kMessages = 100'000;
constexpr int kFolderThreads = 10'000;  // the folder marked read
constexpr int kArchiveThreads = 1'200;
constexpr int kSpamMessages = 1'200;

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

class World {
 public:
  World() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "varlo-actions-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir_ = tmpl;
    auto opened = db::Open(Bg(), dir_ + "/varlo.db", [](std::string_view t, std::string_view) {
      return std::string(t.substr(0, 200));
    });
    if (!opened) abort();
    rw_ = std::move(*opened);
    const auto start = std::chrono::steady_clock::now();
    Build();
    (void)rw_->Exec(Bg(), "ANALYZE");
    fprintf(stderr, "corpus: %lld messages, %lld threads in %.1f s\n",
            static_cast<long long>(Count("SELECT COUNT(*) FROM messages")),
            static_cast<long long>(Count("SELECT COUNT(*) FROM threads")),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    engine_ = sync::New(*rw_);
    SyncRunner::Deps deps{
        .engine = engine_.get(),
        .accounts = repo::Accounts(*rw_),
        .settings = repo::Settings(*rw_),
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
    actions_ = std::make_unique<Actions>(*rw_, CtxFn(), runner_.get(), [this] { return now_; });
  }
  ~World() {
    (void)runner_->Close(std::chrono::seconds(30));
    actions_.reset();
    runner_.reset();
    engine_.reset();
    (void)rw_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Actions& actions() { return *actions_; }
  SyncRunner& runner() { return *runner_; }
  db::DB& rw() { return *rw_; }
  int64_t Count(std::string_view sql) {
    int64_t n = 0;
    (void)rw_->QueryRow(Bg(), sql).Scan(n);
    return n;
  }
  // Message ids carried by the outbox rows.
  int64_t OutboxIDs() {
    return Count(
        "SELECT COALESCE(SUM(json_array_length(payload, '$.message_provider_ids')), 0) "
        "FROM outbox_actions");
  }

  std::string folder_ = "f_a1_newsletters";
  std::string inbox2_ = "f_a2_inbox";
  std::string spam3_ = "f_a3_spam";
  std::vector<std::string> archive_threads_;

 private:
  void Folder(const std::string& account, const std::string& id, const std::string& pid,
              const std::string& role) {
    Must(rw_->Exec(Bg(),
                   "INSERT INTO folders (id, account_id, provider_id, name, role) "
                   "VALUES (?, ?, ?, ?, ?)",
                   id, account, pid, pid, role),
         "folder");
  }

  void Build() {
    // The third account is a Google account over IMAP, with its virtual
    // archive, so that empty spam takes the trash path.
    const char* kinds[] = {"imap", "imap", "gmail"};
    for (int a = 1; a <= kAccounts; ++a) {
      std::string id = "a" + std::to_string(a);
      Must(rw_->Exec(Bg(), "INSERT INTO accounts (id, kind, email, transport) VALUES (?, ?, ?, ?)",
                     id, kinds[a - 1], id + "@example.com", a == 3 ? "imap" : "api"),
           "account");
      model::IMAPSettings s;
      s.IMAP = {"imap.example.com", 993, "tls", id + "@example.com"};
      s.SMTP = {"smtp.example.com", 465, "tls", id + "@example.com"};
      Must(repo::Accounts(*rw_).SetIMAPSettings(Bg(), id, s), "settings");
      Must(secrets_.Set(id, R"({"imap_password":"pw","smtp_password":"pw"})"), "secret");
      for (const char* role : {"inbox", "sent", "drafts", "trash", "spam"}) {
        Folder(id, "f_" + id + "_" + role, a == 3 ? std::string("[Gmail]/") + role : role, role);
      }
      Folder(id, "f_" + id + "_archive", a == 3 ? "__varlo_archive__" : "Archive", "archive");
      for (int c = 0; c < 7; ++c) {
        Folder(id, base::Sprintf("f_%s_label%d", id, c), base::Sprintf("Label%d", c), "custom");
      }
    }
    Folder("a1", folder_, "Newsletters", "custom");

    std::mt19937_64 rng(20261216);
    // Message counts per thread: every thread one, the rest mostly in a
    // minority of threads.
    std::vector<int> size(kThreads, 1);
    for (int i = kThreads; i < kMessages; ++i) {
      double u = std::uniform_real_distribution<double>(0, 1)(rng);
      size[static_cast<size_t>(std::pow(u, 1.5) * kThreads)]++;
    }
    int folder_threads = 0, archive_threads = 0, spam_messages = 0;
    std::vector<std::pair<model::Thread, std::vector<model::Message>>> chunk;
    int64_t serial = 0;
    auto flush = [&] {
      Must(db::WithTx(Bg(), *rw_, db::Durability::kRelaxed,
                      [&](db::Tx& tx) -> base::Status {
                        repo::Messages messages(tx);
                        for (auto& [t, msgs] : chunk) {
                          TRY(repo::ensureThread(Bg(), tx, t));
                          for (auto& m : msgs) TRY(messages.Upsert(Bg(), m));
                          TRY(repo::recomputeThread(Bg(), tx, t.ID));
                        }
                        return base::Ok();
                      }),
           "store");
      chunk.clear();
    };
    // Thread t: account by t % 10 (5:3:2); the folder of each account's
    // threads chosen as in the repo corpus, with the first 10,000 threads
    // of the first account in the newsletter folder (all unread) and 1,200
    // inbox threads of the second kept aside for archiving.
    for (int t = 0; t < kThreads; ++t) {
      const int a = t % 10 < 5 ? 1 : (t % 10 < 8 ? 2 : 3);
      const std::string acct = "a" + std::to_string(a);
      std::string home;
      bool all_unread = false;
      const int roll = static_cast<int>(rng() % 100);
      if (a == 1 && folder_threads < kFolderThreads) {
        home = folder_;
        all_unread = true;
        ++folder_threads;
      } else if (a == 3 && spam_messages < kSpamMessages && roll < 30) {
        home = "f_a3_spam";
      } else if (roll < 75) {
        home = "f_" + acct + "_inbox";
      } else if (roll < 85) {
        home = "f_" + acct + "_archive";
      } else if (roll < 95) {
        home = base::Sprintf("f_%s_label%d", acct, static_cast<int>(rng() % 7));
      } else {
        home = "f_" + acct + "_trash";
      }
      model::Thread th;
      th.ID = base::Sprintf("t_%06d", t);
      th.AccountID = acct;
      th.ProviderID = base::Sprintf("thr_%06d", t);
      std::vector<model::Message> msgs;
      int n = size[static_cast<size_t>(t)];
      if (home == "f_a3_spam") {
        n = std::min(n, kSpamMessages - spam_messages);
        spam_messages += n;
      }
      if (a == 2 && home == "f_a2_inbox" && archive_threads < kArchiveThreads) {
        archive_threads_.push_back(th.ID);
        ++archive_threads;
      }
      base::Time first =
          base::Time{} +
          std::chrono::seconds(1'640'995'200 + static_cast<int64_t>(rng() % 94'608'000));
      for (int k = 0; k < n; ++k) {
        model::Message m;
        m.ID = base::Sprintf("m_%07d", serial);
        m.ProviderID = base::Sprintf("p_%07d", serial);
        ++serial;
        m.AccountID = acct;
        m.ThreadID = th.ID;
        m.From = {{"Ann Example", "ann@example.com"}};
        m.Subject = k == 0 ? "Quarterly update" : "Re: Quarterly update";
        m.Date = base::FormatRFC3339(first + std::chrono::hours(k * 7));
        m.Unread = all_unread || rng() % 100 < 15;
        m.FolderIDs = {home};
        msgs.push_back(std::move(m));
      }
      chunk.emplace_back(std::move(th), std::move(msgs));
      if (chunk.size() == 60) flush();
    }
    if (!chunk.empty()) flush();
  }

  std::string dir_;
  std::unique_ptr<db::DB> rw_;
  std::unique_ptr<sync::Engine> engine_;
  secret::MemoryStore secrets_;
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
    TimeHeld(state, w, "a1", [&] { return w.actions().MarkAllRead({w.folder_, false}); });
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

void BM_EmptySpam1200(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    TimeHeld(state, w, "a3", [&] { return w.actions().EmptySpam(w.spam3_); });
  }
}

BENCHMARK(BM_MarkAllRead10k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Archive1200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Once: the spam folder is empty afterwards.
BENCHMARK(BM_EmptySpam1200)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace varlo::service
