// The first fill of an IMAP account from a real server through the IMAP
// provider and the sync engine into a fresh database (sanitising, search
// indexing and durable commits included), then a delta pass with nothing to
// do. fill.sh starts Dovecot with the mail, runs this once and mbsync as the
// reference, and prints both.
//
// Environment: VARLO_BENCH_HOST, VARLO_BENCH_PORT (implicit TLS),
// VARLO_BENCH_CA (the server's CA file), VARLO_BENCH_USER,
// VARLO_BENCH_PASSWORD, VARLO_BENCH_DIR (where the database goes).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "internal/db/db.h"
#include "internal/provider/imap/adapter.h"
#include "internal/sync/engine.h"

namespace {

using namespace varlo;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The program computes snippets on its own path; the engine's stored
// snippet comes from the provider.
std::string NoSnippet(std::string_view, std::string_view) { return ""; }

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_FillThenNoop(benchmark::State& state) {
  if (Env("VARLO_BENCH_HOST").empty()) {
    state.SkipWithError("VARLO_BENCH_HOST is not set (run bench/imapprovider/fill.sh)");
    return;
  }
  const base::Context bg = base::Context::Background();
  for (auto _ : state) {
    std::string path = Env("VARLO_BENCH_DIR") + "/varlo.db";
    auto db = db::Open(bg, path, NoSnippet);
    if (!db) return state.SkipWithError(db.error().text().c_str());
    if (auto st = (*db)->Exec(bg,
                              "INSERT INTO accounts (id, kind, email) VALUES "
                              "('a_1', 'imap', 'bench@example.org')");
        !st) {
      return state.SkipWithError(st.error().text().c_str());
    }
    model::IMAPSettings settings;
    settings.IMAP = {.Host = Env("VARLO_BENCH_HOST"),
                     .Port = std::stoi(Env("VARLO_BENCH_PORT")),
                     .Security = "tls",
                     .Username = Env("VARLO_BENCH_USER")};
    imapprovider::Options opts;
    opts.TLSConfig = netconn::TLSConfig{.ca_file = Env("VARLO_BENCH_CA")};
    auto adapter = imapprovider::Adapter::New(
        settings, {.IMAPPassword = Env("VARLO_BENCH_PASSWORD")}, "bench@example.org", opts);
    auto engine = sync::New(**db);

    auto t0 = std::chrono::steady_clock::now();
    auto [fill, st] = engine->DeltaSyncWithFolderRefresh(bg, "a_1", *adapter, true);
    auto t1 = std::chrono::steady_clock::now();
    if (!st) return state.SkipWithError(st.error().text().c_str());
    auto [noop, st2] = engine->DeltaSyncWithFolderRefresh(bg, "a_1", *adapter, false);
    auto t2 = std::chrono::steady_clock::now();
    if (!st2) return state.SkipWithError(st2.error().text().c_str());
    int64_t stored = 0;
    (void)(*db)->QueryRow(bg, "SELECT COUNT(*) FROM messages").Scan(stored);

    // The first fill takes each folder's newest window; the rest of the
    // account, fetched and stored the same way, makes the whole copy that
    // mbsync's pull is compared with.
    auto t3 = std::chrono::steady_clock::now();
    std::set<std::string> have;
    {
      auto rows = (*db)->Query(bg, "SELECT provider_id FROM messages");
      if (!rows) return state.SkipWithError(rows.error().text().c_str());
      while (rows->Next()) {
        std::string id;
        (void)rows->Scan(id);
        have.insert(id);
      }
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
      if (auto st3 = engine->FetchAndStore(bg, "a_1", *adapter, chunk); !st3)
        return state.SkipWithError(st3.error().text().c_str());
    }
    auto t4 = std::chrono::steady_clock::now();
    int64_t all = 0;
    (void)(*db)->QueryRow(bg, "SELECT COUNT(*) FROM messages").Scan(all);
    state.counters["fill_s"] = Seconds(t1 - t0);
    state.counters["noop_s"] = Seconds(t2 - t1);
    state.counters["rest_s"] = Seconds(t4 - t3);
    state.counters["messages"] = static_cast<double>(stored);
    state.counters["all_messages"] = static_cast<double>(all);
    (void)adapter->Close();
    engine.reset();
    (void)(*db)->Close();
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_FillThenNoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
