// The draft and send commands against a scripted socket: the command-line
// rules, the parameters sent (body, attachments, media types, limits) and
// the text output.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/varlo-cli/clitest.h"
#include "cmd/varlo-cli/commands.h"
#include "internal/base/base64.h"

namespace varlo::cli {
namespace {

using testing::fakeServer;
using testing::In;
using testing::runAgainst;
using testing::runResult;
using testing::tempDir;

// Each test runs a fixed argument list through runAgainst, then compares the exit status, the
// printed text and the requests a scripted server logged. This function builds the answer to a
// created draft, so the text printed after a success comes from these values, whatever the
// arguments asked for. The fixture's server and folder belong to one test; a test that needs
// another answer or a separate log makes its own server. Parameters are often compared as dumped
// text, which pins the key order as well as the values.
Json CreatedAnswer() {
  return Json{{"id", "d_0123456789abcdef"},
              {"account", "ana@example.com"},
              {"to", Json::array({Json{{"name", "Bo"}, {"email", "bo@ex.org"}}})},
              {"cc", Json::array()},
              {"bcc", Json::array()},
              {"subject", "Re: Lunch"},
              {"attachments", Json::array()}};
}

// GoogleTest builds a new fixture for each test, so the request log and the folder start empty and
// the tests can run in any order.
class DraftCommands : public ::testing::Test {
 protected:
  // The params of the one request made.
  Json Sent() {
    // EXPECT rather than ASSERT, since a fatal assertion returns no value and does not compile in
    // a function that returns Json. With an empty log the caller gets an empty Json instead of a
    // read past the end of the list.
    auto reqs = server.requestsJSON();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? Json() : reqs[0].value("params", Json());
  }
  // A file of `size` bytes that takes no room on disk.
  std::string Sparse(const std::string& name, off_t size) {
    std::string path = In(dir, name);
    // truncate does not create a file, so it is made first. Growing it then leaves a hole that
    // reads as zero bytes.
    std::ofstream(path).close();
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }
  fakeServer server{fakeServer::Result(CreatedAnswer())};
  tempDir dir;
};

TEST_F(DraftCommands, CommandLineRules) {
  std::string folder = In(dir, "folder");
  std::filesystem::create_directory(folder);
  // A FIFO exists but is no regular file. Nothing writes to this one, so an ordinary blocking open
  // for reading would hang the test instead of failing it.
  std::string fifo = In(dir, "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string body = In(dir, "body.txt");
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // command could read it. The file is real so that its case can fail only for combining the two
  // options.
  std::ofstream(body) << "hi";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"draft", "discard"}, "use `varlo-cli draft discard <draft-id>`"},
      {{"draft", "discard", "d_0123456789abcdef", "extra"},
       "unexpected argument \"extra\"; run `varlo-cli help draft`"},
      {{"draft", "Reply", "t_1"},
       "unknown draft action \"Reply\"; use new, reply, reply-all, forward or discard"},
      {{"draft", "new", "t_1", "--account", "a@x"},
       "`varlo-cli draft new` takes no ID; name the account with --account"},
      {{"draft", "new"}, "--account is required for a new draft"},
      {{"draft", "new", "--account", "  "}, "--account is required for a new draft"},
      {{"draft", "reply"}, "use `varlo-cli draft reply <thread-or-message-id>`"},
      {{"draft", "reply-all"}, "use `varlo-cli draft reply-all <thread-or-message-id>`"},
      {{"draft", "forward", "t_1", "--account", "ana@example.com"},
       "--account is only for new drafts; a forward writes from the thread's account"},
      // Given at all, even empty, it is refused.
      {{"draft", "reply", "t_1", "--account="},
       "--account is only for new drafts; a reply writes from the thread's account"},
      {{"draft", "reply", "t_1", "--body", "x", "--body-file", body},
       "use --body or --body-file, not both"},
      {{"draft", "reply", "t_1", "--body-file", In(dir, "nope")},
       "--body-file: open " + In(dir, "nope") + ": no such file or directory"},
      {{"draft", "reply", "t_1", "--attach", In(dir, "nope")},
       "--attach " + In(dir, "nope") + ": not a readable file"},
      {{"draft", "reply", "t_1", "--attach", folder},
       "--attach " + folder + ": not a readable file"},
      {{"draft", "reply", "t_1", "--attach", fifo}, "--attach " + fifo + ": not a readable file"},
  };
  for (const Case& c : cases) {
    runResult o = runAgainst(server, c.args);
    // Status 2 marks a command line the program refuses itself; a refusal that comes back from the
    // server gives 1, as SendAndDiscard checks.
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.err, "varlo-cli: " + c.message + "\n");
  }
  // The cases share one server, so this single check proves that none of them got as far as a
  // request.
  EXPECT_TRUE(server.requestsJSON().empty());
}

