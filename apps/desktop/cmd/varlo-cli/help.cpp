/*
 * Produces the help and version output as text or JSON. Both forms are built from commandTable()
 * and globalOptions(), so they list the same commands and options. runHelp describes the whole
 * tool when it has no argument and otherwise the one command that findCommand returns, with
 * inv.json choosing the form. The exit codes are the exception: exitCodeTexts serves the JSON and
 * a sentence in printHelp serves the text, so a change must be made in both.
 */
#include <string>

#include "cmd/varlo-cli/commands.h"
#include "internal/agentapi/protocol.h"

namespace varlo::cli {
namespace {

// The statuses an agent must handle, with the texts help shows.
const std::vector<std::pair<std::string, std::string>>& exitCodeTexts() {
  // The statuses are strings because helpDocument uses them as object keys.
  static const std::vector<std::pair<std::string, std::string>> texts = {
      {"0", "Success."},
      {"1", "Varlo refused or could not complete the request; see the error code."},
      {"2", "The command line was invalid."},
      {"3", "Varlo is not running."},
  };
  return texts;
}

}  // namespace

Json optionJSON(const option& opt) {
  // Empty and false fields are left out, so a reader must take a missing "value", "required" or
  // "repeatable" as empty or false.
  Json j = Json::object();
  j["name"] = opt.Name;
  if (!opt.Value.empty()) j["value"] = opt.Value;
  j["usage"] = opt.Usage;
  if (opt.Required) j["required"] = true;
  if (opt.Repeatable) j["repeatable"] = true;
  return j;
}

Json commandJSON(const command& cmd) {
  Json j = Json::object();
  j["name"] = cmd.Name;
  if (!cmd.Args.empty()) j["args"] = cmd.Args;
  j["summary"] = cmd.Summary;
  j["access"] = cmd.Access;
  if (!cmd.Options.empty()) {
    Json opts = Json::array();
    for (const option& o : cmd.Options) opts.push_back(optionJSON(o));
    j["options"] = std::move(opts);
  }
  if (!cmd.Example.empty()) j["example"] = cmd.Example;
  return j;
}

Json helpDocument() {
  // The order of these assignments is the order of the keys in the output, which help_test.cpp
  // compares.
  Json doc = Json::object();
  doc["cli_version"] = cliVersion();
  doc["protocol"] = agentapi::ProtocolVersion;
  doc["usage"] = "varlo-cli <command> [options]";
  Json globals = Json::array();
  for (const option& o : globalOptions()) globals.push_back(optionJSON(o));
  doc["global_options"] = std::move(globals);
  Json cmds = Json::array();
  for (const command& c : commandTable()) cmds.push_back(commandJSON(c));
  doc["commands"] = std::move(cmds);
  Json exits = Json::object();
  for (const auto& [status, text] : exitCodeTexts()) exits[status] = text;
  doc["exit_codes"] = std::move(exits);
  // Written out by hand, so a new error code appears in the reference only once it is added here.
  doc["error_codes"] = {"agent_access_off", "access_denied", "rate_limited",    "not_found",
                        "invalid_input",    "app_not_ready", "app_not_running", "protocol_mismatch",
                        "unknown_method",   "internal"};
  return doc;
}

void printOptions(std::ostream& out, const std::vector<option>& options) {
  tabWriter tw(out);
  for (const option& o : options) {
    // An option named attach with value path that is repeatable becomes "  --attach <path> ...".
    std::string left = "  --" + o.Name;
    if (!o.Value.empty()) left += " <" + o.Value + ">";
    if (o.Repeatable) left += " ...";
    tw.Row({left, o.Usage});
  }
  tw.Flush();
}

void printHelp(std::ostream& out) {
  out << "varlo-cli uses the mail accounts in the running Varlo app.\n\n"
      << "Usage: varlo-cli <command> [options]\n\n"
      << "Commands:\n";
  tabWriter tw(out);
  for (const command& c : commandTable()) tw.Row({"  " + c.Name, c.Summary});
  // The rows go through tw but the next heading is written straight to out, so the flush has to
  // come first to keep the two in order.
  tw.Flush();
  out << "\nOptions for every command:\n";
  printOptions(out, globalOptions());
  out << "\nExit codes: 0 success, 1 refused or failed (see the error code), 2 invalid command "
         "line, 3 Varlo is not running.\n"
      << "Run `varlo-cli help --json` for a machine-readable reference.\n";
}

void printCommandHelp(std::ostream& out, const command& cmd) {
  std::string usage = "varlo-cli " + cmd.Name;
  if (!cmd.Args.empty()) usage += " " + cmd.Args;
  for (const option& o : cmd.Options) {
    // Required options join the usage line with their placeholder, as in "varlo-cli move
    // <thread-id>... --to <folder>". The closing "[options]" is printed for every command, even
    // one that has no options of its own.
    if (o.Required) usage += " --" + o.Name + " <" + o.Value + ">";
  }
  out << "Usage: " << usage << " [options]\n\n" << cmd.Summary << "\n";
  if (!cmd.Options.empty()) {
    out << "\nOptions:\n";
    printOptions(out, cmd.Options);
  }
  if (!cmd.Example.empty()) out << "\nExample:\n  " << cmd.Example << "\n";
}

base::Status runHelp(invocation& inv) {
  if (inv.args.empty()) {
    if (inv.json) return inv.printValue(helpDocument());
    printHelp(*inv.Stdout);
    return base::Ok();
  }
  const command* cmd = findCommand(inv.args[0]);
  // Checked before either output form, since both dereference cmd.
  if (cmd == nullptr) return usageErrorf("unknown command %q; run `varlo-cli help`", inv.args[0]);
  if (inv.json) return inv.printValue(commandJSON(*cmd));
  printCommandHelp(*inv.Stdout, *cmd);
  return base::Ok();
}

base::Status runVersion(invocation& inv) {
  // The same two values open helpDocument, so a caller can check the protocol without asking for
  // the whole reference.
  if (inv.json) {
    Json v = Json::object();
    v["cli_version"] = cliVersion();
    v["protocol"] = agentapi::ProtocolVersion;
    return inv.printValue(v);
  }
  *inv.Stdout << base::Sprintf("varlo-cli %s (protocol %d)\n", cliVersion(),
                               agentapi::ProtocolVersion);
  return base::Ok();
}

}  // namespace varlo::cli
