/*
 * Paces work per account in three steps that Acquire chains: look up the class's rate, charge the
 * bucket in take, then queue in enterSlot. The charge comes before the sleep and the slot after
 * it, so a sleeping request holds no slot. Both maps share mu_ for brief lookups, while waiting
 * for a slot uses that slot's own mutex and condition variable.
 */
#include "internal/agentserver/limit.h"

#include <atomic>
#include <cmath>

#include "internal/agentapi/errors.h"

namespace varlo::agentserver {
namespace {

using Nanos = std::chrono::nanoseconds;

// Burst first, then units per second: 1.0 / 180 gives back one send every three minutes.
constexpr std::pair<std::string_view, rate> kRates[] = {
    {kClassServerSearch, {5, 1.0 / 6}}, {kClassFetch, {20, 1}},       {kClassTriage, {30, 2}},
    {kClassDraft, {10, 0.5}},           {kClassSend, {5, 1.0 / 180}},
};

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

const rate* classRate(std::string_view cls) {
  for (const auto& [name, r] : kRates) {
    if (name == cls) return &r;
  }
  return nullptr;
}

base::Status sleepContext(const base::Context& ctx, Nanos d) {
  if (ctx.WaitFor(d)) return ctx.Check();
  return base::Ok();
}

Limiter::Limiter(base::Clock now, SleepFunc sleep)
    : now_(std::move(now)), sleep_(std::move(sleep)) {}

base::Result<ReleaseFunc> Limiter::Acquire(const base::Context& ctx, const std::string& account_id,
                                           std::string_view cls, int units) {
  const rate* r = classRate(cls);
  if (r == nullptr) return agentapi::Errorf(agentapi::kCodeInternal, "unknown limit class");
  // A refill stops at the burst, so a larger request could never be covered by tokens on hand.
  // Checking before take leaves the bucket uncharged.
  if (units > r->burst) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput,
                            "Varlo takes at most %d of these per call for one account; split the "
                            "request.",
                            static_cast<int64_t>(r->burst));
  }
  Nanos wait = TRY(take(account_id, cls, r->burst, r->perSecond, units));
  if (wait > Nanos::zero()) TRY(sleep_(ctx, wait));
  return enterSlot(ctx, account_id);
}

base::Result<Nanos> Limiter::take(const std::string& account_id, std::string_view cls, double burst,
                                  double per_second, int units) {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  auto key = std::make_pair(account_id, std::string(cls));
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(std::move(key), bucket{burst, now}).first;
  bucket& b = it->second;
  // A clock that went backwards refills nothing and keeps the old mark.
  if (now > b.updated) {
    double elapsed = std::chrono::duration<double>(now - b.updated).count();
    b.tokens = std::min(burst, b.tokens + elapsed * per_second);
    b.updated = now;
  }
  if (b.tokens >= units) {
    b.tokens -= units;
    return Nanos::zero();
  }
  double seconds = (units - b.tokens) / per_second;
  // Cut to whole nanoseconds, so that float noise below a nanosecond never
  // rounds a retry time up to the next second.
  auto wait = Nanos(static_cast<int64_t>(seconds * kNanosPerSecond));
  if (wait > kMaxLimiterWait) {
    // Rounds up to whole seconds: 3.5 s becomes 4, while exactly 6 s stays 6.
    int64_t retry = (wait.count() + kNanosPerSecond - 1) / kNanosPerSecond;
    return agentapi::MakeError(
        {std::string(agentapi::kCodeRateLimited),
         "Varlo is pacing agent requests to this account so its mail provider does not throttle "
         "it. Wait, then try again, or stop if the user did not ask for this volume.",
         retry});
  }
  // May push the balance below zero, and that debt lengthens the next caller's wait. At one token
  // per second, three single-unit calls on an empty bucket leave -1, -2 and -3 and wait 1, 2 and 3
  // seconds; a fourth would need 4 and is refused.
  b.tokens -= units;
  return wait;
}

base::Result<ReleaseFunc> Limiter::enterSlot(const base::Context& ctx,
                                             const std::string& account_id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto& entry = slots_[account_id];
    if (!entry) entry = std::make_shared<Slot>();
    slot = entry;
  }
  {
    std::unique_lock lock(slot->mu);
    if (slot->held) {
      // The context's end wakes this waiter (and, harmlessly, any other).
      lock.unlock();
      auto wake = ctx.AfterFunc([slot] {
        // Taking the mutex keeps the wakeup from falling between a waiter's check of the condition
        // and its sleep, where it would be lost.
        std::lock_guard g(slot->mu);
        slot->cv.notify_all();
      });
      lock.lock();
      slot->cv.wait(lock, [&] { return !slot->held || ctx.Done(); });
      // A free slot wins even if the context has ended too.
      bool free = !slot->held;
      if (free) slot->held = true;
      lock.unlock();
      wake.Stop();
      if (!free) return *ctx.Err();
    } else {
      slot->held = true;
    }
  }
  // Copies of the returned function share this flag, so a repeated release cannot free a slot that
  // has since passed to another request.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return ReleaseFunc([slot, released] {
    if (released->exchange(true)) return;
    std::lock_guard lock(slot->mu);
    slot->held = false;
    slot->cv.notify_one();
  });
}

}  // namespace varlo::agentserver
