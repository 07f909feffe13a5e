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
#include <string>

#include "bench_account.h"
#include "internal/provider/imap/whole_fetches_test.h"

namespace {

using namespace varlo;
using benchaccount::Env;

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
    auto db = db::Open(bg, Env("VARLO_BENCH_DIR") + "/varlo.db", benchaccount::NoSnippet);
    if (!db) return state.SkipWithError(db.error().text().c_str());
    auto adapter = benchaccount::NewAdapter();
    imapprovider::WholeFetches whole(*adapter);
    provider::Provider& p =
        Env("VARLO_BENCH_WHOLE") == "1" ? static_cast<provider::Provider&>(whole) : *adapter;
    auto engine = sync::New(**db);

    if (step == "fill") {
      if (auto st = benchaccount::AddAccount(**db); !st) {
        return state.SkipWithError(st.error().text().c_str());
      }
      auto [fill, st] = engine->DeltaSyncWithFolderRefresh(bg, benchaccount::kAccountID, p, true);
      if (!st) return state.SkipWithError(st.error().text().c_str());
      if (Env("VARLO_BENCH_STORE") == "all") {
        if (auto st2 = benchaccount::StoreRest(**db, *engine, *adapter, p); !st2) {
          return state.SkipWithError(st2.error().text().c_str());
        }
      }
    } else if (step == "pass") {
      auto t0 = std::chrono::steady_clock::now();
      auto [res, st] = engine->DeltaSyncWithFolderRefresh(bg, benchaccount::kAccountID, p, false);
      auto t1 = std::chrono::steady_clock::now();
      if (!st) return state.SkipWithError(st.error().text().c_str());
      state.counters["pass_s"] = benchaccount::Seconds(t1 - t0);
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
