// The command table of varlo-cli and every command's handler.
//
// The table is baseCommands() (commands.cpp) with triageCommands()
// (commands_triage.cpp) placed before its last two entries, so that help
// and version close the list; that order is the order of lookup, of the
// text help and of the JSON help document.
//
// Handlers live by concern: help and version in help.cpp, the read
// commands in commands_read.cpp, draft and send in commands_draft.cpp, the
// triage commands in commands_triage.cpp. The formatting helpers declared
// at the end are shared by those three files and defined in
// commands_read.cpp.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/varlo-cli/cli.h"

namespace varlo::cli {

// The thirteen base commands, help and version last.
std::vector<command> baseCommands();
// One command per triage action (seven), in table order.
std::vector<command> triageCommands();
// The whole table, in order (built once).
const std::vector<command>& commandTable();
// The command of that exact name, or nullptr.
const command* findCommand(std::string_view name);

// Shared option records.
option accountOption();  // --account <email>, required
option limitOption();    // --limit <n>

// --json and --agent, which every command takes.
std::vector<option> globalOptions();

// help and version (help.cpp).
base::Status runHelp(invocation& inv);
base::Status runVersion(invocation& inv);
// One command's text help; also printed for `varlo-cli <command> -h`.
void printCommandHelp(std::ostream& out, const command& cmd);
// The aligned option list of both help texts.
void printOptions(std::ostream& out, const std::vector<option>& options);
// The whole text help.
void printHelp(std::ostream& out);
// JSON forms of the help document.
Json optionJSON(const option& opt);
Json commandJSON(const command& cmd);
Json helpDocument();

// Read commands (commands_read.cpp).
base::Status runAccounts(invocation& inv);
base::Status runFolders(invocation& inv);
base::Status runList(invocation& inv);
base::Status runSearch(invocation& inv);
base::Status runThread(invocation& inv);
base::Status runAttachment(invocation& inv);
base::Status runContacts(invocation& inv);
base::Status runStatus(invocation& inv);
base::Status runOutbox(invocation& inv);

// Draft and send commands (commands_draft.cpp).
base::Status runDraft(invocation& inv);
base::Status runSend(invocation& inv);

// Triage commands (commands_triage.cpp): one request with `action`.
base::Status runTriage(invocation& inv, std::string_view action);

// Formatting and helpers shared by the commands (commands_read.cpp).
struct address {
  std::string name;
  std::string email;
};
void from_json(const Json& j, address& a);
std::string shortDate(std::string_view rfc3339);
std::string oneLine(std::string_view text);
std::string clip(std::string_view text, size_t n);
std::string addressText(const address& a);
std::string joinAddresses(const std::vector<address>& list);
std::string humanSize(int64_t bytes);
// The whole number of an option; blank gives 0; anything else that is not
// a whole number of zero or more is "--<name> must be a whole number".
base::Result<int64_t> intOption(const invocation& inv, std::string_view name);
// Sends {"id": draft_id} with `method` and prints the send result.
base::Status printSendResult(invocation& inv, std::string_view method, std::string_view draft_id);

}  // namespace varlo::cli
