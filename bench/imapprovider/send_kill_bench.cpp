// Sends and draft uploads killed at random points, against a real Dovecot
// and a Postfix delivering into it over LMTP, restarted until the outbox is
// empty. Each series: 20 drafts with an attachment, 10 of them uploaded
// first, 3 of those saved again, then all 20 sent. Every run of the outbox
// of a phase but the last is killed with SIGKILL, either at a random point
// the engine reports (a step recorded, a server call returned and not yet
// recorded, the SMTP data written) or after a random delay (mid-SMTP,
// mid-upload); the last runs the outbox to its end. After each phase the
// servers are checked.
//
// Counters: kills, lost (a send never delivered), sent_dupes and
// draft_dupes (a second copy in Sent, or of one draft in Drafts),
// stray_drafts (a draft left once its message was sent), second_deliveries
// (extra copies bob received), window_kills (kills whose last point lay in
// the acceptance window), unexplained_deliveries (second deliveries of a
// message no kill in its window explains: must be 0), and the window itself
// on undisturbed sends: from the SMTP data written to the acceptance
// committed, in milliseconds (p50, p99, max).
//
// Environment: VARLO_BENCH_SERIES (default 16), VARLO_BENCH_SEED.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "internal/provider/imap/resume_test.h"

namespace {

using namespace varlo;
using namespace varlo::imapprovider::resumetest;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Tally {
  int kills = 0;
  int window_kills = 0;
  int lost = 0;
  int sent_dupes = 0;
  int draft_dupes = 0;
  int stray_drafts = 0;
  int second_deliveries = 0;
  int unexplained = 0;
  int failures = 0;  // runs or checks that went wrong outside the counts
  std::vector<double> window_ms;
  // Message-IDs with a kill inside their acceptance window.
  std::map<std::string, int> window_kills_by_message;
};

constexpr int kKilledRuns = 12;

// Runs the outbox, killing runs at random, until one ends on its own.
void RunKilled(const Servers& servers, const Profile& profile, std::mt19937& rng, Tally& t) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    std::function<bool(std::string_view)> stop;
    std::chrono::microseconds delay{};
    // The first dozen runs of a phase are all killed, half at a point,
    // half after a delay; then one runs to its end.
    int mode = attempt < kKilledRuns ? std::uniform_int_distribution<int>(0, 1)(rng) : 2;
    if (mode == 0) {
      int nth = std::uniform_int_distribution<int>(1, 24)(rng);
      auto seen = std::make_shared<int>(0);
      stop = [nth, seen](std::string_view) { return ++*seen == nth; };
    } else if (mode == 1) {
      delay = std::chrono::microseconds(std::uniform_int_distribution<int>(1, 400000)(rng));
    }
    OutboxRun run = RunOutbox(servers, profile, stop, 5, delay);
    // Undisturbed sends give the window's length.
    std::map<std::string, int64_t> written;
    for (const Point& p : run.points) {
      if (p.name == "send:data-written") written[p.message_id] = p.at_ns;
      if (p.name == "send:submitted" && written.count(p.message_id)) {
        t.window_ms.push_back((p.at_ns - written[p.message_id]) / 1e6);
      }
    }
    if (run.killed) {
      ++t.kills;
      if (!run.points.empty() && InAcceptanceWindow(run.points.back().name)) {
        ++t.window_kills;
        ++t.window_kills_by_message[run.points.back().message_id];
      }
      continue;
    }
    if (!run.ok) ++t.failures;
    return;
  }
  ++t.failures;
}

int CountOr(base::Result<int> n, Tally& t) {
  if (!n) {
    ++t.failures;
    return 0;
  }
  return *n;
}

void Series(const Servers& servers, int series, std::mt19937& rng, Tally& t) {
  auto profile = Profile::Create();
  if (!profile) {
    ++t.failures;
    return;
  }
  Profile& p = **profile;
  auto subject = [&](int i) { return base::Sprintf("series %d mail %d", series, i); };
  for (int i = 0; i < 20; ++i) {
    if (!p.AddDraft(base::Sprintf("d_%d", i), subject(i), base::Sprintf("text-%d-%d", series, i)))
      ++t.failures;
  }
  for (int i = 0; i < 10; ++i) (void)p.Enqueue("save_draft", base::Sprintf("d_%d", i));
  RunKilled(servers, p, rng, t);
  for (int i = 0; i < 3; ++i) {
    (void)p.Edit(base::Sprintf("d_%d", i), base::Sprintf("again-%d-%d", series, i));
    (void)p.Enqueue("save_draft", base::Sprintf("d_%d", i));
  }
  RunKilled(servers, p, rng, t);
  for (int i = 0; i < 10; ++i) {
    imap::SearchCriteria c;
    c.Header = {{"Subject", subject(i)}};
    int copies = CountOr(servers.Count("tester", "Drafts", c), t);
    if (copies > 1) t.draft_dupes += copies - 1;
    if (copies == 0) ++t.failures;
  }
  std::vector<std::string> sends;
  for (int i = 0; i < 20; ++i) {
    auto id = p.Enqueue("send", base::Sprintf("d_%d", i));
    if (id) sends.push_back(*id);
  }
  RunKilled(servers, p, rng, t);
  for (int i = 0; i < 20; ++i) {
    imap::SearchCriteria c;
    c.Header = {{"Subject", subject(i)}};
    t.stray_drafts += CountOr(servers.Count("tester", "Drafts", c), t);
  }
  for (const std::string& id : sends) {
    int delivered = CountOr(servers.Delivered(id), t);
    if (delivered == 0) ++t.lost;
    if (delivered > 1) {
      t.second_deliveries += delivered - 1;
      int explained = t.window_kills_by_message[id];
      if (delivered - 1 > explained) t.unexplained += delivered - 1 - explained;
    }
    int copies = CountOr(servers.Count("tester", "Sent", "Message-ID", "<" + id + ">"), t);
    if (copies > 1) t.sent_dupes += copies - 1;
    if (copies == 0) ++t.failures;
  }
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

void BM_SendKillSeries(benchmark::State& state) {
  auto servers = Servers::Start();
  if (!servers) {
    state.SkipWithError(servers.error().text().c_str());
    return;
  }
  std::mt19937 rng(EnvInt("VARLO_BENCH_SEED", 51));
  int series = EnvInt("VARLO_BENCH_SERIES", 16);
  Tally t;
  for (auto _ : state) {
    for (int s = 0; s < series; ++s) Series(*servers, s, rng, t);
  }
  state.counters["series"] = series;
  state.counters["kills"] = t.kills;
  state.counters["window_kills"] = t.window_kills;
  state.counters["lost"] = t.lost;
  state.counters["sent_dupes"] = t.sent_dupes;
  state.counters["draft_dupes"] = t.draft_dupes;
  state.counters["stray_drafts"] = t.stray_drafts;
  state.counters["second_deliveries"] = t.second_deliveries;
  state.counters["unexplained_deliveries"] = t.unexplained;
  state.counters["failures"] = t.failures;
  state.counters["window_ms_p50"] = Percentile(t.window_ms, 0.5);
  state.counters["window_ms_p99"] = Percentile(t.window_ms, 0.99);
  state.counters["window_ms_max"] = Percentile(t.window_ms, 1.0);
  state.counters["window_samples"] = static_cast<double>(t.window_ms.size());
}
BENCHMARK(BM_SendKillSeries)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
