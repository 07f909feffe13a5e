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

#include "bench_account.h"

namespace {

using namespace varlo;
using benchaccount::Env;
using benchaccount::Seconds;

void BM_FillThenNoop(benchmark::State& state) {
  if (Env("VARLO_BENCH_HOST").empty()) {
    state.SkipWithError("VARLO_BENCH_HOST is not set (run bench/imapprovider/fill.sh)");
    return;
  }
  const base::Context bg = base::Context::Background();
  for (auto _ : state) {
    std::string path = Env("VARLO_BENCH_DIR") + "/varlo.db";
    auto db = db::Open(bg, path, benchaccount::NoSnippet);
    if (!db) return state.SkipWithError(db.error().text().c_str());
    if (auto st = benchaccount::AddAccount(**db); !st) {
      return state.SkipWithError(st.error().text().c_str());
    }
    auto adapter = benchaccount::NewAdapter();
    auto engine = sync::New(**db);

    auto t0 = std::chrono::steady_clock::now();
    auto [fill, st] =
        engine->DeltaSyncWithFolderRefresh(bg, benchaccount::kAccountID, *adapter, true);
    auto t1 = std::chrono::steady_clock::now();
    if (!st) return state.SkipWithError(st.error().text().c_str());
    auto [noop, st2] =
        engine->DeltaSyncWithFolderRefresh(bg, benchaccount::kAccountID, *adapter, false);
    auto t2 = std::chrono::steady_clock::now();
    if (!st2) return state.SkipWithError(st2.error().text().c_str());
    int64_t stored = 0;
    (void)(*db)->QueryRow(bg, "SELECT COUNT(*) FROM messages").Scan(stored);

    // The first fill takes each folder's newest window; the rest of the
    // account, fetched and stored the same way, makes the whole copy that
    // mbsync's pull is compared with.
    auto t3 = std::chrono::steady_clock::now();
    if (auto st3 = benchaccount::StoreRest(**db, *engine, *adapter, *adapter); !st3) {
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
