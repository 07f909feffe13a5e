// AUTHENTICATE, UNAUTHENTICATE, ENABLE, IDLE, ID, ACL, METADATA and QUOTA
// against scripted peers, for what a real server does not show.
#include "internal/imap/imapclient/auth.h"

#include <gtest/gtest.h>

#include <future>

#include <condition_variable>
#include <mutex>

#include "internal/imap/imapclient/extensions.h"
#include "internal/imap/imapclient/fake_test_peer.h"
#include "internal/imap/imapclient/idle.h"

namespace varlo::imapclient {
namespace {

using imapfake::Peer;
using testing::Fake;
using testing::Greeting;
using namespace std::chrono_literals;

// Answers each challenge with its text reversed; records what it saw.
class Scripted : public SASLClient {
 public:
  // nullopt for `ir` is a mechanism with no initial response; an empty string is one whose initial
  // response is empty.
  Scripted(std::string mech, std::optional<std::string> ir)
      : mech_(std::move(mech)), ir_(std::move(ir)) {}
  base::Result<Start> Begin() override { return Start{mech_, ir_}; }
  base::Result<std::string> Next(const std::string& challenge) override {
    // Recorded before the refusal below, so a refused challenge is listed too.
    challenges.push_back(challenge);
    if (challenge == "fail") return base::Error::New("mechanism gave up");
    return std::string(challenge.rbegin(), challenge.rend());
  }
  std::vector<std::string> challenges;

 private:
  std::string mech_;
  std::optional<std::string> ir_;
};

TEST(Authenticate, Exchanges) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting("IMAP4rev1 SASL-IR"));
    // Empty initial response with SASL-IR: "=" on the command line.
    p.Expect("T1 AUTHENTICATE X-EMPTY =");
    // An empty challenge: Next("") returns "", which goes back as "=".
    p.Send("+ =\r\n");
    p.Expect("=");  // the empty challenge's empty answer
    // "YWJj" is "abc" in base64; reversed to "cba" it is sent as "Y2Jh".
    p.Send("+ YWJj\r\n");
    p.Expect("Y2Jh");
    // This OK brings its own capability list, so the next command is the NOOP with tag T2 and no
    // CAPABILITY comes between.
    p.Send("T1 OK [CAPABILITY IMAP4rev1 MOVE] in\r\n");
    p.Expect("T2 NOOP");
    p.Send("T2 OK\r\n");
  });
  Scripted empty("X-EMPTY", std::string());
  base::Status st = f->Authenticate(empty);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(empty.challenges, (std::vector<std::string>{"", "abc"}));
  EXPECT_EQ(f->State(), imap::ConnState::kAuthenticated);
  EXPECT_EQ(f->Caps(), (imap::CapSet{"IMAP4rev1", "MOVE"}));  // kept from the OK
  EXPECT_TRUE(f->Noop()->Wait());
}

