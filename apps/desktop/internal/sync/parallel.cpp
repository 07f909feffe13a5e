/*
 * Spreads the items of a batch over worker threads and the thread that waits for the batch. Submit
 * wraps the function in a shared Job and queues it; Loop and Finish both call Job::Work, which
 * claims indexes from one atomic counter. The pool's mutex guards the queue and the stop flag,
 * each job's own mutex its end count and first error. Finish must follow Submit: a batch that was
 * not queued runs there alone.
 */
#include "internal/sync/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

namespace varlo::sync {

struct WorkerPool::Job {
  Job(const base::Context& c, size_t count, std::function<void(size_t)> f)
      : ctx(c), n(count), fn(std::move(f)) {}

  // Takes items until none is left; true when this call ran the last one
  // to end.
  void Work() {
    for (;;) {
      // Each thread that runs out adds one more, so the counter ends above n; the test below turns
      // those extra claims away.
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      // After a failure or a cancellation the remaining items are still claimed and counted, only
      // not run; without that count ended would never reach n and Finish would wait forever.
      if (!failed.load(std::memory_order_relaxed) && !ctx.Done()) {
        try {
          fn(i);
          ran.fetch_add(1, std::memory_order_relaxed);
        } catch (...) {
          std::lock_guard lock(mu);
          if (!error) error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      std::lock_guard lock(mu);
      if (++ended == n) cv.notify_all();
    }
  }

  bool Exhausted() const { return next.load(std::memory_order_relaxed) >= n; }

  base::Context ctx;
  const size_t n;
  std::function<void(size_t)> fn;
  std::atomic<size_t> next{0};
  std::atomic<size_t> ran{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable cv;
  size_t ended = 0;  // items run, skipped or failed; under mu
  std::exception_ptr error;
};

int DefaultPrepareWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1U, 8U));
}

WorkerPool::WorkerPool(int workers) : workers_(std::max(workers, 1)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  threads_.clear();  // joins
}

void WorkerPool::StartWorkers() {
  // Under mu_. A thread that cannot be started leaves its share to the
  // others and to the waiting thread.
  started_ = true;
  for (int i = 1; i < workers_; ++i) {
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

void WorkerPool::Loop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = jobs_.front();
      if (job->Exhausted()) {
        jobs_.pop_front();
        continue;
      }
    }
    job->Work();
    std::lock_guard lock(mu_);
    // Another thread may have removed this job meanwhile; popping without the comparison could
    // drop a different batch.
    if (!jobs_.empty() && jobs_.front() == job) jobs_.pop_front();
  }
}

std::shared_ptr<WorkerPool::Job> WorkerPool::Submit(const base::Context& ctx, size_t n,
                                                    std::function<void(size_t)> fn) {
  auto job = std::make_shared<Job>(ctx, n, std::move(fn));
  if (workers_ > 1 && n > 1) {
    {
      std::lock_guard lock(mu_);
      if (!started_) StartWorkers();
      if (!threads_.empty()) jobs_.push_back(job);
    }
    cv_.notify_all();
  }
  return job;
}

base::Status WorkerPool::Finish(const std::shared_ptr<Job>& job) {
  job->Work();
  {
    std::unique_lock lock(job->mu);
    job->cv.wait(lock, [&] { return job->ended == job->n; });
  }
  {
    std::lock_guard lock(mu_);
    std::erase(jobs_, job);
  }
  if (job->error) std::rethrow_exception(job->error);
  // Without an error, fewer runs than items means some were skipped because the context had ended;
  // one that ends after the last run still gives Ok.
  if (job->ran.load() < job->n) return job->ctx.Check();
  return base::Ok();
}

}  // namespace varlo::sync
