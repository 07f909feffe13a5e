// Template body of fetchParallel; include parallel.h instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace varlo::gmail {

template <class T>
base::Result<std::vector<T>> fetchParallel(
    const base::Context& ctx, const std::vector<std::string>& ids,
    const std::function<FetchOutcome<T>(const base::Context&, const std::string&)>& fetch) {
  auto [derived, cancel] = base::Context::WithCancel(ctx);
  std::vector<std::optional<T>> slots(ids.size());
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<base::Error> first_error;
  // Ten workers take the ids in input order; after a failure the remaining
  // fetches fail at once on the cancelled context.
  auto worker = [&, derived = derived, cancel = cancel] {
    for (size_t i = next++; i < ids.size(); i = next++) {
      FetchOutcome<T> out = fetch(derived, ids[i]);
      if (out.error) {
        std::lock_guard lock(mu);
        if (!first_error) {
          first_error = *out.error;
          cancel();
        }
      } else {
        slots[i] = std::move(out.value);
      }
    }
  };
  std::vector<std::thread> threads;
  size_t workers = std::min<size_t>(kParallelFetches, ids.size());
  for (size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  cancel();
  if (first_error) return *first_error;
  std::vector<T> out;
  for (std::optional<T>& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace varlo::gmail
