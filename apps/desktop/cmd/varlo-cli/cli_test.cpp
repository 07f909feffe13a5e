/*
 * Runs whole command lines against a small table and compares status, standard output and standard
 * error with exact texts. `FrameTable` supplies the commands, `With` packs the table and a socket
 * path into options, and `runCLI` carries out the run; where a request is made, a `fakeServer`
 * plays the desktop program and records what was sent. The interrupt test adds a second thread
 * that cancels the context during a request. The remaining tests check column padding and the
 * socket path, the latter by changing environment variables for the length of a scope.
 */
#include "cmd/varlo-cli/cli.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/varlo-cli/clitest.h"
#include "cmd/varlo-cli/commands.h"
#include "internal/base/json.h"

namespace varlo::cli {
namespace {

using namespace std::chrono_literals;
using testing::fakeServer;
using testing::runCLI;
using testing::runOptions;

// A record a handler decodes its answer into.
struct pong {
  std::string name;
};
// Found by argument-dependent lookup when `call` converts the answer. Both an absent name and a
// name that is not a string throw, which gives the decode error tested below.
void from_json(const Json& j, pong& p) { j.at("name").get_to(p.name); }

// A small table whose commands exercise the frame: "ping" makes one
// request and prints the answer; "partial" prints and reports a partial
// failure; "echo" prints what the frame parsed.
std::vector<command> FrameTable() {
  // The option is required and takes a value, and exactly one argument is allowed, so this one
  // command can trigger each of the usage checks.
  command ping{"ping", "<id>",  "Ping.", "read", {{"to", "folder", "Where.", true, false}},
               "",     nullptr, 1,       1};
  ping.run = [](invocation& inv) -> base::Status {
    pong p;
    // Indexing args[0] relies on minArgs being 1: the frame turns away a line without an argument
    // before the handler runs.
    Json raw = TRY(inv.call("ping", Json{{"id", inv.args[0]}}, p));
    // Prints the raw answer and not the record, so keys that `pong` does not hold still reach the
    // output.
    if (inv.json) return inv.printJSON(raw);
    *inv.Stdout << "pong " << p.name << "\n";
    return base::Ok();
  };
  command partial{"partial", "", "Partial.", "act", {}, "", nullptr, 0, 0};
  partial.run = [](invocation& inv) -> base::Status {
    *inv.Stdout << "Done 1 of 2.\n";
    return errPartialFailure;
  };
  // Covers the three kinds of option: a text, a switch and a repeatable list. The maximum of -1
  // lifts the upper bound on arguments.
  command echo{"echo",
               "[words...]",
               "Echo.",
               "none",
               {{"tag", "t", "A tag.", false, false},
                {"full", "", "A switch.", false, false},
                {"attach", "path", "Files.", false, true}},
               "",
               nullptr,
               0,
               -1};
  // Shows the parsed state as one line of JSON. `set` comes out in alphabetical order because it
  // is a std::set, whatever the order on the command line.
  echo.run = [](invocation& inv) -> base::Status {
    Json j = Json::object();
    j["json"] = inv.json;
    j["agent"] = inv.agent;
    j["args"] = inv.args;
    j["tag"] = inv.text("tag");
    j["full"] = inv.flag("full");
    j["attach"] = inv.list("attach");
    j["set"] = inv.set;
    *inv.Stdout << j.dump() << "\n";
    return base::Ok();
  };
  std::vector<command> table = {ping, partial, echo};
  // The real "help" is needed because the frame falls back to that name when no command is given;
  // without it, an empty command line would be an unknown command.
  for (const command& c : baseCommands()) {
    if (c.Name == "help" || c.Name == "version") table.push_back(c);
  }
  return table;
}

// Keeps a pointer to the table, so the table must outlive the options; passing a temporary would
// leave it dangling.
runOptions With(const std::vector<command>& table, std::string socket = "") {
  runOptions o;
  o.table = &table;
  o.socket_path = std::move(socket);
  return o;
}

TEST(RunTest, CommandLineChecks) {
  const auto table = FrameTable();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // empty: not checked
    std::string err;
  };
  const Case cases[] = {
      {{"--json", "bogus"},
       exitUsage,
       R"({"error":{"code":"invalid_input","message":"unknown command \"bogus\"; run `varlo-cli help`"}})"
       "\n",
       ""},
      {{"bogus"}, exitUsage, "", "varlo-cli: unknown command \"bogus\"; run `varlo-cli help`\n"},
      {{"--bogus", "ping"}, exitUsage, "", "varlo-cli: flag provided but not defined: -bogus\n"},
      {{"ping", "--bogus"},
       exitUsage,
       "",
       "varlo-cli: flag provided but not defined: -bogus; run `varlo-cli help ping`\n"},
      {{"ping", "--to", "x"},
       exitUsage,
       "",
       "varlo-cli: missing <id>; run `varlo-cli help ping`\n"},
      {{"--json", "ping", "--to", "x"},
       exitUsage,
       R"({"error":{"code":"invalid_input","message":"missing \u003cid\u003e; run `varlo-cli help ping`"}})"
       "\n",
       ""},
      {{"ping", "a", "b", "--to", "x"},
       exitUsage,
       "",
       "varlo-cli: unexpected argument \"b\"; run `varlo-cli help ping`\n"},
      {{"ping", "a", "--to", " \t "},
       exitUsage,
       "",
       "varlo-cli: --to is required; run `varlo-cli help ping`\n"},
      {{"ping", "a"}, exitUsage, "", "varlo-cli: --to is required; run `varlo-cli help ping`\n"},
      {{"partial", "x"},
       exitUsage,
       "",
       "varlo-cli: unexpected argument \"x\"; run `varlo-cli help partial`\n"},
      // A malformed --json leaves the mode as it was before it.
      {{"ping", "a", "--to", "x", "--json=yes"},
       exitUsage,
       "",
       "varlo-cli: invalid boolean value \"yes\" for -json: parse error; run `varlo-cli help "
       "ping`\n"},
      {{"--json", "ping", "--json=yes"},
       exitUsage,
       R"({"error":{"code":"invalid_input","message":"invalid boolean value \"yes\" for -json: parse error; run `varlo-cli help ping`"}})"
       "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = runCLI(c.args, With(table));
    EXPECT_EQ(r.status, c.status);
    if (!c.out.empty()) EXPECT_EQ(r.out, c.out);
    // Compared in every case, so the JSON cases also prove that nothing goes to standard error.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunTest, GlobalAndCommandOptionsMix) {
  const auto table = FrameTable();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The second case turns off a JSON mode set before the command, and the third shows that global
  // options given there do not enter `set`. In the fourth, the later agent wins, and "--" makes
  // the "--tag" after it an argument, so the tag stays empty. The last one separates an option
  // given with an empty value from one not given: only `set` tells them apart.
  const Case cases[] = {
      {{"echo", "a", "--tag", "t1", "b"},
       R"({"json":false,"agent":"Test Agent","args":["a","b"],"tag":"t1","full":false,"attach":[],"set":["tag"]})"},
      {{"--json", "echo", "--json=false"},
       R"({"json":false,"agent":"Test Agent","args":[],"tag":"","full":false,"attach":[],"set":["json"]})"},
      {{"--json", "--agent", "Bot", "echo"},
       R"({"json":true,"agent":"Bot","args":[],"tag":"","full":false,"attach":[],"set":[]})"},
      {{"--agent=A", "echo", "--agent", "B", "--full", "--attach", "x", "--attach=y", "--",
        "--tag"},
       R"({"json":false,"agent":"B","args":["--tag"],"tag":"","full":true,"attach":["x","y"],"set":["agent","attach","full"]})"},
      {{"echo", "--tag="},
       R"({"json":false,"agent":"Test Agent","args":[],"tag":"","full":false,"attach":[],"set":["tag"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = runCLI(c.args, With(table));
    EXPECT_EQ(r.status, exitOK) << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
  }
}

