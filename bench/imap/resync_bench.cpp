// A flags-only resync of one mailbox against a real server: log in, select
// the mailbox and take every message's UID and flags (UID FETCH 1:* (UID
// FLAGS)), as a sync engine does to learn flag changes. Process-wide CPU
// time counts the connection's reader thread too. resync.sh starts Dovecot
// with 10,000 messages, runs this and mbsync's resync of the same mailbox,
// and prints both.
//
// Environment: VARLO_BENCH_IMAP (host:port), VARLO_BENCH_USER,
// VARLO_BENCH_PASSWORD.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/types/fetch.h"

namespace {

using namespace varlo;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void BM_FlagsResync(benchmark::State& state) {
  std::string addr = Env("VARLO_BENCH_IMAP");
  if (addr.empty()) {
    state.SkipWithError("VARLO_BENCH_IMAP is not set (run bench/imap/resync.sh)");
    return;
  }
  int64_t messages = 0;
  for (auto _ : state) {
    auto client = imapclient::DialInsecure(base::Context::Background(), addr);
    if (!client) {
      state.SkipWithError(client.error().text().c_str());
      return;
    }
    auto& c = **client;
    if (!c.Login(Env("VARLO_BENCH_USER"), Env("VARLO_BENCH_PASSWORD"))->Wait() ||
        !c.Select("INBOX")->Wait()) {
      state.SkipWithError("login or select failed");
      return;
    }
    imap::FetchOptions fo;
    fo.UID = true;
    fo.Flags = true;
    auto fetch = c.Fetch(imap::UIDSet(imapnum::Set({{1, 0}})), &fo);
    while (auto msg = fetch->Next()) {
      while (imapclient::FetchItemData* item = msg->Next()) benchmark::DoNotOptimize(item);
      ++messages;
    }
    if (!fetch->Close()) {
      state.SkipWithError("fetch failed");
      return;
    }
    (void)c.Logout()->Wait();
  }
  state.counters["messages"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kAvgIterations);
}
// One resync per process, so that resync.sh times it whole like mbsync.
BENCHMARK(BM_FlagsResync)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
