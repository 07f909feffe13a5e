/*
 * Checks the help and version commands through runCLI, comparing exit status, stdout and stderr
 * with fixed texts. JSON output is parsed and examined by key, or compared as raw text where
 * indentation and escaping matter. Many expectations quote the real command table, so adding,
 * renaming or rewording a command or option means updating them here. One test swaps the run
 * functions in a copy of that table to feed the documented examples through the command line
 * handling.
 */
#include <gtest/gtest.h>

#include "cmd/varlo-cli/clitest.h"
#include "cmd/varlo-cli/commands.h"
#include "internal/base/json.h"

namespace varlo::cli {
namespace {

using testing::runCLI;

TEST(HelpTest, JsonHelpDocument) {
  auto r = runCLI({"help", "--json"});
  ASSERT_EQ(r.status, exitOK) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << doc.error().text();
  std::vector<std::string> keys;
  // The keys are collected in the document's own order and compared as a vector, so a reordering
  // in helpDocument fails here just as a missing key does.
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cli_version", "protocol", "usage", "global_options",
                                            "commands", "exit_codes", "error_codes"}));
  EXPECT_EQ((*doc)["cli_version"], "dev");  // this build carries no version
  EXPECT_EQ((*doc)["protocol"], 1);
  EXPECT_EQ((*doc)["usage"], "varlo-cli <command> [options]");

  std::vector<std::string> names;
  for (const auto& c : (*doc)["commands"]) names.push_back(c["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"accounts",   "folders",  "list",     "search", "thread",
                                      "attachment", "contacts", "draft",    "send",   "status",
                                      "outbox",     "archive",  "trash",    "read",   "unread",
                                      "move",       "snooze",   "unsnooze", "help",   "version"}));
  for (const auto& c : (*doc)["commands"]) {
    const std::string name = c["name"];
    // The expected result is compared both ways, so a command that gains options without being
    // named here fails as well. For "send" has_options is false, and the "options" key must be
    // absent rather than an empty array.
    const bool has_options = name == "folders" || name == "list" || name == "search" ||
                             name == "thread" || name == "attachment" || name == "contacts" ||
                             name == "draft" || name == "move" || name == "snooze";
    EXPECT_EQ(c.contains("options"), has_options) << name;
    const bool has_example =
        name != "status" && name != "outbox" && name != "help" && name != "version";
    EXPECT_EQ(c.contains("example"), has_example) << name;
    // The five commands named here take no arguments; the others must carry "args", and that
    // includes "help".
    EXPECT_EQ(c.contains("args"), name != "accounts" && name != "folders" && name != "list" &&
                                      name != "outbox" && name != "version")
        << name;
  }
  // Encoding the object again checks keys, texts and order in one comparison. The adjacent raw
  // literals join into a single string.
  EXPECT_EQ(
      base::EncodeJSON((*doc)["exit_codes"]),
      R"({"0":"Success.","1":"Varlo refused or could not complete the request; see the error code.",)"
      R"("2":"The command line was invalid.","3":"Varlo is not running."})");
  EXPECT_EQ(
      base::EncodeJSON((*doc)["error_codes"]),
      R"(["agent_access_off","access_denied","rate_limited","not_found","invalid_input",)"
      R"("app_not_ready","app_not_running","protocol_mismatch","unknown_method","internal"])");
}