TEST(RunTest, HelpRequests) {
  const auto table = FrameTable();
  auto general = runCLI({}, With(table));
  EXPECT_EQ(general.status, exitOK);
  EXPECT_TRUE(
      general.out.starts_with("varlo-cli uses the mail accounts in the running Varlo app.\n"));
  // With `-h ping` the first pass stops at -h, before it reaches the command, so the general help
  // is expected and not that of ping.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"-h", "ping"}, {"-help"}}) {
    auto r = runCLI(args, With(table));
    EXPECT_EQ(r.status, exitOK);
    EXPECT_EQ(r.out, general.out) << ::testing::PrintToString(args);
  }
  // After the command: that command's help, as text even in JSON mode, and
  // before any other check.
  auto one = runCLI({"--json", "ping", "-h"}, With(table));
  // The line lacks both --to and <id>, so status 0 shows that help is answered ahead of the usage
  // checks.
  EXPECT_EQ(one.status, exitOK);
  EXPECT_TRUE(one.out.starts_with("Usage: varlo-cli ping <id> --to <folder> [options]\n\nPing.\n"))
      << one.out;
}

TEST(RunTest, ExitStatusesAgainstAScriptedServer) {
  const auto table = FrameTable();
  {
    // One server answers both runs with the same result. The text run prints the decoded name as
    // it is, while the JSON run escapes it, keeps the order of the keys and leaves the empty
    // object as "{}".
    fakeServer server(
        fakeServer::Result(Json{{"name", "b<&>"}, {"extra", {1, 2}}, {"e", Json::object()}}));
    auto text = runCLI({"ping", "t_1", "--to", "x"}, With(table, server.path()));
    EXPECT_EQ(text.status, exitOK);
    EXPECT_EQ(text.out, "pong b<&>\n");
    auto json = runCLI({"ping", "t_1", "--to", "x", "--json", "--agent", "Bot"},
                       With(table, server.path()));
    EXPECT_EQ(json.status, exitOK);
    // The desktop program's strings go out as it sent them.
    EXPECT_EQ(json.out,
              "{\n  \"name\": \"b\\u003c\\u0026\\u003e\",\n  \"extra\": [\n    1,\n    2\n  ],\n  "
              "\"e\": {}\n}\n");
    auto sent = server.decoded();
    // Must be an ASSERT: with fewer than two recorded requests, the indexing below would read past
    // the end.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Method, "ping");
    EXPECT_EQ(sent[0].Agent, "Test Agent");
    EXPECT_EQ(sent[1].Agent, "Bot");
    EXPECT_EQ(sent[1].ClientVersion, cliVersion());
    EXPECT_EQ(base::EncodeJSON(*sent[1].Params), R"({"id":"t_1"})");
  }
  {
    // The third value is the wait in seconds. It appears in the JSON error only; the text form
    // prints just the message.
    fakeServer server(
        fakeServer::Fail({"rate_limited", "Too many requests. Wait, then try again.", 30}));
    auto json = runCLI({"--json", "ping", "t_1", "--to", "x"}, With(table, server.path()));
    EXPECT_EQ(json.status, exitFailed);
    EXPECT_EQ(
        json.out,
        R"({"error":{"code":"rate_limited","message":"Too many requests. Wait, then try again.","retry_after_seconds":30}})"
        "\n");
    auto text = runCLI({"ping", "t_1", "--to", "x"}, With(table, server.path()));
    EXPECT_EQ(text.status, exitFailed);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "varlo-cli: Too many requests. Wait, then try again.\n");
  }
  {
    // A number where `pong` wants a string makes the conversion throw after a successful request,
    // so the outcome is "internal" with status 1.
    fakeServer server(fakeServer::Result(Json{{"name", 5}}));
    auto r = runCLI({"--json", "ping", "t_1", "--to", "x"}, With(table, server.path()));
    EXPECT_EQ(r.status, exitFailed);
    // Only the start is compared, because the rest of the message depends on how the JSON
    // conversion words its error.
    EXPECT_TRUE(
        r.out.starts_with(R"({"error":{"code":"internal","message":"decode Varlo's answer: )"))
        << r.out;
  }
  auto gone = runCLI({"--json", "ping", "t_1", "--to", "x"}, With(table));
  // The one agent error with a status of its own: 3 lets a caller tell an app that is not running
  // from a request that failed.
  EXPECT_EQ(gone.status, exitUnreachable);
  EXPECT_EQ(
      gone.out,
      R"({"error":{"code":"app_not_running","message":"Varlo is not running. Ask the user to open Varlo, then try again."}})"
      "\n");
  // help and version never need the desktop program.
  EXPECT_EQ(runCLI({"help"}, With(table)).status, exitOK);
  EXPECT_EQ(runCLI({"version"}, With(table)).status, exitOK);

  // The handler has printed its own result by then, so `report` adds nothing and the failure shows
  // in the status alone.
  auto partial = runCLI({"partial"}, With(table));
  EXPECT_EQ(partial.status, exitFailed);
  EXPECT_EQ(partial.out, "Done 1 of 2.\n");
  EXPECT_EQ(partial.err, "");
}

// Calls `runTable` directly to supply a failing SocketPath. The environment has no DetectAgent,
// which the frame allows for. A path error is neither a usage error nor an agent error, so the
// status is 1 and not 3.
TEST(RunTest, SocketThatCannotBeLocatedIsInternal) {
  const auto table = FrameTable();
  std::ostringstream out, err;
  environment env;
  env.Stdout = &out;
  env.Stderr = &err;
  env.SocketPath = []() -> base::Result<std::string> {
    return base::Error::New("invalid VARLO_PROFILE \"A\": must match [a-z0-9-]+");
  };
  int status =
      runTable(table, base::Context::Background(), {"ping", "t", "--to", "x"}, std::move(env));
  EXPECT_EQ(status, exitFailed);
  EXPECT_EQ(err.str(),
            "varlo-cli: locate Varlo's agent socket: invalid VARLO_PROFILE \"A\": must match "
            "[a-z0-9-]+\n");
}

TEST(RunTest, InterruptWhileWaitingIsContextCanceled) {
  const auto table = FrameTable();
  // Gives no answer, which leaves the client waiting until the cancel arrives.
  fakeServer server([](const std::string&) { return std::nullopt; });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The wait is bounded at 6000 rounds of 10 ms, about 60 seconds, which is below the 70-second
  // request deadline; the cancel therefore still comes before the timeout if no request is ever
  // seen.
  std::thread interrupt([&, cancel = cancel] {
    // Waits until the request has arrived, so the cancel meets a waiting read.
    for (int i = 0; i < 6000 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  runOptions o = With(table, server.path());
  o.ctx = ctx;
  auto r = runCLI({"--json", "ping", "t_1", "--to", "x"}, o);
  // The thread refers to `server` and must be joined before that goes out of scope; destroying a
  // std::thread that is still joinable ends the process.
  interrupt.join();
  EXPECT_EQ(r.status, exitFailed);
  EXPECT_EQ(r.out, R"({"error":{"code":"internal","message":"context canceled"}})"
                   "\n");
}

// "t_1234" sets the first column to 6 + 2 characters and "NAME" the second to 4 + 2. "Zoë" gets
// three spaces, where counting bytes would give two. The "b" ends its row, so no spaces follow it.
TEST(TabWriterTest, PadsColumnsToTheWidestCellPlusTwo) {
  std::ostringstream out;
  tabWriter tw(out);
  tw.Row({"ID", "NAME", "X"});
  tw.Row({"t_1234", "Zoë", "last cell is never padded"});
  tw.Row({"a", "b"});
  tw.Flush();
  EXPECT_EQ(out.str(),
            "ID      NAME  X\n"
            "t_1234  Zoë   last cell is never padded\n"
            "a       b\n");
}

}  // namespace
}  // namespace varlo::cli

namespace varlo::cli {
namespace {

// Sets an environment variable for one test and restores it after.
class scopedEnv {
 public:
  // Copies the old value before setenv, which may invalidate the pointer from getenv. The name is
  // kept as a bare pointer and must outlive the object, as a string literal does.
  scopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~scopedEnv() {
    // An empty optional means the variable was unset, which differs from set but empty, so it is
    // removed again and not set to "".
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ResolveSocketPathTest, FollowsTheDataDirectoryRules) {
  {
    // The doubled slash in the input is expected to collapse to one in the result.
    scopedEnv db("VARLO_DB", "/tmp/somewhere//else/varlo.db");
    EXPECT_EQ(resolveSocketPath().value(), "/tmp/somewhere/else/agent.sock");
  }
  {
    // "/" + 91 characters + "/agent.sock" is 103 bytes; one more is over.
    scopedEnv db("VARLO_DB", "/" + std::string(91, 'd') + "/varlo.db");
    EXPECT_EQ(resolveSocketPath().value().size(), 103u);
  }
  {
    scopedEnv db("VARLO_DB", "/" + std::string(92, 'd') + "/varlo.db");
    auto r = resolveSocketPath();
    // Stops the test here if a path came back, since error() below is meant for a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "agent socket path is 104 bytes, over the 103-byte limit");
  }
  {
    // Emptied so that a VARLO_DB from the surrounding environment cannot take precedence over the
    // profile under test.
    scopedEnv db("VARLO_DB", "");
    scopedEnv profile("VARLO_PROFILE", "Work");
    auto r = resolveSocketPath();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid VARLO_PROFILE \"Work\": must match [a-z0-9-]+");
  }
  {
    scopedEnv db("VARLO_DB", "");
    scopedEnv profile("VARLO_PROFILE", "work");
    // Pins the base directory, so the expected path does not depend on the home directory of
    // whoever runs the test.
    scopedEnv data("XDG_DATA_HOME", "/tmp/xdg");
    EXPECT_EQ(resolveSocketPath().value(), "/tmp/xdg/varlo-work/agent.sock");
  }
}

}  // namespace
}  // namespace varlo::cli
