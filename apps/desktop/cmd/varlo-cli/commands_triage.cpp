#include "cmd/varlo-cli/commands.h"

namespace varlo::cli {

std::vector<command> triageCommands() {
  struct spec {
    std::string action, sentence, example;
    std::vector<option> options;
  };
  const std::vector<spec> specs = {
      {"archive", "Archive threads (remove them from the inbox).", "varlo archive t_0123abcd t_4567efgh", {}},
      {"trash", "Move threads to the trash.", "varlo trash t_0123abcd", {}},
      {"read", "Mark threads read.", "varlo read t_0123abcd", {}},
      {"unread", "Mark threads unread.", "varlo unread t_0123abcd", {}},
      {"move", "Move threads to a folder of their account.", "varlo move t_0123abcd --to Receipts",
       {{"to", "folder", "Folder ID, role or name.", true, false}}},
      {"snooze", "Hide threads until a time, then bring them back to the inbox.",
       "varlo snooze t_0123abcd --until tomorrow",
       {{"until", "time", "RFC3339, a duration (3h, 2d), tomorrow or next-week (8:00 local).", true,
         false}}},
      {"unsnooze", "Bring snoozed threads back to the inbox now.", "varlo unsnooze t_0123abcd", {}},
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
    c.run = [action = s.action](invocation& inv) { return runTriage(inv, action); };
    c.minArgs = 1;
    c.maxArgs = -1;
    out.push_back(std::move(c));
  }
  return out;
}

base::Status runTriage(invocation&, std::string_view) { return UsageError("not built yet"); }

}  // namespace varlo::cli
