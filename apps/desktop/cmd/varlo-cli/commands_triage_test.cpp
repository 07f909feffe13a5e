// The triage commands against a scripted socket: the request, the summary
// and its failure lines, and exit status 1 when any thread failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/varlo-cli/clitest.h"
#include "cmd/varlo-cli/commands.h"

namespace varlo::cli {
namespace {

using testing::fakeServer;
using testing::runAgainst;
using testing::runResult;

// An empty failure text means success, so ok and error cannot contradict each other in a scripted
// item.
Json Item(const std::string& id, const std::string& failure = "") {
  Json j{{"id", id}, {"ok", failure.empty()}};
  if (!failure.empty()) j["error"] = Json{{"code", "not_found"}, {"message", failure}};
  return j;
}

// Derives the counts from the items: one good and one failed item give succeeded 1 and failed 1.
// The wake_at key is left out when empty.
Json Answer(const std::string& action, std::vector<Json> items, std::string wake_at = "") {
  int ok = 0;
  for (const Json& i : items) ok += i["ok"].get<bool>() ? 1 : 0;
  // Braced initialisers are evaluated from left to right, so items.size() is read before the last
  // entry moves the items away. Keep "threads" after "failed".
  Json j{{"action", action},
         {"succeeded", ok},
         {"failed", int(items.size()) - ok},
         {"threads", Json(std::move(items))}};
  if (!wake_at.empty()) j["wake_at"] = wake_at;
  return j;
}

class TriageCommands : public ::testing::Test {
 protected:
  // The snooze summary prints a local time, so the zone is fixed for the expected 08:00.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// IDs keep their order, and " t_1 " is sent untrimmed beside "t_1". Options may come before or
// after the IDs.
TEST_F(TriageCommands, SendsTheActionWithEveryKey) {
  struct Case {
    std::vector<std::string> args;
    std::string sent;
  } cases[] = {
      {{"archive", "t_1", "t_2"},
       R"({"action":"archive","ids":["t_1","t_2"],"folder":"","until":""})"},
      {{"move", "t_1", "--to", "Receipts"},
       R"({"action":"move","ids":["t_1"],"folder":"Receipts","until":""})"},
      {{"snooze", "--until", "tomorrow", "t_1", " t_1 "},
       R"({"action":"snooze","ids":["t_1"," t_1 "],"folder":"","until":"tomorrow"})"},
      {{"unsnooze", "t_1"}, R"({"action":"unsnooze","ids":["t_1"],"folder":"","until":""})"},
  };
  for (const Case& c : cases) {
    // The answer names only t_1 whatever was asked; it just has to report no failure so that the
    // status is 0.
    fakeServer s(fakeServer::Result(Answer(c.args[0], {Item("t_1")})));
    runResult o = runAgainst(s, c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    auto reqs = s.requestsJSON();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "triage");
    EXPECT_EQ(reqs[0]["params"].dump(), c.sent);
  }
}

// A blank or empty value for a required option counts as missing. Each message ends with the help
// command to run.
TEST_F(TriageCommands, CommandLineRules) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"archive"}, "missing <thread-id>...; run `varlo-cli help archive`"},
      {{"move", "t_1"}, "--to is required; run `varlo-cli help move`"},
      {{"move", "t_1", "--to", "  "}, "--to is required; run `varlo-cli help move`"},
      {{"snooze", "t_1", "--until="}, "--until is required; run `varlo-cli help snooze`"},
      {{"read", "t_1", "--to", "Receipts"},
       "flag provided but not defined: -to; run `varlo-cli help read`"},
  };
  // One server for all rows, so the check after the loop shows that none of them sent a request.
  fakeServer s(fakeServer::Result(Json::object()));
  for (const Case& c : cases) {
    runResult o = runAgainst(s, c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.err, "varlo-cli: " + c.message + "\n");
  }
  EXPECT_TRUE(s.requestsJSON().empty());
}

// Counts come from the answer, not the arguments: trash is given t_1 twice, yet the answer holds
// one item and the summary says 1 thread. Only exactly one takes the singular, so zero prints "0
// threads".
TEST_F(TriageCommands, SummaryAndFailures) {
  struct Case {
    std::vector<std::string> args;
    Json answer;
    int status;
    std::string text;
  } cases[] = {
      {{"archive", "t_1", "t_2"},
       Answer("archive", {Item("t_1"), Item("t_2", " Varlo has no thread t_2.\n")}),
       1,
       "Archived 1 thread.\nNot done for t_2: Varlo has no thread t_2.\n"},
      {{"read", "t_1", "t_2"},
       Answer("read", {Item("t_1", "Varlo has no thread t_1."), Item("t_2", "Access denied.")}),
       1,
       "Marked read 0 threads.\nNot done for t_1: Varlo has no thread t_1.\n"
       "Not done for t_2: Access denied.\n"},
      {{"trash", "t_1", "t_1"}, Answer("trash", {Item("t_1")}), 0, "Moved to trash 1 thread.\n"},
      {{"unread", "t_1", "t_2"},
       Answer("unread", {Item("t_1"), Item("t_2")}),
       0,
       "Marked unread 2 threads.\n"},
      {{"move", "t_1", "--to", "Receipts"}, Answer("move", {Item("t_1")}), 0, "Moved 1 thread.\n"},
      {{"snooze", "t_1", "--until", "tomorrow"},
       Answer("snooze", {Item("t_1")}, "2026-12-17T08:00:00Z"),
       0,
       "Snoozed 1 thread until 2026-12-17 08:00.\n"},
      {{"unsnooze", "t_1"}, Answer("unsnooze", {Item("t_1")}), 0, "Unsnoozed 1 thread.\n"},
  };
  for (const Case& c : cases) {
    fakeServer s(fakeServer::Result(c.answer));
    runResult o = runAgainst(s, c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.out, c.text);
    // Failures for single threads belong to the summary on stdout, so stderr stays empty even with
    // status 1.
    EXPECT_EQ(o.err, "");
  }
}

// JSON mode prints no failure lines, so a script learns of the failed thread from the answer
// itself and from status 1.
TEST_F(TriageCommands, JSONModeKeepsTheStatus) {
  Json answer = Answer("archive", {Item("t_1"), Item("t_2", "Varlo has no thread t_2.")});
  fakeServer s(fakeServer::Result(answer));
  runResult o = runAgainst(s, {"archive", "t_1", "t_2", "--json"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, answer.dump(2) + "\n");
  EXPECT_EQ(o.err, "");
}

// Here the whole request is refused, unlike a thread failing inside an answer. The message goes to
// stderr without its code, and stdout stays empty.
TEST_F(TriageCommands, RefusedRequestPrintsNoSummary) {
  fakeServer s(fakeServer::Fail({"invalid_input", "--until must be in the future."}));
  runResult o = runAgainst(s, {"snooze", "t_1", "--until", "30s"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "varlo-cli: --until must be in the future.\n");
}

}  // namespace
}  // namespace varlo::cli
