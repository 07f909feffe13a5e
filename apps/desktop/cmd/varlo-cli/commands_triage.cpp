// The triage commands: archive, trash, read, unread, move, snooze and
// unsnooze. Each sends one "triage" request for up to 100 threads; every
// thread succeeds or fails on its own, and any failure ends the run with
// status 1 after the summary has been printed.
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/varlo-cli/answer_fields.h"
#include "cmd/varlo-cli/commands.h"
#include "internal/agentapi/protocol.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varlo::cli {

// Turns each row of the table into a command record. All of them run through runTriage and differ
// only in the action and the options. A new action also needs an entry in triageVerbs, or its
// summary starts with the bare action name.
std::vector<command> triageCommands() {
  struct spec {
    std::string action, sentence, example;
    std::vector<option> options;
  };
  const std::vector<spec> specs = {
      {"archive",
       "Archive threads (remove them from the inbox).",
       "varlo-cli archive t_0123abcd t_4567efgh",
       {}},
      {"trash", "Move threads to the trash.", "varlo-cli trash t_0123abcd", {}},
      {"read", "Mark threads read.", "varlo-cli read t_0123abcd", {}},
      {"unread", "Mark threads unread.", "varlo-cli unread t_0123abcd", {}},
      {"move",
       "Move threads to a folder of their account.",
       "varlo-cli move t_0123abcd --to Receipts",
       {{"to", "folder", "Folder ID, role or name.", true, false}}},
      {"snooze",
       "Hide threads until a time, then bring them back to the inbox.",
       "varlo-cli snooze t_0123abcd --until tomorrow",
       {{"until", "time", "RFC3339, a duration (3h, 2d), tomorrow or next-week (8:00 local).", true,
         false}}},
      {"unsnooze",
       "Bring snoozed threads back to the inbox now.",
       "varlo-cli unsnooze t_0123abcd",
       {}},
  };
  std::vector<command> out;
  for (const spec& s : specs) {
    command c;
    c.Name = s.action;
    c.Args = "<thread-id>...";
    c.Summary = s.sentence + " Takes up to 100 thread IDs; each is reported separately.";
    c.Access = "act";
    c.Options = s.options;
    c.Example = s.example;
    // The action is copied into the lambda as a string because specs is destroyed when this
    // function returns; a reference or a string_view to it would dangle.
    c.run = [action = s.action](invocation& inv) { return runTriage(inv, action); };
    c.minArgs = 1;
    c.maxArgs = -1;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The past tense of each action, for the summary line.
constexpr std::pair<std::string_view, std::string_view> triageVerbs[] = {
    {"archive", "Archived"},     {"trash", "Moved to trash"}, {"read", "Marked read"},
    {"unread", "Marked unread"}, {"move", "Moved"},           {"snooze", "Snoozed"},
    {"unsnooze", "Unsnoozed"},
};

struct triageItem {
  std::string id;
  bool ok = false;
  std::optional<agentapi::Error> error;
};
void from_json(const Json& j, triageItem& r) {
  field(j, "id", r.id);
  field(j, "ok", r.ok);
  // A missing or null "error" leaves the optional empty, which runTriage reads as nothing to
  // report for this thread.
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    agentapi::Error e;
    field(*it, "code", e.Code);
    field(*it, "message", e.Message);
    r.error = std::move(e);
  }
}

// The two counts are taken from the answer, not worked out from threads. An empty wake_at means
// there is no time to show.
struct triageResult {
  std::string action;
  int64_t succeeded = 0;
  int64_t failed = 0;
  std::vector<triageItem> threads;
  std::string wake_at;
};
void from_json(const Json& j, triageResult& r) {
  field(j, "action", r.action);
  field(j, "succeeded", r.succeeded);
  field(j, "failed", r.failed);
  field(j, "threads", r.threads);
  field(j, "wake_at", r.wake_at);
}

}  // namespace

// Sends one request for all the threads and reports the outcome. IDs go out in the order typed,
// with duplicates and blanks kept.
base::Status runTriage(invocation& inv, std::string_view action) {
  Json ids = Json::array();
  for (const std::string& id : inv.args) ids.push_back(id);
  // All four keys are sent for every action; folder and until are "" for commands without those
  // options.
  Json params{{"action", action},
              {"ids", std::move(ids)},
              {"folder", inv.text("to")},
              {"until", inv.text("until")}};
  triageResult r;
  // TRY returns at once when the call fails, so a refused request prints no summary. raw serves
  // JSON mode, r the text.
  Json raw = TRY(inv.call("triage", std::move(params), r));
  if (inv.json) {
    TRY(inv.printJSON(raw));
  } else {
    // Falls back to the action's own name if the table has no entry.
    std::string_view verb = action;
    for (const auto& [a, past] : triageVerbs) {
      if (a == action) verb = past;
    }
    std::ostringstream out;
    out << base::Sprintf("%s %d %s", verb, r.succeeded, r.succeeded == 1 ? "thread" : "threads");
    if (!r.wake_at.empty()) out << " until " << shortDate(r.wake_at);
    out << ".\n";
    for (const triageItem& item : r.threads) {
      // The line depends on error, not on ok. The message is trimmed so that a line feed at its
      // end does not leave an empty line.
      if (!item.error) continue;
      out << base::Sprintf("Not done for %s: %s\n", item.id,
                           base::TrimUnicodeSpace(item.error->Message));
    }
    TRY(writeText(inv, out.str()));
  }
  // Checked last and in both modes, so the output is already written when the status becomes 1.
  if (r.failed > 0) return errPartialFailure;
  return base::Ok();
}

}  // namespace varlo::cli
