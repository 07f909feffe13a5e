/*
 * Words one-line summaries of what an agent did and records them as activity rows. Backend::record
 * fills a row and hands it to Activity; the id it returns can later go to setActivityResult to
 * change that row's result. agentActivityRecorder carries out both steps on its store and emits an
 * event once a row is stored or updated. Store failures are logged and not returned to the caller.
 */
#include "internal/agentserver/activity.h"

#include <ctime>

#include "internal/base/format.h"
#include "internal/logging/logging.h"

namespace varlo::agentserver {
namespace {

std::string quotedSubject(std::string_view subject) {
  return subject.empty() ? std::string("(no subject)") : base::Quote(subject);
}

// The plural is the word plus "s", so pass only words that form it that way. Zero is plural too:
// "0 threads".
std::string count(int n, std::string_view word) {
  if (n == 1) return base::Sprintf("1 %s", word);
  return base::Sprintf("%d %ss", n, word);
}

// Gives the time in the machine's local zone, cut to the minute: 12:34:56Z reads as 14:34 two
// hours east of UTC. Text that can't be parsed or converted is returned as it came.
std::string localMinute(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  if (!t) return std::string(rfc3339);
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return std::string(rfc3339);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

}  // namespace

// Replies leave out the recipient count. Mode "forward" with an empty subject and 2 recipients
// gives "Drafted a forward (no subject) to 2 recipients"; a mode not tested here is worded as a
// plain draft.
std::string draftSummary(std::string_view mode, std::string_view subject, int recipients) {
  if (mode == "reply" || mode == "reply_all") return "Drafted a reply " + quotedSubject(subject);
  if (mode == "forward") {
    return "Drafted a forward " + quotedSubject(subject) + " to " + count(recipients, "recipient");
  }
  return "Drafted " + quotedSubject(subject) + " to " + count(recipients, "recipient");
}

std::string sendSummary(std::string_view subject, int recipients) {
  return "Sent " + quotedSubject(subject) + " to " + count(recipients, "recipient");
}

std::string discardSummary(std::string_view subject) {
  return "Discarded the draft " + quotedSubject(subject);
}

// folder_name matters only for "move" and wake_rfc3339 only for "snooze". An unlisted action is
// shown by its raw name, so "label" with 3 threads gives "label 3 threads".
std::string triageSummary(std::string_view action, int threads, std::string_view folder_name,
                          std::string_view wake_rfc3339) {
  std::string n = count(threads, "thread");
  if (action == "archive") return "Archived " + n;
  if (action == "trash") return "Moved " + n + " to the trash";
  if (action == "read") return "Marked " + n + " read";
  if (action == "unread") return "Marked " + n + " unread";
  if (action == "move") return "Moved " + n + " to " + base::Quote(folder_name);
  if (action == "snooze") return "Snoozed " + n + " until " + localMinute(wake_rfc3339);
  if (action == "unsnooze") return "Unsnoozed " + n;
  return std::string(action) + " " + n;
}

// Returns the row's id, or 0 when there is no Activity to record to. Callers can pass either on,
// since setActivityResult ignores 0.
int64_t Backend::record(std::string_view agent, std::string_view account_id, std::string_view kind,
                        std::string_view summary, std::string_view thread_id,
                        std::string_view draft_id, std::string_view result) const {
  if (!Activity) return 0;
  repo::AgentActivity row;
  row.At = base::FormatRFC3339(now());
  row.Agent = agent.empty() ? std::string("Script") : std::string(agent);
  row.AccountID = account_id;
  row.Kind = kind;
  row.Summary = summary;
  row.ThreadID = thread_id;
  row.DraftID = draft_id;
  row.Result = result;
  return Activity->Record(row);
}

void Backend::setActivityResult(int64_t id, std::string_view result) const {
  if (Activity && id != 0) Activity->SetResult(id, std::string(result));
}

int64_t agentActivityRecorder::Record(const repo::AgentActivity& a) {
  auto [id, status] = store_.Add(base::Context::Background(), a);
  logging::Error("record agent activity", status);
  // A row that was stored although the trim after it failed keeps its id,
  // so its send result still reaches it; the next insert trims.
  if (id == 0) return 0;
  // Emitted only after the row is stored, so a listener that reloads on the event can find it.
  emit();
  return id;
}

void agentActivityRecorder::SetResult(int64_t id, const std::string& result) {
  if (auto st = store_.SetResult(base::Context::Background(), id, result); !st) {
    logging::Error("update agent activity", st);
    return;
  }
  emit();
}

// Without a shell the event is dropped, while the row stays stored. The event carries no data, so
// it says only that something changed.
void agentActivityRecorder::emit() {
  if (!shell_) return;
  if (auto shell = shell_()) shell->Emit(kAgentsActivityEvent, nullptr);
}

}  // namespace varlo::agentserver