TEST_F(DraftCommands, NewDraftReadsTheBodyFromStandardInput) {
  runResult o = runAgainst(server,
                           {"draft", "new", "--account", "ana@example.com", "--to",
                            "Bo <bo@ex.org>, cy@ex.org", "--subject", "Lunch", "--body-file", "-"},
                           "Friday works.\n\nSee you.");
  EXPECT_EQ(o.status, 0) << o.err;
  // The address list goes out as typed, not split at the comma. The options left out become empty
  // strings, and the attachments an empty list.
  EXPECT_EQ(
      Sent().dump(),
      R"({"mode":"new","account":"ana@example.com","to":"Bo <bo@ex.org>, cy@ex.org","cc":"","bcc":"","subject":"Lunch","body":"Friday works.\n\nSee you.","attachments":[]})");
}

TEST_F(DraftCommands, StandardInputStopsAtFourMebibytes) {
  // 5,242,880 bytes are offered and 4,194,304 must arrive: the surplus is left out of the body and
  // the status is still 0.
  std::string big(5 * 1024 * 1024, 'x');
  runResult o = runAgainst(server, {"draft", "new", "--account", "a@x", "--body-file", "-"}, big);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Sent()["body"].get<std::string>().size(), 4u * 1024 * 1024);
}

TEST_F(DraftCommands, RepliesAndForwardsNameTheirSource) {
  struct Case {
    std::vector<std::string> args;
    // The expected text also pins two details: reply-all on the command line becomes reply_all in
    // the mode, and a --subject given as empty still sends its key.
    std::string sent;
  } cases[] = {
      // No --subject: no subject key, so the reply keeps "Re:".
      {{"draft", "reply", "t_1", "--body", "Yes."},
       R"({"mode":"reply","source":"t_1","to":"","cc":"","bcc":"","body":"Yes.","attachments":[]})"},
      {{"draft", "reply", "t_1", "--subject", ""},
       R"({"mode":"reply","source":"t_1","to":"","cc":"","bcc":"","subject":"","body":"","attachments":[]})"},
      {{"draft", "reply-all", "m_9", "--cc", "dee@ex.org"},
       R"({"mode":"reply_all","source":"m_9","to":"","cc":"dee@ex.org","bcc":"","body":"","attachments":[]})"},
      {{"draft", "forward", "t_1", "--to", "eve@ex.org", "--bcc", "me@ex.org"},
       R"({"mode":"forward","source":"t_1","to":"eve@ex.org","cc":"","bcc":"me@ex.org","body":"","attachments":[]})"},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps the log at one request, so reqs[0] belongs to the case at
    // hand.
    fakeServer s(fakeServer::Result(CreatedAnswer()));
    runResult o = runAgainst(s, c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    auto reqs = s.requestsJSON();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "draft.create");
    EXPECT_EQ(reqs[0]["params"].dump(), c.sent);
  }
}

TEST_F(DraftCommands, AttachmentsCarryNameTypeAndContent) {
  std::filesystem::create_directory(In(dir, "sub"));
  // The path has a directory and capitals on purpose: only its last element may become the
  // filename, with its case kept, while the type lookup must still match .PDF.
  std::string pdf = In(dir, "sub/REPORT.PDF");
  std::ofstream(pdf) << "%PDF-1.7";
  // An empty file is attached with empty content, not refused. Its extension has no known type, so
  // it gets the general one, as does the name without a dot below.
  std::string odd = In(dir, "data.unknownext");
  std::ofstream(odd) << "";
  std::string bare = In(dir, "Makefile");
  std::ofstream(bare) << "all:";
  runResult o = runAgainst(
      server, {"draft", "reply", "t_1", "--attach", pdf, "--attach", odd, "--attach", bare});
  EXPECT_EQ(o.status, 0) << o.err;
  Json files = Sent()["attachments"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].dump(), Json({{"filename", "REPORT.PDF"},
                                   {"mime_type", "application/pdf"},
                                   {"content_base64", base::EncodeBase64("%PDF-1.7")}})
                                 .dump());
  EXPECT_EQ(files[1]["filename"], "data.unknownext");
  EXPECT_EQ(files[1]["mime_type"], "application/octet-stream");
  EXPECT_EQ(files[1]["content_base64"], "");
  EXPECT_EQ(files[2]["mime_type"], "application/octet-stream");
}

