// The read services as the page calls them, over the corpus of bench/repo
// (100,000 messages in 30,000 threads, 3 accounts, 40 folders): each
// benchmark makes the bound call and encodes its answer as the JSON text the
// page receives.
//
// Measured: the first and the 50th page (200 rows, the page's window) of the
// first account's inbox through Threads.List; a thread of 20 messages
// through Threads.Get; the sidebar of 3 accounts and 40 folders through
// Mailbox.Sidebar; the first page (the store's 50 rows) and the count of
// local searches through Search for a common word, a rare word and "from:"
// the busiest sender's address.
//
// Targets: a list page and the thread view within 10 ms at the median, the
// sidebar within 20 ms, a search's first page within 20 ms.
//
// The services log a line per call to standard error; run with it sent
// elsewhere (2>/dev/null) when reading the table.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/service/reading/search.h"
#include "internal/service/reading/sidebar.h"
#include "internal/service/reading/threads.h"

#include "../repo/corpus.h"

namespace varlo::service {
namespace {

using repo::C;

template <class T>
size_t Encoded(const T& value) {
  nlohmann::ordered_json j = value;
  std::string text = base::EncodeJSON(j);
  benchmark::DoNotOptimize(text);
  return text.size();
}

Threads& T() {
  static Threads threads(C().rw(), C().ro(), nullptr, nullptr, nullptr);
  return threads;
}

ThreadListInput Inbox() {
  return {.FolderID = C().account(0).by_role.at("inbox"), .Limit = repo::kPageRows};
}

void RunList(benchmark::State& state, const ThreadListInput& input) {
  size_t rows = 0, bytes = 0;
  for (auto _ : state) {
    auto page = T().List(input);
    if (!page) {
      state.SkipWithError(page.error().text().c_str());
      break;
    }
    rows = page->size();
    bytes = Encoded(*page);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["json_kb"] = static_cast<double>(bytes) / 1024;
}

void BM_ThreadsListFirstPage(benchmark::State& state) { RunList(state, Inbox()); }

void BM_ThreadsListPage50(benchmark::State& state) {
  ThreadListInput input = Inbox();
  for (int page = 1; page < 50; ++page) {
    auto rows = T().List(input);
    if (!rows || rows->empty()) {
      state.SkipWithError("the inbox ends before page 50");
      return;
    }
    input.After = rows->back().Cursor;
  }
  RunList(state, input);
}

void BM_ThreadsGet20Messages(benchmark::State& state) {
  std::string id;
  (void)C()
      .rw()
      .QueryRow(repo::Bg(),
                "SELECT id FROM threads WHERE message_count >= 20 "
                "ORDER BY message_count, id LIMIT 1")
      .Scan(id);
  size_t messages = 0, bytes = 0;
  for (auto _ : state) {
    auto detail = T().Get(id);
    if (!detail) {
      state.SkipWithError(detail.error().text().c_str());
      break;
    }
    messages = detail->Messages.size();
    bytes = Encoded(*detail);
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["json_kb"] = static_cast<double>(bytes) / 1024;
}

void BM_Sidebar(benchmark::State& state) {
  Mailbox mailbox(C().ro(), nullptr, [](int) {});
  size_t folders = 0;
  for (auto _ : state) {
    auto data = mailbox.Sidebar();
    if (!data) {
      state.SkipWithError(data.error().text().c_str());
      break;
    }
    folders = 0;
    for (const auto& a : data->Accounts) folders += a.Folders.size();
    Encoded(*data);
  }
  state.counters["folders"] = static_cast<double>(folders);
}

const char* const kSearchNames[] = {"common_word", "rare_word", "from_address"};

SearchInput SearchCase(int which) {
  switch (which) {
    case 0:
      return {.Query = "meeting"};
    case 1:
      return {.Query = repo::kRareWord};
    default:
      return {.Field = "from", .Person = C().top_sender().email};
  }
}

Search& S() {
  static Search search(C().ro(), nullptr, nullptr);
  return search;
}

void BM_SearchFirstPage(benchmark::State& state) {
  const SearchInput input = SearchCase(static_cast<int>(state.range(0)));
  size_t rows = 0;
  for (auto _ : state) {
    auto page = S().Local(input);
    if (!page) {
      state.SkipWithError(page.error().text().c_str());
      break;
    }
    rows = page->size();
    Encoded(*page);
  }
  state.SetLabel(kSearchNames[state.range(0)]);
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_SearchCount(benchmark::State& state) {
  const SearchInput input = SearchCase(static_cast<int>(state.range(0)));
  int64_t n = 0;
  for (auto _ : state) {
    auto count = S().LocalCount(input);
    if (!count) {
      state.SkipWithError(count.error().text().c_str());
      break;
    }
    n = *count;
  }
  state.SetLabel(kSearchNames[state.range(0)]);
  state.counters["threads"] = static_cast<double>(n);
}

BENCHMARK(BM_ThreadsListFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_ThreadsListPage50)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_ThreadsGet20Messages)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_Sidebar)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_SearchFirstPage)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SearchCount)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
}  // namespace varlo::service