// Five logins on one connection, of which only the first succeeds. The NOOP at the end shows that
// the cancelled exchanges left client and server in step.
TEST(Authenticate, WithoutSASLIRAndFailures) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting("IMAP4rev1"));
    // The greeting lacks SASL-IR, so the initial response stays off the command line until the
    // empty "+ " asks for it. "AHUAcA==" is the base64 of the four bytes NUL, u, NUL, p.
    p.Expect("T1 AUTHENTICATE PLAIN");
    p.Send("+ \r\n");
    p.Expect("AHUAcA==");
    p.Send("T1 OK in\r\n");
    p.Expect("T2 CAPABILITY");  // a plain OK: the list is asked for again
    p.Send("* CAPABILITY IMAP4rev1 ENABLE\r\nT2 OK\r\n");
    // A mechanism without an initial response that the server asks for.
    p.Expect("T3 AUTHENTICATE X-NONE");
    p.Send("+ \r\n");
    // The client ends the exchange with "*" and reports its own error, not the server's BAD.
    p.Expect("*");
    p.Send("T3 BAD cancelled\r\n");
    // A challenge that is not base64, then one the mechanism refuses.
    p.Expect("T4 AUTHENTICATE X-NONE");
    // Decoding fails here, so the mechanism's Next is not called.
    p.Send("+ !!!!\r\n");
    p.Expect("*");
    p.Send("T4 BAD cancelled\r\n");
    p.Expect("T5 AUTHENTICATE X-NONE");
    // "ZmFpbA==" decodes to "fail", the one text that Scripted refuses.
    p.Send("+ ZmFpbA==\r\n");
    p.Expect("*");
    p.Send("T5 BAD cancelled\r\n");
    p.Expect("T6 AUTHENTICATE X-NONE");
    // A tagged answer in place of a challenge ends the first wait; no "*" is sent, and the
    // server's NO becomes the result.
    p.Send("T6 NO [AUTHENTICATIONFAILED] no\r\n");
    p.Expect("T7 NOOP");
    p.Send("T7 OK\r\n");
  });
  // The length is given because the text holds NUL bytes; without it the string would end at the
  // first one and be empty.
  Scripted plain("PLAIN", std::string("\0u\0p", 4));
  ASSERT_TRUE(f->Authenticate(plain));
  EXPECT_TRUE(f->Caps()->Has("ENABLE"));
  Scripted none("X-NONE", std::nullopt);
  EXPECT_EQ(f->Authenticate(none).error().text(),
            "imapclient: server requested SASL initial response, but we don't have one");
  EXPECT_FALSE(f->Authenticate(none));
  EXPECT_EQ(f->Authenticate(none).error().text(), "mechanism gave up");
  base::Status refused = f->Authenticate(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::As<imap::Error>(refused.error())->Code, "AUTHENTICATIONFAILED");
  EXPECT_TRUE(f->Noop()->Wait());
}

TEST(Enable, RefusesUnknownExtensionsWithoutSending) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting("IMAP4rev1 ENABLE"));
    // The refused CONDSTORE request comes first in the test, yet the empty list is sent as T1: a
    // refusal uses up no tag.
    p.Expect("T1 ENABLE");
    p.Send("T1 OK\r\n");
    p.Expect("T2 UNAUTHENTICATE");
    p.Send("T2 OK [CAPABILITY IMAP4rev1] bye\r\n");
    p.Expect("T3 NOOP");
    p.Send("T3 OK\r\n");
  });
  auto refused = f->Enable({"CONDSTORE"});
  EXPECT_EQ(refused->Wait(nullptr).error().text(),
            "imapclient: cannot enable \"CONDSTORE\": not supported");
  EXPECT_EQ(refused->Tag(), "");
  ASSERT_TRUE(f->Enable({})->Wait(nullptr));
  ASSERT_TRUE(f->Unauthenticate()->Wait());
  EXPECT_EQ(f->State(), imap::ConnState::kNotAuthenticated);
  EXPECT_TRUE(f->Noop()->Wait());
}

// With a restart after 300 ms the script sees DONE and then a second IDLE, which is sent before T1
// has been answered. The test then checks closing, a waiting command and a server that refuses
// IDLE.
TEST(Idle, RestartsAndCloses) {
  std::mutex mu;
  std::condition_variable cv;
  int accepted = 0;
  Options opts;
  opts.IdleRestartInterval = 300ms;
  opts.DebugWriter = [&](std::string_view bytes) {
    std::lock_guard l(mu);
    // Counts the server's acceptances in the traffic: the first for T1, the second for T2, so a
    // count of 2 means that one restart has happened.
    if (bytes.find("+ idling") != std::string_view::npos) ++accepted;
    cv.notify_all();
  };
  Fake f;
  testing::Start(
      f,
      [](Peer& p) {
        p.Send(Greeting("IMAP4rev1 IDLE"));
        p.Expect("T1 IDLE");
        p.Send("+ idling\r\n");
        p.Expect("DONE");
        p.Expect("T2 IDLE");
        p.Send("T1 OK done\r\n+ idling\r\n");
        p.Expect("DONE");
        p.Send("T2 OK done\r\n");
        p.Expect("T3 NOOP");
        p.Send("T3 OK\r\n");
        p.Expect("T4 IDLE");
        p.Send("T4 BAD no idle here\r\n");
      },
      opts);
  auto idle = f->Idle();
  ASSERT_TRUE(idle.has_value()) << idle.error().text();
  {
    std::unique_lock l(mu);  // one restart
    // The ten seconds only bound a failing run; normally the second acceptance ends the wait.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return accepted == 2; }));
  }
  // A command from another thread waits for the end of the IDLE.
  std::thread noop([&] { EXPECT_TRUE(f->Noop()->Wait()); });
  // Gives the thread time to reach Noop while the IDLE still runs. The script holds in either
  // order, since the NOOP is expected only after T2 is done.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*idle)->Close());
  EXPECT_TRUE((*idle)->Wait());
  EXPECT_EQ((*idle)->Close().error().text(), "imapclient: IDLE already closed");
  // Joined before the next Idle so that the NOOP surely takes T3 and the refused IDLE T4.
  noop.join();
  auto refused = f->Idle();
  // The server answers BAD where "+" was due, so Idle itself fails and there is no handle to
  // close.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::As<imap::Error>(refused.error())->Type, "BAD");
}