TEST_F(DraftCommands, AttachmentsAddUpTo25MB) {
  // Two of 20 MB fail on their sizes, before the second is read.
  std::string a = Sparse("a.bin", 20'000'000);
  // Each file alone is under the limit of 26,214,400 bytes (25 * 1024 * 1024); only the sum,
  // 40,000,000, is over it.
  std::string b = Sparse("b.bin", 20'000'000);
  runResult o = runAgainst(server, {"draft", "reply", "t_1", "--attach", a, "--attach", b});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "varlo-cli: attachments add up to more than 25 MB\n");
  EXPECT_TRUE(server.requestsJSON().empty());

  // Exactly 26,214,400 bytes together are accepted.
  std::string c = Sparse("c.bin", 26'214'400 - 1);
  std::string d = Sparse("d.bin", 1);
  o = runAgainst(server, {"draft", "reply", "t_1", "--attach", c, "--attach", d});
  EXPECT_EQ(o.status, 0) << o.err;
  // Sent expects a single request in the fixture's log, so the refused run above must have added
  // none.
  Json files = Sent()["attachments"];
  ASSERT_EQ(files.size(), 2u);
  // Base64 turns each 3 bytes, or a rest of 1 or 2, into 4 characters. 26,214,399 is 3 *
  // 8,738,133, so the length is 34,952,532 with no padding.
  EXPECT_EQ(files[0]["content_base64"].get<std::string>().size(), (26'214'399u + 2) / 3 * 4);
}

TEST_F(DraftCommands, CreatedDraftText) {
  runResult o = runAgainst(server, {"draft", "reply", "t_1"});
  EXPECT_EQ(o.status, 0) << o.err;
  // A reply without Cc prints no Cc line but always a To line.
  EXPECT_EQ(o.out,
            "Draft d_0123456789abcdef created in ana@example.com. It is in Varlo's Drafts folder.\n"
            "To: Bo <bo@ex.org>\n"
            "Subject: Re: Lunch\n"
            "Send it with `varlo-cli send d_0123456789abcdef`.\n");

  // This answer brings out what the first one leaves unprinted: an empty To, a Cc without a name,
  // a Bcc, and one line per attachment.
  Json answer = CreatedAnswer();
  answer["to"] = Json::array();
  answer["cc"] = Json::array({Json{{"name", ""}, {"email", "cy@ex.org"}}});
  answer["bcc"] = Json::array({Json{{"name", "Me"}, {"email", "me@ex.org"}}});
  answer["attachments"] = Json::array({"a.pdf", "b.png"});
  fakeServer full(fakeServer::Result(answer));
  o = runAgainst(full, {"draft", "new", "--account", "ana@example.com"});
  EXPECT_EQ(o.out,
            "Draft d_0123456789abcdef created in ana@example.com. It is in Varlo's Drafts folder.\n"
            "To: \n"
            "Cc: cy@ex.org\n"
            "Bcc: Me <me@ex.org>\n"
            "Subject: Re: Lunch\n"
            "Attachment: a.pdf\n"
            "Attachment: b.png\n"
            "Send it with `varlo-cli send d_0123456789abcdef`.\n");

  // With --json the answer is printed whole, indented by two, with none of the text lines around
  // it.
  fakeServer json(fakeServer::Result(CreatedAnswer()));
  o = runAgainst(json, {"--json", "draft", "reply", "t_1"});
  EXPECT_EQ(o.out, CreatedAnswer().dump(2) + "\n");
}

TEST_F(DraftCommands, SendAndDiscard) {
  // Send and discard get a server each, so that each log holds one request to check at the end.
  fakeServer s(
      fakeServer::Result(Json{{"draft_id", "d_1"}, {"account", "a@x"}, {"status", "sent"}}));
  runResult o = runAgainst(s, {"send", "d_1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Sent from a@x.\n");

  fakeServer d(
      fakeServer::Result(Json{{"draft_id", "d_1"}, {"account", "a@x"}, {"status", "discarded"}}));
  // Other options are not read.
  o = runAgainst(d, {"draft", "discard", "d_1", "--body", "x", "--body-file", "/nope"});
  // In a reply, --body together with --body-file would be refused with status 2; discard succeeds
  // with both, and with a file that need not exist.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Draft d_1 was discarded.\n");

  auto sent = s.requestsJSON();
  auto discarded = d.requestsJSON();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "send");
  EXPECT_EQ(sent[0]["params"].dump(), R"({"id":"d_1"})");
  EXPECT_EQ(discarded[0]["method"], "draft.discard");
  EXPECT_EQ(discarded[0]["params"].dump(), R"({"id":"d_1"})");

  // A refusal of the desktop program is its agent error, status 1.
  fakeServer refused(fakeServer::Fail({"rate_limited", "Agents have sent the daily maximum.", 30}));
  // With --json the error is expected on standard output too, as one compact line, and the 30 of
  // the scripted failure appears there as retry_after_seconds.
  o = runAgainst(refused, {"--json", "send", "d_1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(
      o.out,
      R"({"error":{"code":"rate_limited","message":"Agents have sent the daily maximum.","retry_after_seconds":30}})"
      "\n");
}

}  // namespace
}  // namespace varlo::cli