// The words of an example as a shell would split them (double quotes only,
// which is all the examples use).
std::vector<std::string> shellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // `any` records that a word has begun even while it is still empty, so "" yields an empty word
  // but a run of blanks yields none. For `move "a b"  x` the result is move, a b and x: the blank
  // inside the quotes is kept, and the second blank before x finds `any` false.
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      // The quote is not copied and does not end a word, so x"y z" is the one word xy z.
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      // std::exchange hands over the finished word and leaves `word` empty for the next one.
      if (any) words.push_back(std::exchange(word, {}));
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// Agents copy the reference's examples: each one names this tool and is a
// command line the tool itself accepts (parsed and checked as a real run,
// stopping short of the request).
TEST(HelpTest, EveryExampleIsAnAcceptedCommandLine) {
  auto r = runCLI({"help", "--json"});
  ASSERT_EQ(r.status, exitOK) << r.err;
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc) << doc.error().text();
  // A copy, so that replacing the run functions below leaves the table used by the other tests as
  // it is. Names, arguments and options stay real, and these are what the examples are checked
  // against.
  std::vector<command> table = commandTable();
  std::string ran;
  for (command& c : table) {
    // The name is captured by value, so each stub reports its own command, while all of them write
    // to the one `ran` string, which must outlive the calls below.
    c.run = [&ran, name = c.Name](invocation&) -> base::Status {
      ran = name;
      return base::Ok();
    };
  }
  int examples = 0;
  for (const auto& c : (*doc)["commands"]) {
    if (!c.contains("example")) continue;
    ++examples;
    const std::string example = c["example"];
    std::vector<std::string> words = shellWords(example);
    // Stops the test before words[0] and the erase below touch a list that is too short.
    ASSERT_GE(words.size(), 2u) << example;
    EXPECT_EQ(words[0], "varlo-cli") << example;
    // runCLI takes the arguments without the program's name.
    words.erase(words.begin());
    // Without this, an example whose stub never ran could be judged by the name an earlier example
    // left behind.
    ran.clear();
    auto got = runCLI(words, {.table = &table});
    EXPECT_EQ(got.status, exitOK) << example << ": " << got.err << got.out;
    EXPECT_EQ(ran, c["name"]) << example;
  }
  // Keeps the test from passing with nothing checked if the examples drop out of the document.
  // JsonHelpDocument expects an example for 16 of the 20 commands.
  EXPECT_GT(examples, 10);
}

TEST(HelpTest, JsonFormsEscapeAndLeaveOutEmptyFields) {
  // Here --json comes before the command, while other tests put it last; both places must give
  // JSON.
  auto r = runCLI({"--json", "help", "draft"});
  ASSERT_EQ(r.status, exitOK) << r.err;
  // Two-space indentation, field order, <>& escaped, quotes escaped.
  EXPECT_TRUE(
      r.out.starts_with("{\n  \"name\": \"draft\",\n  \"args\": \"new | reply \\u003cid\\u003e"))
      << r.out;
  EXPECT_NE(
      r.out.find(
          R"("usage": "Comma-separated, e.g. \"Ana Lima \u003cana@example.com\u003e, bo@example.com\". Replaces a reply's recipients.")"),
      std::string::npos)
      << r.out;
  // Six blanks before a field is the depth of an object inside the "options" array: two for the
  // command's fields, four for the array's elements, six for theirs.
  EXPECT_NE(
      r.out.find("{\n      \"name\": \"attach\",\n      \"value\": \"path\",\n      \"usage\": "
                 "\"Attach a file. Repeat for more; 25 MB in total.\",\n      \"repeatable\": "
                 "true\n    }"),
      std::string::npos)
      << r.out;
  // None of draft's options is required, and optionJSON must then omit the key instead of writing
  // false.
  EXPECT_EQ(r.out.find("\"required\""), std::string::npos);

  // With neither options nor an example, commandJSON drops both keys. The whole output is compared
  // here, down to its final newline.
  auto status = runCLI({"help", "status", "--json"});
  EXPECT_EQ(
      status.out,
      "{\n  \"name\": \"status\",\n  \"args\": \"\\u003cdraft-id\\u003e\",\n  \"summary\": \"Show "
      "whether a draft created with varlo-cli is still a draft, queued, retrying, sent or "
      "discarded.\",\n  \"access\": \"read\"\n}\n");
  // The opposite case: --to of move is required, so the key appears, while "repeatable" stays out.
  auto move = base::ParseJSON(runCLI({"help", "move", "--json"}).out);
  ASSERT_TRUE(move);
  EXPECT_EQ(
      base::EncodeJSON((*move)["options"]),
      R"([{"name":"to","value":"folder","usage":"Folder ID, role or name.","required":true}])");
}

