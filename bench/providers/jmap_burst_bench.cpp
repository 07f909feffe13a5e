// A burst of 5,000 new messages on a JMAP account (Cyrus on loopback),
// applied by one delta pass of the sync engine into a fresh database:
// Email/changes walked page by page, the messages fetched, sanitised,
// threaded and indexed. Before, a pass took one page of 500 changes and the
// rest waited a poll interval per page.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "cyrus/cyrus.h"
#include "internal/base/format.h"
#include "internal/db/db.h"
#include "internal/provider/jmap/adapter.h"
#include "internal/sync/engine.h"

namespace {

using namespace varlo;

constexpr int kBurst = 5000;

// Stands in for the snippet function that db::Open takes, so making previews adds nothing to the
// measured pass.
std::string NoSnippet(std::string_view, std::string_view) { return ""; }

// The burst made on the server by Email/set, a hundred messages a call:
// list digests with a small HTML body each.
base::Status MakeBurst(jmap::Adapter& a, const base::Context& ctx, const std::string& inbox) {
  // kBurst has to be a multiple of 100, because each round creates a full hundred: 5,000 takes 50
  // calls, while 5,050 would create 5,100 messages.
  for (int done = 0; done < kBurst; done += 100) {
    jmap::JSON create = jmap::JSON::object();
    for (int i = 0; i < 100; ++i) {
      int n = done + i;
      // Creation ids e0 to e99 only need to be unique within one call, so every round uses them
      // again. The Message-ID comes from n and differs across the burst, while n % 40 spreads it
      // over 40 senders with 125 messages each. The partId in htmlBody must equal the key in
      // bodyValues, which is how the server finds the text.
      create[base::Sprintf("e%d", i)] = {
          {"mailboxIds", {{inbox, true}}},
          {"from", {{{"name", "List"}, {"email", base::Sprintf("list%d@example.org", n % 40)}}}},
          {"to", {{{"email", "me@example.com"}}}},
          {"subject", base::Sprintf("Digest %d", n)},
          {"messageId", {base::Sprintf("digest-%d@example.org", n)}},
          {"receivedAt", "2026-03-02T10:00:00Z"},
          {"htmlBody", {{{"partId", "1"}, {"type", "text/html"}}}},
          {"bodyValues",
           {{"1",
             {{"value", base::Sprintf("<table><tr><td><p>Issue %d of the list digest, with "
                                      "the week's threads.</p></td></tr></table>",
                                      n)}}}}}};
    }
    auto answer = TRY(a.call(ctx, "Email/set",
                             {{"Email/set", {{"accountId", a.accountID()}, {"create", create}}}}));
    const jmap::JSON* set = TRY(jmap::firstResponse(answer, "Email/set"));
    // Email/set can succeed as a call and still refuse single messages, which it lists in
    // notCreated. Without this check the burst could be short and the pass would look faster than
    // it is.
    if (set->contains("notCreated") && !(*set)["notCreated"].empty()) {
      return base::Errorf("Email/set refused: %s", (*set)["notCreated"].dump());
    }
  }
  return base::Ok();
}

void BM_JMAPBurstInOnePass(benchmark::State& state) {
  const base::Context bg = base::Context::Background();
  auto server = cyrustest::Server::Start({"burst"});
  if (!server) return state.SkipWithError(server.error().text().c_str());
  auto adapter =
      jmap::Adapter::New(bg, (*server)->sessionURL(), (*server)->Token("burst"), nullptr);
  if (!adapter) return state.SkipWithError(adapter.error().text().c_str());
  auto folders = (*adapter)->ListFolders(bg);
  if (!folders) return state.SkipWithError(folders.error().text().c_str());
  std::string inbox;
  for (const auto& f : *folders) {
    if (f.Role == "inbox") inbox = f.ProviderID;
  }
  // The process id keeps two runs at the same time from sharing a database.
  std::string dir =
      std::filesystem::temp_directory_path() / ("varlo-burst-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    auto db = db::Open(bg, dir + "/varlo.db", NoSnippet);
    if (!db) return state.SkipWithError(db.error().text().c_str());
    (void)(*db)->Exec(bg,
                      "INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'fastmail', 'burst')");
    auto engine = sync::New(**db);
    // This untimed pass runs before the burst exists and brings the new database up to the
    // server's present state, so the timed pass has the burst to apply and not the account's
    // earlier contents.
    if (auto st = engine->DeltaSync(bg, "a_1", **adapter); !st) {
      return state.SkipWithError(st.error().text().c_str());
    }
    if (auto st = MakeBurst(**adapter, bg, inbox); !st) {
      return state.SkipWithError(st.error().text().c_str());
    }
    // The clock starts after the burst is made. The benchmark's own time also covers opening the
    // database, the first pass and MakeBurst, so pass_s is the figure to read.
    auto t0 = std::chrono::steady_clock::now();
    auto st = engine->DeltaSync(bg, "a_1", **adapter);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st) return state.SkipWithError(st.error().text().c_str());
    int64_t stored = 0, pending = 0;
    (void)(*db)->QueryRow(bg, "SELECT COUNT(*) FROM messages").Scan(stored);
    (void)(*db)->QueryRow(bg, "SELECT COUNT(*) FROM sync_backlog").Scan(pending);
    // These two show whether the time is for the whole job: a complete pass stores at least 5,000
    // messages and leaves 0 in the backlog.
    state.counters["pass_s"] = secs;
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["left_for_later"] = static_cast<double>(pending);
    // The engine was made over this database, so it is destroyed before the database closes.
    engine.reset();
    (void)(*db)->Close();
  }
  std::filesystem::remove_all(dir);
}
// One iteration is a requirement: the database file is removed only after the loop, so a second
// round would start from the first one's rows.
BENCHMARK(BM_JMAPBurstInOnePass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
