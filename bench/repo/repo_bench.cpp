// The local store at the size of a well-used mailbox (the corpus of
// corpus.h: 100,000 messages in 30,000 threads over 3 accounts and 40
// folders). The reads go through the read-only handle, as the services do.
//
// Measured: storing (messages per second), recomputing 10,000 threads, the
// first and the 50th page of a folder list and of All Inboxes (200 rows), an
// unread-only page, the sidebar counts (warm, and on a freshly opened read
// handle), opening the read handle to the first page, and the first page
// (warm, and on a freshly opened read handle) and the count of local searches: a common word, a
// rare word, a word matching nothing, a prefix, "from:" a full address and a name part, "subject:"
// a word, each unscoped, in one folder, in All Inboxes and unread only.
//
// BM_Import stores mail-shaped messages (plain text and HTML newsletters)
// through the sync engine's own path (fetch from a fake provider, sanitise,
// store, index, recompute) in batches of 200 into a fresh database and
// reports the rate and the bytes written per message of every 10,000
// messages, the bytes the process wrote and the database size against the
// size of the mail, and the CPU time of the storing thread per message
// (the one writer: parsing and sanitising run on the prepare pool).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bytes_written.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/model/search.h"
#include "internal/provider/providertest/fake_provider.h"
#include "internal/repo/folders.h"
#include "internal/repo/messages.h"
#include "internal/repo/search.h"
#include "internal/repo/threads.h"
#include "internal/sync/engine.h"

#include "corpus.h"

