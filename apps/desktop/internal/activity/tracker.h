// The program's one record of background work, as the window's activity
// indicator shows it: the operations running now (each with an optional
// stage text), the five most recent failures with the count the user has not
// seen, the SSH tunnel's state and the time of the last completed sync.
//
// Code that does the work takes a start and a finish function from
// BeginStaged/Begin. Every change is pushed to the change hook as a whole
// Snapshot, coalesced: the first change of a burst arms a 100 ms timer and
// the hook receives the state as it is when the timer fires, so the page
// gets at most ten events a second and every change within about 100 ms.
//
// Thread-safety: every method may be called from any thread. One mutex
// guards the state; the hook is always called without it, so a hook may
// call back into the tracker. The tracker must outlive every function it
// hands out and every timer it armed (the destructor cancels a pending one).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/timer.h"

namespace varlo::activity {

struct Operation {
  int64_t ID = 0;
  std::string Label;
  std::string StartedAt;
  std::string Stage;

  bool operator==(const Operation&) const = default;
};

struct ErrorInfo {
  std::string Label;    // the label of the operation that failed
  std::string Message;  // the error's full text
  std::string At;

  bool operator==(const ErrorInfo&) const = default;
};

struct Tunnel {
  std::string State = "off";
  std::string Detail;

  bool operator==(const Tunnel&) const = default;
};

// JSON keys, in order: operations, tunnel, errors, unseen_errors,
// last_synced_at; both lists are always present.
struct Snapshot {
  std::vector<Operation> Operations;
  activity::Tunnel Tunnel;
  std::vector<ErrorInfo> Errors;
  int UnseenErrors = 0;
  std::string LastSyncedAt;

  bool operator==(const Snapshot&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Operation& v);
void to_json(nlohmann::ordered_json& j, const ErrorInfo& v);
void to_json(nlohmann::ordered_json& j, const Tunnel& v);
void to_json(nlohmann::ordered_json& j, const Snapshot& v);

using StageFunc = std::function<void(const std::string& stage)>;
// Finishes an operation; an error outcome is logged under its label.
using DoneFunc = std::function<void(const base::Status& outcome)>;
using ChangeFunc = std::function<void(const Snapshot&)>;

// How long a burst of changes is gathered before the hook is called.
inline constexpr std::chrono::milliseconds kChangeDelay{100};
// Failures kept, and how long one is shown.
inline constexpr size_t kMaxErrors = 5;
inline constexpr std::chrono::hours kErrorLifetime{1};

class Tracker {
 public:
  // `clock` dates operations and failures; `after` arms the change timer
  // (a timer thread of the tracker's own when empty).
  explicit Tracker(base::Clock clock = base::SystemClock(), base::AfterFunc after = {});
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Registers a running operation. The stage function replaces its stage
  // while it runs; done removes it, and an error outcome is logged. Each
  // done call with an error logs another entry.
  std::pair<StageFunc, DoneFunc> BeginStaged(const std::string& label);
  DoneFunc Begin(const std::string& label);

  void SetTunnel(const std::string& state, const std::string& detail);
  // Marks every logged failure seen.
  void AckErrors();
  // Empties the failure log and marks everything seen.
  void ClearErrors();
  // Drops the logged failures of exactly this label.
  void ResolveErrors(const std::string& label);
  // Stored as RFC 3339 text in the local zone.
  void SetLastSynced(base::Time t);
  // Sets the change hook; reports nothing by itself.
  void OnChange(ChangeFunc fn);

  activity::Snapshot Snapshot();

 private:
  struct ErrorEntry {
    ErrorInfo info;
    int64_t seq = 0;
    base::Time at;
  };

  activity::Snapshot SnapshotLocked();
  void Changed();
  void Fire();

  std::mutex mu_;
  int64_t next_id_ = 0;
  std::map<int64_t, Operation> operations_;
  activity::Tunnel tunnel_;
  std::vector<ErrorEntry> error_log_;  // oldest first
  int64_t error_seq_ = 0;
  int64_t acked_seq_ = 0;
  std::string last_synced_at_;
  ChangeFunc on_change_;
  std::function<bool()> cancel_timer_;  // set while a change waits
  base::Clock now_;
  base::AfterFunc after_;
  // Last, so it is destroyed first: its thread is joined before the state
  // a firing timer reads goes away.
  std::unique_ptr<base::TimerService> own_timers_;
};

// A time as RFC 3339 to the second in the local zone ("Z" when that is UTC).
std::string LocalRFC3339(base::Time t);

}  // namespace varlo::activity
