// The writing side of the agent activity log: the one-line summaries the
// user reads in the AI settings, and the recorder that stores rows in the
// agent_activity table (keeping the newest 200) and tells the page that the
// list changed. Reads and searches are not recorded; summaries hold subjects
// and counts and never reach the log file.
//
// Recording never fails a request: a storage error is logged with its class
// and the row's id is 0, so no result update follows for it.
//
// Thread-safety: the summaries are pure; the recorder may be called from
// every connection task at once (the database serialises the inserts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agentserver/backend_api.h"
#include "internal/repo/agent_activities.h"
#include "internal/service/common/shell.h"

namespace varlo::agentserver {

// Activity kinds.
inline constexpr std::string_view kActivityDraft = "draft";
inline constexpr std::string_view kActivitySend = "send";
inline constexpr std::string_view kActivityDiscard = "discard";

// The front-end event after a row is added or its result changes.
inline constexpr std::string_view kAgentsActivityEvent = "agents:activity";

// "Drafted a reply "<subject>"" for the modes "reply" and "reply_all",
// "Drafted a forward "<subject>" to <n> recipients" for "forward", and
// "Drafted "<subject>" to <n> recipients" otherwise; an empty subject reads
// (no subject).
std::string draftSummary(std::string_view mode, std::string_view subject, int recipients);

// The summary of a triage action ("archive", "trash", "read", "unread",
// "move", "snooze", "unsnooze") on `threads` threads. A snooze names its
// wake time (RFC 3339) in the local time zone as "2006-01-02 15:04", or the
// text unchanged when it cannot be read.
std::string triageSummary(std::string_view action, int threads, std::string_view folder_name,
                          std::string_view wake_rfc3339);

// "Sent "<subject>" to <n> recipients".
std::string sendSummary(std::string_view subject, int recipients);
// "Discarded the draft "<subject>"".
std::string discardSummary(std::string_view subject);

// The recorder over the activity store on the read-write handle. Events go
// to the desktop shell once it exists; before that rows are stored and no
// event is sent.
class agentActivityRecorder final : public ActivityRecorder {
 public:
  agentActivityRecorder(repo::AgentActivities store, service::ShellFn shell)
      : store_(store), shell_(std::move(shell)) {}

  int64_t Record(const repo::AgentActivity& a) override;
  void SetResult(int64_t id, const std::string& result) override;

 private:
  void emit();

  repo::AgentActivities store_;
  service::ShellFn shell_;
};

}  // namespace varlo::agentserver
