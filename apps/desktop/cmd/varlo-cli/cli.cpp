/*
 * Turns one command line into one handler run and an exit status. `runTable` parses twice: a first
 * pass takes the options before the command's name, a second takes the rest with those values as
 * presets, so a later option wins. After the usage checks it fills an `invocation` and runs the
 * handler, which can reach the agent socket through `call` and print through `printValue`. Errors
 * from parsing, checks and handlers end in `report`, which picks both the output form and the
 * status. The column writer and the string reader at the end stand apart from that path.
 */
#include "cmd/varlo-cli/cli.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "cmd/varlo-cli/commands.h"
#include "cmd/varlo-cli/flags.h"
#include "internal/agentapi/call.h"
#include "internal/agentapi/protocol.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/paths/paths.h"
#include "internal/version/version.h"

namespace varlo::cli {
namespace {

// Compact JSON (as base::EncodeJSON writes it) indented by two spaces per
// level, with ": " after keys and empty containers kept as "{}" and "[]".
// Strings are copied byte for byte.
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 4);
  int depth = 0;
  // The clamp covers unbalanced input: a stray closer takes the depth below zero, and a negative
  // count cast to size_t would ask for a huge run of spaces.
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(2 * std::max(level, 0)), ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '"': {
        // Looks for the closing quote and steps over the byte after a backslash, so an escaped
        // quote does not end the string: for "a\"b" j goes 1, 2, 4, 5. Copying the string whole
        // keeps braces, commas and colons inside it from being laid out as structure. The min()
        // below keeps the copy in range when the closing quote is absent.
        size_t j = i + 1;
        while (j < compact.size() && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        out.append(compact.substr(i, std::min(j, compact.size() - 1) - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        // The closer is consumed here as well; left for the next round, it would lower a depth
        // that was never raised.
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += c;
          out += close;
          ++i;
          break;
        }
        out += c;
        newline(++depth);
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Status WriteOut(std::ostream& out, std::string_view text) {
  out << text;
  // Flushing before the state is tested lets a write that fails only when the buffer empties still
  // come back as an error.
  out.flush();
  if (!out) return base::Error::New("write standard output: the stream failed");
  return base::Ok();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "Zoë" is 3 although it
// takes 4 bytes.
size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string invocation::text(std::string_view name) const {
  auto it = texts.find(name);
  return it == texts.end() ? "" : it->second;
}

bool invocation::flag(std::string_view name) const {
  auto it = switches.find(name);
  return it != switches.end() && it->second;
}

std::vector<std::string> invocation::list(std::string_view name) const {
  auto it = lists.find(name);
  return it == lists.end() ? std::vector<std::string>{} : it->second;
}

base::Result<Json> invocation::call(std::string_view method, std::optional<Json> params) {
  auto path =
      env.SocketPath ? env.SocketPath() : base::Result<std::string>(base::Error::New("no socket"));
  if (!path) return base::Errorf("locate Varlo's agent socket: %w", path.error());
  agentapi::Request req{agentapi::ProtocolVersion, std::string(method), std::move(params), agent,
                        cliVersion()};
  auto [rctx, cancel] = base::Context::WithTimeout(ctx, requestTimeout);
  auto answer = agentapi::Call(rctx, *path, std::move(req));
  // Ends the timed context before any of the returns below, whether or not the call succeeded.
  cancel();
  if (!answer) return answer.error();
  // A null stands in for an absent result, so a caller that decodes into a record must expect its
  // conversion to see null.
  if (!answer->Result) return Json(nullptr);
  return std::move(*answer->Result);
}

base::Status invocation::decodeAnswer(const Json& raw,
                                      const std::function<void(const Json&)>& get) {
  // The JSON conversions report a wrong type or an absent key by throwing; this is where that
  // becomes an ordinary error.
  try {
    get(raw);
  } catch (const std::exception& e) {
    return base::Errorf("decode Varlo's answer: %w", base::json_internal::ConversionError(e));
  }
  return base::Ok();
}

// A result is re-encoded the same way as the tool's own values.
base::Status invocation::printJSON(const Json& result) { return printValue(result); }

base::Status invocation::printValue(const Json& value) {
  return WriteOut(*Stdout, Indent(base::EncodeJSON(value)) + "\n");
}

base::Error UsageError(std::string message) {
  // Two strings are needed: the order in which the arguments below are evaluated is unspecified,
  // so one string could be moved from before it was copied.
  std::string text = message;
  return base::Error::Typed(std::move(text), usageError{std::move(message)});
}

const usageError* AsUsageError(const base::Error& err) { return base::As<usageError>(err); }

// The partial failure is tested first because its command has already printed. Only a usage error
// gives status 2 and only the app-not-running code gives 3; other agent errors, and errors of no
// known kind, give 1.
int report(std::ostream& out, std::ostream& err_out, bool json, const base::Error& err) {
  if (base::Is(err, errPartialFailure)) return exitFailed;
  agentapi::Error shown;
  int status = exitFailed;
  if (const usageError* u = AsUsageError(err)) {
    shown = {std::string(agentapi::kCodeInvalidInput), u->Message, 0};
    status = exitUsage;
  } else if (const agentapi::Error* a = agentapi::AsError(err)) {
    shown = *a;
    if (a->Code == agentapi::kCodeAppNotRunning) status = exitUnreachable;
  } else {
    shown = {std::string(agentapi::kCodeInternal), err.text(), 0};
  }
  if (json) {
    Json line = Json::object();
    line["error"] = shown;
    out << base::EncodeJSON(line) << '\n';
    out.flush();
  } else {
    err_out << "varlo-cli: " << shown.Message << '\n';
    err_out.flush();
  }
  return status;
}

int run(const base::Context& ctx, const std::vector<std::string>& args, environment env) {
  return runTable(commandTable(), ctx, args, std::move(env));
}

namespace {

// The command's own flags, with the global ones preset to what was given
// before the command's name.
flagSet commandFlags(const command& cmd, bool json, const std::string& agent) {
  flagSet own;
  // Registering both global options again lets them follow the command's name. With the presets,
  // `--json echo --json=false` ends in text mode, while `--json echo` stays in JSON mode.
  own.Switch("json", json);
  own.Text("agent", agent);
  for (const option& o : cmd.Options) {
    if (o.Repeatable) {
      own.List(o.Name);
    } else if (!o.Value.empty()) {
      own.Text(o.Name);
    } else {
      own.Switch(o.Name);
    }
  }
  return own;
}

// A usage error for a required option left out or blank, or too few or too
// many arguments.
base::Status checkUsage(const command& cmd, const flagSet& own,
                        const std::vector<std::string>& positional) {
  // Options are checked before arguments, so a bare `ping` that lacks both is told about --to
  // first.
  for (const option& o : cmd.Options) {
    if (!o.Required) continue;
    auto it = own.texts().find(o.Name);
    if (it == own.texts().end() || base::TrimUnicodeSpace(it->second).empty()) {
      return usageErrorf("--%s is required; run `varlo-cli help %s`", o.Name, cmd.Name);
    }
  }
  const auto count = static_cast<int64_t>(positional.size());
  if (count < cmd.minArgs) {
    return usageErrorf("missing %s; run `varlo-cli help %s`", cmd.Args, cmd.Name);
  }
  if (cmd.maxArgs >= 0 && count > cmd.maxArgs) {
    // maxArgs doubles as the index of the first surplus argument: with a limit of 1, "a b" names
    // "b".
    return usageErrorf("unexpected argument %q; run `varlo-cli help %s`",
                       positional[static_cast<size_t>(cmd.maxArgs)], cmd.Name);
  }
  return base::Ok();
}

}  // namespace

int runTable(const std::vector<command>& table, const base::Context& ctx,
             const std::vector<std::string>& args, environment env) {
  std::ostream& out = *env.Stdout;
  std::ostream& err_out = *env.Stderr;

  flagSet global;
  global.Switch("json");
  global.Text("agent");
  auto rest = global.Parse(args);
  // Read even when parsing failed, so that the error is shown in the mode set by a --json that
  // came before the bad option.
  bool json = global.switches().at("json");
  const std::string agent_flag = global.texts().at("agent");
  std::vector<std::string> words;
  if (rest) {
    words = std::move(*rest);
  } else if (!base::Is(rest.error(), errHelp)) {
    return report(out, err_out, json, UsageError(rest.error().text()));
  }
  // No words at all and a global -h both become the "help" command, so the table has to hold one.
  // This also makes words[0] valid below.
  if (words.empty() || !rest) words = {"help"};

  auto found = std::find_if(table.begin(), table.end(),
                            [&](const command& c) { return c.Name == words[0]; });
  const command* cmd = found == table.end() ? nullptr : &*found;
  if (cmd == nullptr) {
    return report(out, err_out, json,
                  usageErrorf("unknown command %q; run `varlo-cli help`", words[0]));
  }

  flagSet own = commandFlags(*cmd, json, agent_flag);
  auto positional = own.ParseInterspersed(std::span(words).subspan(1));
  // Taken before the error is looked at, for the same reason as in the first pass: `ping --json
  // --bogus` must answer in JSON.
  json = own.switches().at("json");
  if (!positional) {
    // Help returns before `checkUsage`, so `ping -h` works without the required option and
    // argument.
    if (base::Is(positional.error(), errHelp)) {
      printCommandHelp(out, *cmd);
      out.flush();
      return exitOK;
    }
    return report(out, err_out, json,
                  usageErrorf("%v; run `varlo-cli help %s`", positional.error().text(), cmd->Name));
  }

  if (auto st = checkUsage(*cmd, own, *positional); !st) {
    return report(out, err_out, json, st.error());
  }

  invocation inv;
  inv.ctx = ctx;
  inv.Stdout = env.Stdout;
  inv.Stderr = env.Stderr;
  inv.Stdin = env.Stdin;
  inv.json = json;
  const std::string& agent_value = own.texts().at("agent");
  // This must come before `env` is moved into the invocation on the next line. Without a detector
  // the value of --agent is used as it is.
  inv.agent = env.DetectAgent ? env.DetectAgent(agent_value) : std::string(agent_value);
  inv.env = std::move(env);
  inv.args = std::move(*positional);
  inv.texts = own.texts();
  inv.switches = own.switches();
  inv.lists = own.lists();
  // Only the second pass counts as given: `--json echo` leaves this set empty although json is
  // true.
  inv.set = own.given();

  if (auto st = cmd->run(inv); !st) return report(out, err_out, json, st.error());
  out.flush();
  return exitOK;
}

base::Result<std::string> resolveSocketPath() {
  paths::Resolved where = TRY(paths::Resolve(paths::ProcessEnv()));
  return agentapi::SocketPath(where.DataDir);
}

std::string cliVersion() { return cliVersionFromMarker(version::Marker()); }

std::string cliVersionFromMarker(std::string_view marker) {
  std::string v = version::FromMarker(marker);
  return v.empty() ? "dev" : v;
}

// A braced list of literals picks this overload, since list initialization prefers an
// initializer_list parameter. The cells are copied into strings, so the views need not outlive the
// call.
void tabWriter::Row(std::initializer_list<std::string_view> cells) {
  rows_.emplace_back(cells.begin(), cells.end());
}

void tabWriter::Flush() {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    // The bound leaves out a row's last cell, so a long closing text does not widen the column for
    // other rows. Writing it as i + 1 also avoids wrapping below zero for an empty row.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }
  std::string text;
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      text += row[i];
      // Cannot go below two spaces, as the first pass measured this cell too: a 3-wide "Zoë" under
      // a 4-wide "NAME" gets 4 + 2 - 3 = 3.
      if (i + 1 < row.size()) text.append(widths[i] + 2 - DisplayWidth(row[i]), ' ');
    }
    text += '\n';
  }
  out_ << text;
  rows_.clear();
}

ReadFunc readerFromString(std::string text) {
  // Text and position are shared because a ReadFunc is copied, as `runTable` does with Stdin; the
  // copies continue from one position instead of each starting over.
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<char> buf) -> base::Result<size_t> {
    // At the end of the text this is 0, which is how a ReadFunc signals the end. An empty buffer
    // gives 0 as well.
    size_t n = std::min(buf.size(), data->size() - *pos);
    std::memcpy(buf.data(), data->data() + *pos, n);
    *pos += n;
    return n;
  };
}

}  // namespace varlo::cli
