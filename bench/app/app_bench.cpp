// The registry of bound methods as the window's bridge and the test host
// call it: a method name and the JSON text of its arguments in, the JSON
// text of the answer out. Over the corpus of bench/repo (100,000 messages in
// 30,000 threads).
//
// Measured: the dispatch of a cheap call (DesktopSearch.ServerEnabled: name
// lookup, argument parsing, the call, the answer's encoding); Threads.List
// through the registry at the service's largest page (10,000 rows, the
// page's "every inbox" view); and the encoding of a 20,000-row thread list
// answer, which is what a reply twice the service's page costs the program
// before the page parses it.
//
// Targets: the cheap dispatch well under the bridge's 1 ms round trip; the
// 20,000-row answer encoded in a small share of the 150 ms the page may take
// to parse it.
//
// The services log a line per list call to standard error; run with it
// sent elsewhere (2>/dev/null) when reading the table.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bindings.h"
#include "internal/base/json.h"
#include "internal/service/reading/search.h"
#include "internal/service/reading/threads.h"

#include "../repo/corpus.h"

namespace varlo::desktop {
namespace {

using repo::C;

struct Bound {
  service::Threads threads{C().rw(), C().ro(), nullptr, nullptr, nullptr};
  service::Search search{C().ro(), nullptr, nullptr};
  service::DesktopSearch desktopSearch{search};
  shell::Registry registry{BindServices({.Threads = &threads, .DesktopSearch = &desktopSearch})};
};

Bound& B() {
  static Bound bound;
  return bound;
}

void BM_DispatchCheapCall(benchmark::State& state) {
  const shell::Registry& r = B().registry;
  for (auto _ : state) {
    auto answer = r.Call("DesktopSearch.ServerEnabled", "[]");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_DispatchThreadsList10k(benchmark::State& state) {
  const shell::Registry& r = B().registry;
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = r.Call("Threads.List", R"([{"all_inboxes":true,"limit":10000}])");
    if (!answer) {
      state.SkipWithError(answer.error().text().c_str());
      break;
    }
    bytes = answer->size();
  }
  state.counters["json_kb"] = static_cast<double>(bytes) / 1024;
}

// Two pages of the every-inbox list, read once.
const std::vector<repo::ThreadListItem>& Rows20k() {
  static const std::vector<repo::ThreadListItem> rows = [] {
    std::vector<repo::ThreadListItem> out;
    service::ThreadListInput in{.AllInboxes = true, .Limit = 10'000};
    while (out.size() < 20'000) {
      auto page = B().threads.List(in);
      if (!page || page->empty()) break;
      out.insert(out.end(), page->begin(), page->end());
      in.After = page->back().Cursor;
    }
    // The corpus's inboxes may hold fewer: repeat rows to the full count.
    for (size_t i = 0; out.size() < 20'000 && !out.empty(); ++i) out.push_back(out[i]);
    return out;
  }();
  return rows;
}

void BM_EncodeThreadList20k(benchmark::State& state) {
  const auto& rows = Rows20k();
  size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::ordered_json j = rows;
    std::string text = base::EncodeJSON(j);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["json_kb"] = static_cast<double>(bytes) / 1024;
}

BENCHMARK(BM_DispatchCheapCall);
BENCHMARK(BM_DispatchThreadsList10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeThreadList20k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varlo::desktop
