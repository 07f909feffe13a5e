// AgentActivities: the log of what AI agents changed through the command-line
// tool, shown on the settings page. Only the newest 200 rows are kept; row ids
// are never reused (also after Clear).
//
// Thread-safety: holds only its querier; safe for concurrent use. Two
// concurrent Add calls may both trim; the table still keeps the newest 200.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace varlo::repo {

// How many activity rows the log keeps.
inline constexpr int kAgentActivityKeep = 200;

struct AgentActivity {
  int64_t ID = 0;            // "id"; ignored by Add
  std::string At;            // "at"
  std::string Agent;         // "agent"
  std::string AccountID;     // "account_id"
  std::string AccountEmail;  // "account_email"; filled by List, ignored by Add
  std::string Kind;          // "kind"
  std::string Summary;       // "summary"
  std::string ThreadID;      // "thread_id"
  std::string DraftID;       // "draft_id"
  std::string Result;        // "result"

  bool operator==(const AgentActivity&) const = default;
};

void to_json(nlohmann::ordered_json& j, const AgentActivity& a);

class AgentActivities {
 public:
  explicit AgentActivities(db::Querier& q) : q_(&q) {}

  // Inserts the record's fields (Result as given; callers set "ok") and
  // trims the log to the newest 200. Answers the new id together with the outcome: when only the
  // trim failed, the row stays and its id comes back beside the error; when
  // the id cannot be read, 0 and the error.
  std::pair<int64_t, base::Status> Add(const base::Context& ctx, const AgentActivity& a);
  // An id without a row is no error.
  base::Status SetResult(const base::Context& ctx, int64_t id, std::string_view result);
  // Every row, newest first, each with its account's email ("" when the
  // account row is missing).
  base::Result<std::vector<AgentActivity>> List(const base::Context& ctx);
  base::Status Clear(const base::Context& ctx);

 private:
  db::Querier* q_;
};

inline AgentActivities NewAgentActivities(db::Querier& q) { return AgentActivities(q); }

}  // namespace varlo::repo