TEST(HelpTest, CommandHelpText) {
  struct Case {
    std::string name;
    std::string prefix;
  };
  // Each text is only the start of the expected output. For move and status it runs past the usage
  // line to the summary; for the others it ends with the usage line, where a required option such
  // as --until <time> must follow the arguments.
  const Case cases[] = {
      {"move",
       "Usage: varlo-cli move <thread-id>... --to <folder> [options]\n\nMove threads to a folder "
       "of "
       "their account. Takes up to 100 thread IDs; each is reported separately.\n\nOptions:\n"
       "  --to <folder>  Folder ID, role or name.\n\nExample:\n  varlo-cli move t_0123abcd --to "
       "Receipts\n"},
      {"snooze", "Usage: varlo-cli snooze <thread-id>... --until <time> [options]\n"},
      {"draft",
       "Usage: varlo-cli draft new | reply <id> | reply-all <id> | forward <id> | discard "
       "<draft-id> [options]\n"},
      {"contacts", "Usage: varlo-cli contacts [query] --account <email> [options]\n"},
      {"status",
       "Usage: varlo-cli status <draft-id> [options]\n\nShow whether a draft created with "
       "varlo-cli is "
       "still a draft, queued, retrying, sent or discarded.\n"},
  };
  for (const Case& c : cases) {
    auto r = runCLI({"help", c.name});
    EXPECT_EQ(r.status, exitOK);
    EXPECT_TRUE(r.out.starts_with(c.prefix)) << r.out;
  }
  // Option rows: placeholder in angle brackets, " ..." for repeatable ones,
  // quotes as they are in text.
  auto draft = runCLI({"draft", "--help"}).out;
  // This text came from --help after the command name, so the check covers that way in as well as
  // the row format.
  EXPECT_NE(
      draft.find("\n  --attach <path> ...  Attach a file. Repeat for more; 25 MB in total.\n"),
      std::string::npos)
      << draft;
  EXPECT_NE(draft.find("\"Ana Lima <ana@example.com>, bo@example.com\""), std::string::npos);
  EXPECT_EQ(runCLI({"help", "status"}).out.find("Example:"), std::string::npos);
}

TEST(HelpTest, TextHelpLayout) {
  auto r = runCLI({"help"});
  ASSERT_EQ(r.status, exitOK);
  // The second column starts two blanks after the longest name. That is "attachment" with 10
  // letters, so "accounts" with 8 is followed by four blanks. The options further down form a
  // table of their own with its own width.
  EXPECT_TRUE(
      r.out.starts_with("varlo-cli uses the mail accounts in the running Varlo app.\n\n"
                        "Usage: varlo-cli <command> [options]\n\nCommands:\n"
                        "  accounts    List the mail accounts"));
  EXPECT_NE(
      r.out.find("\n  version     Print the command line tool's version.\n\n"
                 "Options for every command:\n"
                 "  --json          Print JSON instead of text. Errors are printed as "
                 "{\"error\":{...}} on stdout.\n"
                 "  --agent <name>  Name shown in Varlo's activity list. Detected automatically "
                 "when omitted.\n\n"
                 "Exit codes: 0 success, 1 refused or failed (see the error code), 2 invalid "
                 "command line, 3 Varlo is not running.\n"
                 "Run `varlo-cli help --json` for a machine-readable reference.\n"),
      std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("machine-readable reference.\n"));
}

TEST(HelpTest, HelpAndVersionArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // For "help list send" the hint names help, not list: list is the one argument help accepts, and
  // send is one too many. Usage errors leave stdout empty and go to stderr.
  const Case cases[] = {
      {{"help", "bogus"},
       exitUsage,
       "",
       "varlo-cli: unknown command \"bogus\"; run `varlo-cli help`\n"},
      {{"help", "list", "send"},
       exitUsage,
       "",
       "varlo-cli: unexpected argument \"send\"; run `varlo-cli help help`\n"},
      {{"version", "x"},
       exitUsage,
       "",
       "varlo-cli: unexpected argument \"x\"; run `varlo-cli help version`\n"},
      {{"version"}, exitOK, "varlo-cli dev (protocol 1)\n", ""},
      {{"version", "--json"}, exitOK, "{\n  \"cli_version\": \"dev\",\n  \"protocol\": 1\n}\n", ""},
  };
  for (const Case& c : cases) {
    // Adds the case's arguments to a failure message, since all cases share the three checks
    // below.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = runCLI(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(HelpTest, VersionFromTheMarker) {
  // Only what follows the prefix counts as the version. A marker with nothing after the colon, a
  // text without the prefix and an empty text all give "dev", the version the tests above expect.
  EXPECT_EQ(cliVersionFromMarker("varlo-linked-version:0.9.17"), "0.9.17");
  EXPECT_EQ(cliVersionFromMarker("varlo-linked-version:"), "dev");
  EXPECT_EQ(cliVersionFromMarker("0.9.17"), "dev");
  EXPECT_EQ(cliVersionFromMarker(""), "dev");
}

}  // namespace
}  // namespace varlo::cli
