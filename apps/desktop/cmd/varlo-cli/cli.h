// The frame every varlo-cli command shares: the command table's records, the
// run of one command line (parsing, checks, at most one request, output,
// exit status) and the output helpers the command handlers use.
//
// A handler gets an `invocation` and returns an error or nothing; `run`
// turns that error into a message and an exit status (`report`). Every
// outside effect comes in through the `environment`, so tests drive `run`
// with string streams, a scripted socket and a fixed agent name.
//
// Thread-safety: one run uses its invocation on one thread; the context may
// be cancelled from another (an interrupt).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"

namespace varlo::cli {

using Json = nlohmann::ordered_json;

// Exit statuses.
inline constexpr int exitOK = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitUnreachable = 3;

// The deadline of one request.
inline constexpr std::chrono::seconds requestTimeout{70};

struct invocation;

// One option of a command. Its kind follows from the fields: Repeatable
// collects a list of texts, a Value placeholder takes one text, neither is
// a switch.
struct option {
  std::string Name;   // without dashes
  std::string Value;  // placeholder shown in help ("email"); empty for a switch
  std::string Usage;
  bool Required = false;
  bool Repeatable = false;
};

// One entry of the command table.
struct command {
  std::string Name;
  std::string Args;  // positional part of the usage line ("<thread-id>")
  std::string Summary;
  std::string Access;  // "read", "act" or "none"
  std::vector<option> Options;
  std::string Example;
  std::function<base::Status(invocation&)> run;
  int minArgs = 0;
  int maxArgs = 0;  // negative: no upper bound
};

// Reads into `buf`: the bytes read, 0 at the end of the stream, or a failure.
using ReadFunc = std::function<base::Result<size_t>(std::span<char> buf)>;

// What the process hands to `run`.
struct environment {
  ReadFunc Stdin;
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  // The agent socket's path (resolveSocketPath in the real program).
  std::function<base::Result<std::string>()> SocketPath;
  // The calling agent's name from the value of --agent (detectAgent).
  std::function<std::string(std::string_view agent_flag)> DetectAgent;
};

// One run of one command.
struct invocation {
  base::Context ctx = base::Context::Background();
  environment env;
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  ReadFunc Stdin;
  bool json = false;
  std::string agent;
  std::vector<std::string> args;
  // Option values by name; every option of the command has its entry
  // (its default when not given).
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, bool, std::less<>> switches;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  // The names of the options given on the command line.
  std::set<std::string, std::less<>> set;

  // Lookups that give the zero value for an option the command lacks.
  std::string text(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::vector<std::string> list(std::string_view name) const;
  bool given(std::string_view name) const { return set.contains(name); }

  // The one request of a command: finds the socket, sends `method` with
  // `params` (left out when nullopt) under requestTimeout and returns the
  // answer's result (null when it had none). Errors: "locate Varlo's agent
  // socket: %w", and those of agentapi::Call.
  base::Result<Json> call(std::string_view method, std::optional<Json> params = std::nullopt);

  // The same, also decoding the result into `target`; a result that does
  // not fit is "decode Varlo's answer: %w". The raw result is returned for
  // JSON output.
  template <class T>
  base::Result<Json> call(std::string_view method, std::optional<Json> params, T& target) {
    Json raw = TRY(call(method, std::move(params)));
    TRY(decodeAnswer(raw, [&](const Json& j) { target = j.get<T>(); }));
    return raw;
  }

  // Prints a result of the desktop program in JSON mode. The result is
  // re-encoded like any value (below), so keys keep their order but strings
  // are written in the tool's own escaping, not byte for byte as received.
  base::Status printJSON(const Json& result);
  // Prints a value: two-space indentation, "<", ">" and "&" in strings
  // escaped, and a newline.
  base::Status printValue(const Json& value);

 private:
  static base::Status decodeAnswer(const Json& raw, const std::function<void(const Json&)>& get);
};

// An invalid command line; its message is its whole text. Shown as the
// agent error "invalid_input" with exit status 2.
struct usageError {
  std::string Message;
};
base::Error UsageError(std::string message);
template <class... Args>
base::Error usageErrorf(std::string_view format, const Args&... args) {
  return UsageError(base::Sprintf(format, args...));
}
// The usage error inside `err`, or nullptr.
const usageError* AsUsageError(const base::Error& err);

// Returned by a command that has printed its result when some of its items
// failed: exit status 1, nothing more printed.
inline const base::Error errPartialFailure = base::Error::New("some items failed");

// Prints `err` in the output mode and returns the exit status: JSON mode
// writes {"error":{...}} as one line on `out`, text mode "varlo-cli: <message>"
// on `err_out`.
int report(std::ostream& out, std::ostream& err_out, bool json, const base::Error& err);

// Runs one command line (the arguments after the program's name) against
// the command table and returns the exit status; never ends the process.
int run(const base::Context& ctx, const std::vector<std::string>& args, environment env);
// The same against another table (tests).
int runTable(const std::vector<command>& table, const base::Context& ctx,
             const std::vector<std::string>& args, environment env);

// The agent socket of the selected profile: the data directory by the
// program's rules (VARLO_DB, else the folder of VARLO_PROFILE), then
// "agent.sock" in it.
base::Result<std::string> resolveSocketPath();

// The tool's version: the text after the build's version marker, or "dev".
std::string cliVersion();
// The same for a given marker.
std::string cliVersionFromMarker(std::string_view marker);

// Aligns cells into columns: every column is padded with spaces to its
// widest cell (counted in Unicode characters) plus two; the last cell of a
// row is not padded.
class tabWriter {
 public:
  explicit tabWriter(std::ostream& out) : out_(out) {}
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void Row(std::initializer_list<std::string_view> cells);
  // Writes the rows so far and forgets them.
  void Flush();

 private:
  std::ostream& out_;
  std::vector<std::vector<std::string>> rows_;
};

// A ReadFunc over a fixed text (tests, or no standard input).
ReadFunc readerFromString(std::string text);

}  // namespace varlo::cli