// The peer hangs up after accepting the IDLE. Wait must then return a failure by itself, and a
// Close afterwards must fail too.
TEST(Idle, ConnectionDropEndsTheIdle) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting("IMAP4rev1 IDLE"));
    p.Expect("T1 IDLE");
    p.Send("+ idling\r\n");
    p.Close();
  });
  auto idle = f->Idle();
  ASSERT_TRUE(idle.has_value());
  base::Status st = (*idle)->Wait();  // ends without waiting for a restart
  EXPECT_FALSE(st);
  EXPECT_FALSE((*idle)->Close());
}

// The IDLE is closed and dropped before the server answers DONE; the
// reader completes its line afterwards and must not touch the dropped
// command.
TEST(Idle, LateAnswerToDoneAfterTheCommandIsGone) {
  // Shared with the peer's script, so the promise outlives whichever side finishes first, even
  // when an ASSERT leaves the test early.
  auto dropped = std::make_shared<std::promise<void>>();
  Fake f;
  testing::Start(f, [dropped](Peer& p) {
    p.Send(Greeting("IMAP4rev1 IDLE"));
    p.Expect("T1 IDLE");
    p.Send("+ idling\r\n");
    p.Expect("DONE");
    // Holds back the answer to DONE until the test has dropped its handle; the limit keeps a
    // failed test from hanging here.
    dropped->get_future().wait_for(60s);
    p.Send("T1 OK done\r\n");
    p.Expect("T2 NOOP");
    p.Send("T2 OK\r\n");
  });
  {
    // The inner scope destroys the handle before the promise is set, which puts the T1 line after
    // the command's end.
    auto idle = f->Idle();
    ASSERT_TRUE(idle.has_value()) << idle.error().text();
    ASSERT_TRUE((*idle)->Close());
  }
  dropped->set_value();
  EXPECT_TRUE(f->Noop()->Wait());
}

