// Delta passes of an IMAP account through the provider and the sync engine,
// one step of flags.sh per run (VARLO_BENCH_STEP):
//   fill    the first fill (each folder's newest window) into a fresh
//           database; with VARLO_BENCH_STORE=all the rest of the account too
//   pass    one delta pass on the database as it is (timed)
// With VARLO_BENCH_WHOLE=1 the pass fetches every changed message whole (the
// provider without its flag reads), for the figure before flag reads.
//
// Environment as fill_bench: VARLO_BENCH_HOST, VARLO_BENCH_PORT (implicit
// TLS), VARLO_BENCH_CA, VARLO_BENCH_USER, VARLO_BENCH_PASSWORD,
// VARLO_BENCH_DIR (the database's folder).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "internal/db/db.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/whole_fetches_test.h"
#include "internal/sync/engine.h"

namespace {

using namespace varlo;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string NoSnippet(std::string_view, std::string_view) { return ""; }

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int64_t Count(db::DB& db, const char* sql) {
  int64_t n = 0;
  (void)db.QueryRow(base::Context::Background(), sql).Scan(n);
  return n;
}

void BM_Step(benchmark::State& state) {
  if (Env("VARLO_BENCH_HOST").empty()) {
    state.SkipWithError("VARLO_BENCH_HOST is not set (run bench/imapprovider/flags.sh)");
    return;
  }
  const base::Context bg = base::Context::Background();
  const std::string step = Env("VARLO_BENCH_STEP");
  for (auto _ : state) {
    auto db = db::Open(bg, Env("VARLO_BENCH_DIR") + "/varlo.db", NoSnippet);
    if (!db) return state.SkipWithError(db.error().text().c_str());
    model::IMAPSettings settings;
    settings.IMAP = {.Host = Env("VARLO_BENCH_HOST"),
                     .Port = std::stoi(Env("VARLO_BENCH_PORT")),
                     .Security = "tls",
                     .Username = Env("VARLO_BENCH_USER")};
    imapprovider::Options opts;
    opts.TLSConfig = netconn::TLSConfig{.ca_file = Env("VARLO_BENCH_CA")};
    auto adapter = imapprovider::Adapter::New(
        settings, {.IMAPPassword = Env("VARLO_BENCH_PASSWORD")}, "bench@example.org", opts);
    imapprovider::WholeFetches whole(*adapter);
    provider::Provider& p =
        Env("VARLO_BENCH_WHOLE") == "1" ? static_cast<provider::Provider&>(whole) : *adapter;
    auto engine = sync::New(**db);

    if (step == "fill") {
      if (auto st = (*db)->Exec(bg,
                                "INSERT INTO accounts (id, kind, email) VALUES "
                                "('a_1', 'imap', 'bench@example.org')");
          !st) {
        return state.SkipWithError(st.error().text().c_str());
      }
      auto [fill, st] = engine->DeltaSyncWithFolderRefresh(bg, "a_1", p, true);
      if (!st) return state.SkipWithError(st.error().text().c_str());
      if (Env("VARLO_BENCH_STORE") == "all") {
        std::set<std::string> have;
        auto rows = (*db)->Query(bg, "SELECT provider_id FROM messages");
        if (!rows) return state.SkipWithError(rows.error().text().c_str());
        while (rows->Next()) {
          std::string id;
          (void)rows->Scan(id);
          have.insert(id);
        }
        auto folders = adapter->ListFolders(bg);
        if (!folders) return state.SkipWithError(folders.error().text().c_str());
        std::vector<std::string> rest;
        for (const auto& f : *folders) {
          auto ids = adapter->ListWindow(bg, {.FolderProviderID = f.ProviderID});
          if (!ids) return state.SkipWithError(ids.error().text().c_str());
          for (auto& id : *ids)
            if (!have.contains(id)) rest.push_back(std::move(id));
        }
        for (size_t at = 0; at < rest.size(); at += 50) {
          std::vector<std::string> chunk(rest.begin() + at,
                                         rest.begin() + std::min(rest.size(), at + 50));
          if (auto st2 = engine->FetchAndStore(bg, "a_1", p, chunk); !st2)
            return state.SkipWithError(st2.error().text().c_str());
        }
      }
    } else if (step == "pass") {
      auto t0 = std::chrono::steady_clock::now();
      auto [res, st] = engine->DeltaSyncWithFolderRefresh(bg, "a_1", p, false);
      auto t1 = std::chrono::steady_clock::now();
      if (!st) return state.SkipWithError(st.error().text().c_str());
      state.counters["pass_s"] = Seconds(t1 - t0);
    } else {
      return state.SkipWithError("VARLO_BENCH_STEP is neither fill nor pass");
    }
    state.counters["stored"] = static_cast<double>(Count(**db, "SELECT COUNT(*) FROM messages"));
    state.counters["unread"] =
        static_cast<double>(Count(**db, "SELECT COUNT(*) FROM messages WHERE unread = 1"));
    (void)adapter->Close();
    engine.reset();
    (void)(*db)->Close();
  }
}
BENCHMARK(BM_Step)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