namespace varlo::repo {
namespace {

// ---- lists ----

ThreadQuery FolderQuery() {
  ThreadQuery q;
  q.FolderID = C().account(0).by_role.at("inbox");
  q.Limit = kPageRows;
  return q;
}

ThreadQuery InboxesQuery() {
  ThreadQuery q;
  q.AllInboxes = true;
  q.Limit = kPageRows;
  return q;
}

// The query of page `n` (1-based), found by walking the pages before it.
ThreadQuery NthPage(ThreadQuery q, int n) {
  Threads threads(C().ro());
  for (int page = 1; page < n; ++page) {
    auto items = threads.List(Bg(), q);
    if (!items || items->empty()) {
      fprintf(stderr, "list ends before page %d\n", n);
      abort();
    }
    q.After = *DecodeThreadCursor(items->back().Cursor);
  }
  return q;
}

void RunList(benchmark::State& state, const ThreadQuery& q) {
  Threads threads(C().ro());
  size_t rows = 0;
  for (auto _ : state) {
    auto items = threads.List(Bg(), q);
    if (!items) state.SkipWithError(items.error().text().c_str());
    rows = items ? items->size() : 0;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_FolderListFirstPage(benchmark::State& state) { RunList(state, FolderQuery()); }
void BM_FolderListPage50(benchmark::State& state) { RunList(state, NthPage(FolderQuery(), 50)); }
void BM_AllInboxesFirstPage(benchmark::State& state) { RunList(state, InboxesQuery()); }
void BM_AllInboxesPage50(benchmark::State& state) { RunList(state, NthPage(InboxesQuery(), 50)); }
void BM_AllInboxesUnreadFirstPage(benchmark::State& state) {
  ThreadQuery q = InboxesQuery();
  q.UnreadOnly = true;
  RunList(state, q);
}

void BM_SidebarCounts(benchmark::State& state) {
  Folders folders(C().ro());
  for (auto _ : state) {
    auto all = folders.ListAllWithCounts(Bg());
    if (!all) state.SkipWithError(all.error().text().c_str());
    benchmark::DoNotOptimize(all);
  }
}

void BM_SidebarCountsAfterReopen(benchmark::State& state) {
  for (auto _ : state) {
    auto ro = db::OpenReadOnly(C().path());
    if (!ro) {
      state.SkipWithError(ro.error().text().c_str());
      break;
    }
    Folders folders(**ro);
    auto all = folders.ListAllWithCounts(Bg());
    if (!all) state.SkipWithError(all.error().text().c_str());
    benchmark::DoNotOptimize(all);
    state.PauseTiming();
    (void)(*ro)->Close();
    state.ResumeTiming();
  }
}

// What the window waits for at start: the read handle, the sidebar and the
// first 50 rows of the inbox.
void BM_ReopenToFirstPage(benchmark::State& state) {
  for (auto _ : state) {
    auto ro = db::OpenReadOnly(C().path());
    if (!ro) {
      state.SkipWithError(ro.error().text().c_str());
      break;
    }
    auto all = Folders(**ro).ListAllWithCounts(Bg());
    ThreadQuery q = FolderQuery();
    q.Limit = 50;
    auto items = Threads(**ro).List(Bg(), q);
    if (!all || !items) state.SkipWithError("reopen: read failed");
    benchmark::DoNotOptimize(items);
    state.PauseTiming();
    (void)(*ro)->Close();
    state.ResumeTiming();
  }
}

// ---- local search ----

struct SearchCase {
  std::string text;
  model::SearchField field;
};

const char* const kCaseNames[] = {"common_word",  "rare_word",      "no_match",    "prefix",
                                  "from_address", "from_name_part", "subject_word"};
const char* const kScopeNames[] = {"unscoped", "folder", "all_inboxes", "unread"};

SearchCase Case(int which) {
  switch (which) {
    case 0:
      return {"meeting", ""};
    case 1:
      return {kRareWord, ""};
    case 2:
      return {"zyzzogeton", ""};
    case 3:
      return {"proj", ""};
    case 4:
      return {model::JoinFieldQuery(C().top_sender().email, ""), "from"};
    case 5: {
      const std::string& name = C().top_sender().name;
      return {model::JoinFieldQuery(name.substr(name.find(' ') + 1), ""), "from"};
    }
    default:
      return {"budget", "subject"};
  }
}

SearchQuery Scope(int which) {
  SearchQuery q;
  if (which == 1) q.FolderID = C().account(0).by_role.at("inbox");
  if (which == 2) q.AllInboxes = true;
  if (which == 3) q.UnreadOnly = true;
  return q;
}

void BM_SearchFirstPage(benchmark::State& state) {
  const SearchCase c = Case(static_cast<int>(state.range(0)));
  Search search(C().ro());
  SearchQuery q = Scope(static_cast<int>(state.range(1)));
  q.Field = c.field;
  size_t hits = 0;
  for (auto _ : state) {
    auto page = search.Page(Bg(), c.text, q);
    if (!page) state.SkipWithError(page.error().text().c_str());
    hits = page ? page->size() : 0;
  }
  state.SetLabel(std::string(kCaseNames[state.range(0)]) + " " + kScopeNames[state.range(1)]);
  state.counters["hits"] = static_cast<double>(hits);
}

// Bytes this process has read through system calls so far: on a newly
// opened handle, SQLite's page misses (each a read of one page).
int64_t BytesRead() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// The same first page on a read handle opened for it: nothing of the file
// is in SQLite's page cache yet (the system's file cache still is). The
// pages it reads are counted too: unlike the time, they do not depend on
// what else the machine is doing.
void BM_SearchFirstPageAfterReopen(benchmark::State& state) {
  const SearchCase c = Case(static_cast<int>(state.range(0)));
  SearchQuery q = Scope(static_cast<int>(state.range(1)));
  q.Field = c.field;
  size_t hits = 0;
  int64_t read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ro = db::OpenReadOnly(C().path());
    if (!ro) {
      state.SkipWithError(ro.error().text().c_str());
      break;
    }
    const int64_t read_before = BytesRead();
    state.ResumeTiming();
    auto page = Search(**ro).Page(Bg(), c.text, q);
    state.PauseTiming();
    read += BytesRead() - read_before;
    if (!page) state.SkipWithError(page.error().text().c_str());
    hits = page ? page->size() : 0;
    (void)(*ro)->Close();
    state.ResumeTiming();
  }
  state.SetLabel(std::string(kCaseNames[state.range(0)]) + " " + kScopeNames[state.range(1)]);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["pages_read"] = static_cast<double>(read) / 4096 /
                                 static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void BM_SearchCount(benchmark::State& state) {
  const SearchCase c = Case(static_cast<int>(state.range(0)));
  Search search(C().ro());
  SearchQuery q = Scope(static_cast<int>(state.range(1)));
  q.Field = c.field;
  int64_t n = 0;
  for (auto _ : state) {
    auto count = search.Count(Bg(), c.text, q);
    if (!count) state.SkipWithError(count.error().text().c_str());
    n = count ? *count : 0;
  }
  state.SetLabel(std::string(kCaseNames[state.range(0)]) + " " + kScopeNames[state.range(1)]);
  state.counters["threads"] = static_cast<double>(n);
}

// ---- import through the sync engine ----

using bench::BytesWritten;

std::string Newsletter(std::mt19937_64& rng, int i) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
      "body{margin:0;padding:0;background:#f4f4f4;font-family:Helvetica,Arial,sans-serif}"
      ".wrap{width:600px;margin:0 auto;background:#ffffff}"
      ".item h2{font-size:18px;margin:0 0 8px 0;color:#202124}"
      ".item p{font-size:14px;line-height:20px;color:#5f6368}"
      "@media (max-width:480px){.wrap{width:100%!important}}"
      "</style></head><body><table class=\"wrap\" role=\"presentation\"><tr><td>Digest #" +
      std::to_string(i) + "</td></tr>";
  for (int k = 0; k < 5; ++k) {
    html += "<tr class=\"item\"><td style=\"padding:16px 24px\"><h2>";
    html += kWords[60 + rng() % 90];
    html += "</h2><p>";
    for (int w = 0; w < 40; ++w) html += std::string(kWords[rng() % std::size(kWords)]) + " ";
    html += "</p><img src=\"https://img.example.com/p/" + std::to_string(i * 10 + k) +
            ".png\" width=\"552\" height=\"200\" alt=\"\"><p><a href=\"https://example.com/r?id=" +
            std::to_string(i) + "\">Read more</a></p></td></tr>";
  }
  return html + "</table><script>track()</script></body></html>";
}

// CPU time the calling thread has used.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_Import(benchmark::State& state) {
  int total = 100'000;
  if (const char* n = getenv("VARLO_REPO_BENCH_IMPORT")) total = atoi(n);
  // VARLO_REPO_BENCH_IMPORT_BATCH=<n> stores n messages per call (and so
  // per commit) in place of 200, for seeing what the batch size costs.
  int per_call = kChunk;
  if (const char* n = getenv("VARLO_REPO_BENCH_IMPORT_BATCH")) per_call = std::max(1, atoi(n));
  constexpr int kPerRate = 10'000;
  std::mt19937_64 rng(99);
  Zipf words(std::size(kWords), 1.05);
  Zipf people(std::size(kFirstNames) * std::size(kLastNames), 1.1);
  auto p = providertest::NewFakeProvider("me@example.com", providertest::kAllCapabilities);
  const char* const folders[] = {"INBOX", "Archive", "Sent", "Lists", "Work"};
  p->AddFolder({"INBOX", "Inbox", "", "inbox"});
  p->AddFolder({"Archive", "Archive", "", "archive"});
  p->AddFolder({"Sent", "Sent", "", "sent"});
  p->AddFolder({"Lists", "Lists", "", "custom"});
  p->AddFolder({"Work", "Work", "", "custom"});
  int64_t mail_bytes = 0;
  std::vector<std::string> ids;
  for (int i = 0; i < total; ++i) {
    provider::Message m;
    m.ProviderID = "m" + std::to_string(i);
    // Threads of one to a dozen messages, the sizes skewed small.
    m.ThreadProviderID = "t" + std::to_string(i - static_cast<int>(rng() % 3) * (i % 4));
    m.MessageID = "<" + m.ProviderID + "@mail.example>";
    m.FolderProviderIDs = {folders[rng() % 10 < 6 ? 0 : 1 + rng() % 4]};
    const size_t who = people(rng);
    const std::string first = kFirstNames[who % std::size(kFirstNames)];
    const std::string last = kLastNames[who / std::size(kFirstNames)];
    m.From = {{first + " " + last, first + "." + last + "@" + kDomains[who % std::size(kDomains)]}};
    m.To = {{"Sam Rivers", "me@example.com"}};
    if (rng() % 4 == 0) m.Cc = {{"", "team" + std::to_string(rng() % 13) + "@example.com"}};
    for (int w = 0; w < 5; ++w)
      m.Subject += std::string(w ? " " : "") + kWords[20 + words(rng) % 130];
    m.Date = base::Sprintf("20%02d-%02d-%02dT%02d:%02d:00Z", 22 + i * 3 / total, 1 + rng() % 12,
                           1 + rng() % 28, rng() % 24, rng() % 60);
    m.Unread = rng() % 5 == 0;
    if (i % 4 == 0) {
      m.HTML = Newsletter(rng, i);
    } else {
      for (int w = 0, n = 40 + static_cast<int>(rng() % 200); w < n; ++w) {
        m.Text += std::string(w ? (w % 14 ? " " : ".\n") : "") + kWords[words(rng)];
      }
    }
    m.Snippet = (m.Text.empty() ? m.Subject : m.Text).substr(0, 140);
    // What the message weighs as mail: its headers and its body.
    mail_bytes += 400 + static_cast<int64_t>(m.Subject.size() + m.HTML.size() + m.Text.size());
    ids.push_back(m.ProviderID);
    p->PutMessage(std::move(m));
  }

  for (auto _ : state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varlo-import-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    const std::string path = tmpl + "/varlo.db";
    auto db = db::Open(Bg(), path, [](std::string_view text, std::string_view html) {
      return std::string((text.empty() ? html : text).substr(0, 200));
    });
    if (!db) {
      state.SkipWithError(db.error().text().c_str());
      break;
    }
    (void)(*db)->Exec(Bg(),
                      "INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'imap', "
                      "'me@example.com')");
    Folders local(**db);
    for (const char* f : folders) {
      const std::string role = std::string(f) == "INBOX"     ? "inbox"
                               : std::string(f) == "Archive" ? "archive"
                               : std::string(f) == "Sent"    ? "sent"
                                                             : "custom";
      (void)local.Upsert(Bg(), {.ID = std::string("f_") + f,
                                .AccountID = "a_1",
                                .ProviderID = f,
                                .Name = f,
                                .Role = role});
    }
    auto engine = sync::New(**db);
    const int64_t written_before = BytesWritten();
    const double cpu_before = ThreadCPUSeconds();
    auto start = std::chrono::steady_clock::now();
    auto lap = start;
    int64_t lap_written = written_before;
    for (int i = 0; i < total; i += per_call) {
      std::vector<std::string> batch(ids.begin() + i, ids.begin() + std::min(total, i + per_call));
      auto st = engine->FetchAndStore(Bg(), "a_1", *p, batch);
      if (!st) {
        state.SkipWithError(st.error().text().c_str());
        break;
      }
      if ((i + per_call) % kPerRate == 0) {
        const auto now = std::chrono::steady_clock::now();
        state.counters["msgs_per_s_to_" + std::to_string((i + per_call) / 1000) + "k"] =
            kPerRate / std::chrono::duration<double>(now - lap).count();
        // What each message of this stretch cost in bytes written (its
        // pages in the log, the checkpoints that copied them, the merges).
        const int64_t written_now = BytesWritten();
        state.counters["kb_written_per_msg_to_" + std::to_string((i + per_call) / 1000) + "k"] =
            static_cast<double>(written_now - lap_written) / kPerRate / 1e3;
        lap_written = written_now;
        lap = now;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["writer_cpu_ms_per_msg"] = (ThreadCPUSeconds() - cpu_before) * 1e3 / total;
    engine.reset();
    (void)(*db)->Exec(Bg(), "PRAGMA wal_checkpoint(TRUNCATE)");
    (void)(*db)->Close();
    const int64_t written = BytesWritten() - written_before;
    std::error_code ec;
    const auto db_bytes = static_cast<int64_t>(std::filesystem::file_size(path, ec));
    state.counters["msgs_per_s"] = total / seconds;
    state.counters["written_mb"] = static_cast<double>(written) / 1e6;
    state.counters["db_mb"] = static_cast<double>(db_bytes) / 1e6;
    state.counters["mail_mb"] = static_cast<double>(mail_bytes) / 1e6;
    state.counters["db_per_mail"] = static_cast<double>(db_bytes) / static_cast<double>(mail_bytes);
    // VARLO_REPO_BENCH_IMPORT_COPY=<file> keeps the imported database there
    // for looking at what takes its space.
    if (const char* copy = getenv("VARLO_REPO_BENCH_IMPORT_COPY")) {
      std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
    }
    std::filesystem::remove_all(tmpl, ec);
  }
}

// ---- writes (last: they grow the corpus) ----

void BM_RecomputeThreads10k(benchmark::State& state) {
  const std::vector<std::string> ids = C().ThreadIDs(10'000);
  for (auto _ : state) {
    for (size_t i = 0; i < ids.size(); i += kChunk) {
      auto st = db::WithTx(Bg(), C().rw(), [&](db::Tx& tx) -> base::Status {
        for (size_t j = i; j < std::min(ids.size(), i + kChunk); ++j) {
          TRY(recomputeThread(Bg(), tx, ids[j]));
        }
        return base::Ok();
      });
      if (!st) state.SkipWithError(st.error().text().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}

// What a user action waits for: one thread's read state committed with the
// disk sync user actions keep (its messages, the thread row and the folder
// counts in one transaction).
void BM_UserActionCommit(benchmark::State& state) {
  const std::vector<std::string> ids = C().ThreadIDs(64);
  Threads threads(C().rw());
  size_t i = 0;
  for (auto _ : state) {
    const std::string& id = ids[i % ids.size()];
    auto st = (i++ / ids.size()) % 2 ? threads.MarkUnread(Bg(), id) : threads.MarkRead(Bg(), id);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
}

void BM_StoreChunkOf200(benchmark::State& state) {
  state.counters["corpus_build_msgs_per_s"] = C().build_rate();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Generated> chunk = C().Fresh(kChunk);
    state.ResumeTiming();
    C().Store(chunk);
  }
  state.SetItemsProcessed(state.iterations() * kChunk);
}

BENCHMARK(BM_FolderListFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_FolderListPage50)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_AllInboxesFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_AllInboxesPage50)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_AllInboxesUnreadFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SidebarCounts)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_SidebarCountsAfterReopen)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_ReopenToFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SearchFirstPage)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), benchmark::CreateDenseRange(0, 3, 1)})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SearchFirstPageAfterReopen)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), benchmark::CreateDenseRange(0, 3, 1)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SearchCount)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), benchmark::CreateDenseRange(0, 3, 1)})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_RecomputeThreads10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UserActionCommit)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_StoreChunkOf200)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Import)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace varlo::repo
