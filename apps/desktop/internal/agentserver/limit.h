// The agent rate limiter: paces the requests that reach a mail provider or
// queue mail, per account, so an agent cannot cost the account its standing
// with its provider.
//
// Each pair of account and rate class has a token bucket that starts full
// and refills continuously. A request that finds too few tokens waits for
// them when the wait is at most three seconds (taking the tokens at once, so
// that later callers queue behind it), and is refused with "rate_limited"
// and the whole seconds to wait otherwise. Then it takes the account's one
// slot: the paced operations of one account run one at a time, while other
// accounts go on beside them.
//
// Thread-safety: every method may be called from any thread. One mutex
// guards the buckets and the table of slots; it is never held while
// sleeping or waiting for a slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace varlo::agentserver {

// Rate classes.
inline constexpr std::string_view kClassServerSearch = "server_search";
inline constexpr std::string_view kClassFetch = "fetch";
inline constexpr std::string_view kClassTriage = "triage";
inline constexpr std::string_view kClassDraft = "draft";
inline constexpr std::string_view kClassSend = "send";

// The longest wait a request accepts before it is refused instead.
inline constexpr std::chrono::seconds kMaxLimiterWait{3};

struct rate {
  double burst = 0;      // the bucket's size in units
  double perSecond = 0;  // units added per second
};

// The class's rate, or nullptr for a class that has none.
const rate* classRate(std::string_view cls);

// Waits for `d`, or less when `ctx` ends first (then returns its error).
using SleepFunc = std::function<base::Status(const base::Context& ctx, std::chrono::nanoseconds d)>;
base::Status sleepContext(const base::Context& ctx, std::chrono::nanoseconds d);

// Frees the slot taken by Acquire; only the first call does anything.
using ReleaseFunc = std::function<void()>;

class Limiter {
 public:
  explicit Limiter(base::Clock now = base::SystemClock(), SleepFunc sleep = sleepContext);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Charges `units` of `cls` to the account, waits when that is short, then
  // takes the account's slot. Errors: "internal" for an unknown class,
  // "invalid_input" for more units than the bucket holds, "rate_limited"
  // for a wait above three seconds (tokens untouched), and the context's
  // error when it ends during a wait (the units stay taken).
  base::Result<ReleaseFunc> Acquire(const base::Context& ctx, const std::string& account_id,
                                    std::string_view cls, int units);

  // The bucket arithmetic alone: the wait before `units` are available,
  // already charged, or "rate_limited".
  base::Result<std::chrono::nanoseconds> take(const std::string& account_id, std::string_view cls,
                                              double burst, double per_second, int units);

  // Takes the account's slot, waiting until it is free or `ctx` ends.
  base::Result<ReleaseFunc> enterSlot(const base::Context& ctx, const std::string& account_id);

 private:
  struct bucket {
    double tokens = 0;
    base::Time updated;
  };
  // A queue with room for one entry.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
  };

  base::Clock now_;
  SleepFunc sleep_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, bucket, std::less<>> buckets_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

}  // namespace varlo::agentserver