TEST(Extensions, LinesAndAnswers) {
  std::mutex mu;
  std::vector<std::string> unsolicited;
  Options opts;
  // Collects the METADATA lines that belong to no command: the mailbox first, then its entry
  // names.
  opts.UnilateralDataHandler.Metadata = [&](const std::string& mailbox,
                                            const std::vector<std::string>& entries) {
    std::lock_guard l(mu);
    unsolicited.push_back(mailbox);
    unsolicited.insert(unsolicited.end(), entries.begin(), entries.end());
  };
  Fake f;
  testing::Start(
      f,
      [](Peer& p) {
        p.Send(Greeting());
        // The three ID calls differ in their argument: none is sent as NIL, filled fields as a
        // list of pairs, and a blank IDData as "()".
        p.Expect("T1 ID NIL");
        p.Send("* ID (\"name\" \"Srv\" \"support-url\" NIL \"x-other\" \"y\")\r\nT1 OK\r\n");
        p.Expect("T2 ID (\"name\" \"varlo\" \"version\" \"1\")");
        p.Send("* ID NIL\r\nT2 OK\r\n");
        p.Expect("T3 ID ()");
        p.Send("T3 OK\r\n");
        p.Expect("T4 SETACL INBOX \"fred\" \"+lr\"");
        p.Send("T4 OK\r\n");
        p.Expect("T5 GETMETADATA (MAXSIZE 1024 DEPTH infinity) INBOX (\"/private/a\")");
        // The first line carries a value and answers T5. The second only names entries, so it goes
        // to the unsolicited handler although T5 is still running.
        p.Send(
            "* METADATA INBOX (/private/a \"v\")\r\n* METADATA INBOX /shared/x /shared/y\r\nT5 "
            "OK\r\n");
        p.Expect("T6 GETMETADATA (DEPTH 1) INBOX (\"/private/a\")");
        p.Send("T6 OK\r\n");
        p.Expect("T7 GETQUOTAROOT INBOX");
        // Only the root that QUOTAROOT names, "", counts for the answer; "other" is not among the
        // mailbox's roots and is left out.
        p.Send(
            "* QUOTA \"\" (STORAGE 1 2)\r\n* QUOTAROOT INBOX \"\"\r\n* QUOTA \"\" (STORAGE 10 "
            "512)\r\n"
            "* QUOTA \"other\" (MESSAGE 1 2)\r\nT7 OK\r\n");
        p.Expect("T8 GETQUOTA \"none\"");
        p.Send("T8 OK\r\n");
      },
      opts);
  IDData id;
  ASSERT_TRUE(f->ID()->Wait(&id));
  EXPECT_EQ(id.Name, "Srv");
  EXPECT_EQ(id.SupportURL, "");
  IDData mine{.Name = "varlo", .Version = "1"};
  ASSERT_TRUE(f->ID(&mine)->Wait(&id));
  // `id` still held "Srv" from the first call, so this also shows that an answer of NIL clears old
  // values.
  EXPECT_EQ(id.Name, "");
  IDData blank;
  ASSERT_TRUE(f->ID(&blank)->Wait(nullptr));
  // The '+' goes in front of the rights, giving the "+lr" the script expects.
  ASSERT_TRUE(f->SetACL("INBOX", "fred", '+', RightSet("lr"))->Wait());

  GetMetadataData md;
  GetMetadataOptions o{.MaxSize = 1024, .Depth = GetMetadataDepth::kInfinity};
  ASSERT_TRUE(f->GetMetadata("INBOX", {"/private/a"}, &o)->Wait(&md));
  EXPECT_EQ(md.Entries["/private/a"], std::optional<std::string>("v"));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(unsolicited, (std::vector<std::string>{"INBOX", "/shared/x", "/shared/y"}));
  }
  GetMetadataOptions one{.Depth = GetMetadataDepth::kOne};
  ASSERT_TRUE(f->GetMetadata("INBOX", {"/private/a"}, &one)->Wait(&md));

  std::vector<QuotaData> roots;
  ASSERT_TRUE(f->GetQuotaRoot("INBOX")->Wait(&roots));
  ASSERT_EQ(roots.size(), 1u);  // the QUOTA before the QUOTAROOT matched nothing
  EXPECT_EQ(roots[0].Root, "");
  EXPECT_EQ(roots[0].Resources["STORAGE"].Usage, 10);
  EXPECT_EQ(roots[0].Resources["STORAGE"].Limit, 512);
  std::optional<QuotaData> quota;
  ASSERT_TRUE(f->GetQuota("none")->Wait(&quota));
  // An OK without any QUOTA line is a success with no data, not an error.
  EXPECT_FALSE(quota.has_value());
}

TEST(RightSet, Operations) {
  // The shared "r" is kept once and new rights go at the end: "lr" and "rs" give "lrs". Equal,
  // below, ignores the order of the letters.
  EXPECT_EQ(RightSet("lr").Add(RightSet("rs")).String(), "lrs");
  EXPECT_EQ(RightSet("lrs").Remove(RightSet("r")).String(), "ls");
  EXPECT_TRUE(RightSet("lr").Equal(RightSet("rl")));
  EXPECT_FALSE(RightSet("lr").Equal(RightSet("l")));
}

}  // namespace
}  // namespace varlo::imapclient
