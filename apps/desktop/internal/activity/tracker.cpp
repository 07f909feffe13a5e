/*
 * Records running operations, failures and tunnel state, and turns them into snapshots for the
 * change hook. The methods that alter this state do so in an inner block that holds mu_, then call
 * Changed after the block ends, because Changed locks the same non-recursive mutex. Changed arms a
 * timer if none is pending, and Fire later takes the snapshot and delivers it.
 */
#include "internal/activity/tracker.h"

#include <time.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace varlo::activity {

void to_json(nlohmann::ordered_json& j, const Operation& v) {
  j = nlohmann::ordered_json{
      {"id", v.ID}, {"label", v.Label}, {"started_at", v.StartedAt}, {"stage", v.Stage}};
}

void to_json(nlohmann::ordered_json& j, const ErrorInfo& v) {
  j = nlohmann::ordered_json{{"label", v.Label}, {"message", v.Message}, {"at", v.At}};
}

void to_json(nlohmann::ordered_json& j, const Tunnel& v) {
  j = nlohmann::ordered_json{{"state", v.State}, {"detail", v.Detail}};
}

void to_json(nlohmann::ordered_json& j, const Snapshot& v) {
  j = nlohmann::ordered_json::object();
  // Set to an array first, so an empty list is written as [] and not left out.
  j["operations"] = nlohmann::ordered_json::array();
  for (const auto& op : v.Operations) j["operations"].push_back(op);
  j["tunnel"] = v.Tunnel;
  j["errors"] = nlohmann::ordered_json::array();
  for (const auto& e : v.Errors) j["errors"].push_back(e);
  j["unseen_errors"] = v.UnseenErrors;
  j["last_synced_at"] = v.LastSyncedAt;
}

std::string LocalRFC3339(base::Time t) {
  // floor rounds towards the past, so half a second before 1970 becomes -1 and not 0. The result
  // serves just to look up the zone offset; `t` itself is what gets formatted.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  time_t tt = static_cast<time_t>(secs);
  struct tm local {};
  std::chrono::seconds offset{0};
  if (localtime_r(&tt, &local) != nullptr) offset = std::chrono::seconds(local.tm_gmtoff);
  return base::FormatRFC3339(base::ZonedTime{t, offset});
}

Tracker::Tracker(base::Clock clock, base::AfterFunc after)
    : now_(std::move(clock)), after_(std::move(after)) {
  if (!after_) {
    own_timers_ = std::make_unique<base::TimerService>();
    after_ = own_timers_->AsAfterFunc();
  }
}

Tracker::~Tracker() {
  // The lock ends with this body, before the members are destroyed. A Fire already waiting for mu_
  // can then finish, which lets the timer thread be joined.
  std::lock_guard lock(mu_);
  if (cancel_timer_) cancel_timer_();
  cancel_timer_ = nullptr;
}

std::pair<StageFunc, DoneFunc> Tracker::BeginStaged(const std::string& label) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    // Ids start at 1 and grow, so walking the map by key lists operations in start order.
    id = ++next_id_;
    operations_[id] = Operation{id, label, LocalRFC3339(now_()), ""};
  }
  Changed();
  StageFunc stage = [this, id](const std::string& text) {
    {
      std::lock_guard lock(mu_);
      // Looked up by id on each call, since the operation may have been finished in the meantime;
      // a late stage text is then dropped.
      if (auto it = operations_.find(id); it != operations_.end()) it->second.Stage = text;
    }
    Changed();
  };
  DoneFunc done = [this, id, label](const base::Status& outcome) {
    {
      std::lock_guard lock(mu_);
      // Erasing an id that is already gone does nothing, so a repeated call is harmless to the
      // list. The label was captured by copy because the entry is no longer there to supply it.
      operations_.erase(id);
      if (!outcome) {
        base::Time at = now_();
        // The number keeps growing even when entries are trimmed or cleared, so acked_seq_ stays a
        // valid mark: after an acknowledgement at 7, failure 8 counts as unseen.
        ++error_seq_;
        error_log_.push_back(
            ErrorEntry{{label, outcome.error().text(), LocalRFC3339(at)}, error_seq_, at});
        if (error_log_.size() > kMaxErrors) {
          error_log_.erase(error_log_.begin(), error_log_.end() - kMaxErrors);
        }
      }
    }
    Changed();
  };
  return {std::move(stage), std::move(done)};
}

DoneFunc Tracker::Begin(const std::string& label) { return BeginStaged(label).second; }

void Tracker::SetTunnel(const std::string& state, const std::string& detail) {
  {
    std::lock_guard lock(mu_);
    tunnel_ = activity::Tunnel{state, detail};
  }
  Changed();
}

void Tracker::AckErrors() {
  {
    std::lock_guard lock(mu_);
    acked_seq_ = error_seq_;
  }
  Changed();
}

void Tracker::ClearErrors() {
  {
    std::lock_guard lock(mu_);
    error_log_.clear();
    acked_seq_ = error_seq_;
  }
  Changed();
}

void Tracker::ResolveErrors(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    // The unseen count is worked out from the entries left, so it needs no adjustment here.
    std::erase_if(error_log_, [&](const ErrorEntry& e) { return e.info.Label == label; });
  }
  Changed();
}

void Tracker::SetLastSynced(base::Time t) {
  {
    std::lock_guard lock(mu_);
    last_synced_at_ = LocalRFC3339(t);
  }
  Changed();
}

void Tracker::OnChange(ChangeFunc fn) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(fn);
}

activity::Snapshot Tracker::Snapshot() {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

// The caller holds mu_. The log is walked backwards to give the newest failure first. Expired
// entries are skipped but stay in the log, and one exactly an hour old is still shown.
activity::Snapshot Tracker::SnapshotLocked() {
  activity::Snapshot s;
  for (const auto& [id, op] : operations_) s.Operations.push_back(op);
  base::Time oldest = now_() - kErrorLifetime;
  for (auto it = error_log_.rbegin(); it != error_log_.rend(); ++it) {
    if (it->at < oldest) continue;
    s.Errors.push_back(it->info);
    if (it->seq > acked_seq_) ++s.UnseenErrors;
  }
  s.Tunnel = tunnel_;
  s.LastSyncedAt = last_synced_at_;
  return s;
}

void Tracker::Changed() {
  std::lock_guard lock(mu_);
  if (!on_change_ || cancel_timer_) return;
  // Runs with mu_ held, so `after_` must not call the function before it returns: Fire would lock
  // the mutex again.
  cancel_timer_ = after_(kChangeDelay, [this] { Fire(); });
}

void Tracker::Fire() {
  ChangeFunc hook;
  activity::Snapshot snap;
  {
    std::lock_guard lock(mu_);
    // Cleared under the same lock that covers the snapshot, so a change arriving afterwards arms a
    // new timer and is not lost.
    cancel_timer_ = nullptr;
    hook = on_change_;
    snap = SnapshotLocked();
  }
  if (hook) hook(snap);
}

}  // namespace varlo::activity
