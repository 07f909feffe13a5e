/*
 * Drives the IMAP client against scripted peers: a script states which command lines must arrive
 * and sends canned bytes back, so the tests check both the wire format and what the client makes
 * of the answers. The script and the test body run at the same time, and the body sees results
 * through command objects, whose Wait gives the final status. Tags count the commands of one
 * connection from T1, including those the client sends by itself, so an unexpected extra command
 * shifts the tags and breaks the script. The STARTTLS tests start a server with certificates and
 * dial it instead of using Fake and Start.
 */
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "dovecot/dovecot.h"
#include "imapfake/fake.h"
#include "internal/base/syserr.h"
#include "internal/imap/imapclient/fake_test_peer.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/imap/imapclient/search.h"
#include "internal/imap/internal/imapwire/decode_error.h"
#include "internal/imap/types/search.h"

namespace varlo::imapclient {
namespace {

using namespace std::chrono_literals;
using imap::ConnState;
using imapfake::Peer;
using testing::Fake;
using testing::Greeting;
using testing::Start;

// The capability list inside the greeting spares the client a CAPABILITY command, so the first
// command of a test using it is tagged T1.
constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n";

// Gives the server's own answer (NO, BAD or BYE) when the error holds one. Success and failures of
// another kind both give nullopt, so callers must check has_value() before reading the code.
std::optional<imap::Error> StatusErr(const base::Status& st) {
  if (st) return std::nullopt;
  const imap::Error* err = base::As<imap::Error>(st.error());
  return err ? std::optional<imap::Error>(*err) : std::nullopt;
}

TEST(Client, GreetingVariants) {
  // A slow Dovecot's extra line before the greeting is tolerated, and the
  // capabilities of the real greeting are learnt.
  {
    Fake f;
    Start(f, [](Peer& p) {
      // This line already counts as a greeting, but without a capability list the client has to
      // ask. The real greeting then arrives while T1 is pending and is handled as an ordinary
      // untagged OK.
      p.Send("* OK Waiting for authentication process to respond..\r\n");
      p.Expect("T1 CAPABILITY");  // that OK carried no list
      p.Send(
          "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] Dovecot ready.\r\n"
          "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nT1 OK done\r\n");
      // LOGIN is T2 because the client's own CAPABILITY command used up T1.
      p.Expect("T2 LOGIN \"tester\" \"secret\"");
      p.Send("T2 OK [CAPABILITY IMAP4rev1 MOVE] in\r\n");
      // Expecting the close right after the login means that a further CAPABILITY command would
      // fail the script.
      p.ExpectClose();
    });
    ASSERT_TRUE(f.client->WaitGreeting());
    auto caps = f.client->Caps();
    ASSERT_TRUE(caps.has_value());
    EXPECT_TRUE(caps->Has("AUTH=PLAIN"));
    ASSERT_TRUE(f.client->Login("tester", "secret")->Wait());
    EXPECT_EQ(f.client->State(), ConnState::kAuthenticated);
    // The OK's list replaced the old one; nothing was fetched.
    EXPECT_EQ(f.client->Caps(), (imap::CapSet{"IMAP4rev1", "MOVE"}));
  }
  // A refused greeting: LOGIN sent before it completes with the end.
  {
    Fake f;
    Start(f, [](Peer& p) {
      // Takes in the LOGIN line before the BYE goes out, so that the command is certainly pending
      // when the greeting is refused.
      p.ReadLine();
      p.Send("* BYE [UNAVAILABLE] go away\r\n");
    });
    auto login = f.client->Login("u", "p");
    base::Status greeting = f.client->WaitGreeting();
    ASSERT_TRUE(StatusErr(greeting).has_value());
    EXPECT_EQ(greeting.error().text(), "imap: BYE [UNAVAILABLE] go away");
    base::Status st = login->Wait();
    ASSERT_FALSE(st);
    // The BYE text goes to the caller waiting for the greeting. The pending LOGIN learns just that
    // the connection ended without its answer.
    EXPECT_EQ(st.error().text(), "unexpected EOF");
    EXPECT_EQ(f.client->State(), ConnState::kLogout);
    EXPECT_FALSE(f.client->Caps().has_value());
  }
}

TEST(Client, TagsPipeliningAndCleanEnd) {
  Fake f;
  Start(f, [](Peer& p) {
    p.Send(kGreeting);
    p.Expect("T1 NOOP");
    p.Expect("T2 NOOP");
    // T2 is answered before T1, so completions must be matched by tag and not by the order of
    // sending. The RECENT line in front arrives with no mailbox selected and must do no harm.
    p.Send("* 3 RECENT\r\nT2 OK b\r\nT1 NO [ALERT] a\r\n");
    p.Expect("T3 NOOP");
    p.Close();  // between responses
  });
  auto a = f.client->Noop();
  auto b = f.client->Noop();
  EXPECT_EQ(a->Tag(), "T1");
  EXPECT_EQ(b->Tag(), "T2");
  // Waits for the second command first; this returns because its answer does not depend on that of
  // the first.
  EXPECT_TRUE(b->Wait());
  std::optional<imap::Error> err = StatusErr(a->Wait());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, "ALERT");
  auto c = f.client->Noop();
  base::Status st = c->Wait();
  ASSERT_FALSE(st);
  // The same end that is clean for Close() below is a failure for a command that was still waiting
  // for its answer.
  EXPECT_EQ(st.error().text(), "unexpected EOF");
  f.client->WaitClosed();
  EXPECT_TRUE(f.client->Close());  // a clean end is no error
  EXPECT_TRUE(f.client->Close());  // and closing again does nothing
}

// A server that stops answering ends the connection once the answer it owes
// is late; one that owes nothing (nothing sent, or in IDLE) may stay quiet.
TEST(Client, SilentServerOwingAnAnswer) {
  Options opts;
  // Short enough to keep the test quick. The 300ms sleeps below are three times this limit, so a
  // limit wrongly applied to a quiet connection would have run out by then.
  opts.ResponseTimeout = 100ms;
  {
    SCOPED_TRACE("no answer to a command");
    Fake f;
    Start(
        f,
        [](Peer& p) {
          p.Send(Greeting());
          p.Expect("T1 NOOP");
          p.ExpectClose();  // never answers
        },
        opts);
    base::Status st = f->Noop()->Wait();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), netconn::ErrTimeout)) << st.error().text();
    EXPECT_EQ(f->State(), imap::ConnState::kLogout);
  }
  {
    SCOPED_TRACE("no greeting");
    Fake f;
    Start(
        f, [](Peer& p) { p.ExpectClose(); }, opts);
    // The greeting is an owed answer too, though the client has sent nothing: the limit must end
    // the wait for it.
    EXPECT_FALSE(f->WaitGreeting());
  }
  {
    SCOPED_TRACE("quiet while nothing is owed");
    Fake f;
    Start(
        f,
        [](Peer& p) {
          p.Send(Greeting("IMAP4rev1 IDLE"));
          p.Expect("T1 IDLE");
          p.Send("+ idling\r\n");
          p.Expect("DONE");  // after several response time limits
          p.Send("T1 OK idled\r\n");
          p.Expect("T2 NOOP");
          p.Send("T2 OK\r\n");
        },
        opts);
    ASSERT_TRUE(f->WaitGreeting());
    // No command is pending here, so three limits' worth of silence must not end the connection.
    std::this_thread::sleep_for(300ms);
    auto idle = f->Idle();
    ASSERT_TRUE(idle) << idle.error().text();
    // T1 has no tagged answer yet, but after the server's "+" the IDLE owes nothing until DONE is
    // sent. The NOOP further down proves that the connection outlived both pauses.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((*idle)->Close());
    EXPECT_TRUE(f->Noop()->Wait());
  }
}

// Every malformed response ends the connection; pending commands get the
// reader's error, marked as a decode error.
TEST(Client, FatalResponses) {
  // `reply` is sent while T1 NOOP is pending, and `want` is the whole error text with its chain of
  // "in ..." contexts, so rewording a context in the reader breaks a row here. In the EXISTS row
  // 4294967296 is 2^32, one more than a uint32_t can hold.
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {
      {"T9 OK who\r\n", "in response-tagged: received tagged response with unknown tag \"T9\""},
      {"+ more\r\n", "in continue-req: received unmatched continuation request"},
      {"T1 MAYBE x\r\n",
       "in response-tagged: in resp-cond-state: expected OK, NO or BAD status condition, but got "
       "MAYBE"},
      {"* 4294967296 EXISTS\r\n",
       "in response-data: invalid number \"4294967296\" before response type"},
      {"* STATUS foo (MESSAGES x)\r\n",
       "in response-data: in status: in status-att-val: imapwire: expected number, got \"x\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    Fake f;
    Start(f, [&](Peer& p) {
      p.Send(kGreeting);
      p.Expect("T1 NOOP");
      p.Send(tc.reply);
    });
    // The waiting command gets the parse error itself, not the "unexpected EOF" that a lost
    // connection gives.
    base::Status st = f.client->Noop()->Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), tc.want);
    EXPECT_NE(base::As<imapwire::DecodeError>(st.error()), nullptr);
    base::Status closed = f.client->Close();
    ASSERT_FALSE(closed);  // the reader's fatal error, on every call
    EXPECT_EQ(closed.error().text(), tc.want);
    EXPECT_EQ(f.client->Close().error().text(), tc.want);
  }
}

// What the client does not know is skipped to its end (literals included);
// a LIST entry it cannot read is skipped and reported, the others kept; an
// answer over the size limits fails only its own command.
TEST(Client, SkippedAndRefusedAnswers) {
  // 9 << 20 is 9437184 bytes (9 MiB), over the client's size limits. It serves as a LIST literal
  // and, by its length, for the run of digits in the SEARCH answer.
  const std::string big(9 << 20, 'x');
  Fake f;
  Start(f, [&](Peer& p) {
    p.Send(Greeting());
    p.Expect("T1 NOOP");
    // The five literal bytes are ")", CR, LF, "(" and CR. Skipping must count them: a reader that
    // looked for the line end or matched parentheses would stop inside the literal and take "
    // more" for a new response.
    p.Send("* XFOO bar {5}\r\n)\r\n(\r more\r\n* VANISHED (EARLIER) 1:5\r\nT1 OK\r\n");
    p.Expect("T2 LIST \"\" \"*\"");
    // Five entries, of which the middle three cannot be read: a modified UTF-7 name whose "&" has
    // no closing "-", an empty delimiter string, and a literal over the size limit.
    p.Send(
        "* LIST () \"/\" INBOX\r\n"
        "* LIST () \"/\" \"bad&Jjo\"\r\n"
        "* LIST () \"\" foo\r\n"
        "* LIST () \"/\" {" +
        std::to_string(big.size()) + "}\r\n" + big + "\r\n" +
        "* LIST () \"/\" Sent\r\n"
        "T2 OK\r\n");
    p.Expect("T3 SEARCH ALL");
    p.Send("* SEARCH 1 " + std::string(big.size(), '7') + "\r\nT3 OK\r\n");
    p.Expect("T4 NOOP");
    p.Send("T4 OK\r\n");
  });
  EXPECT_TRUE(f->Noop()->Wait());
  auto list = f->List("", "*");
  std::vector<imap::ListData> entries;
  // Skipped entries do not make the command fail; Skipped() is where a caller learns of them.
  base::Status lst = list->Collect(&entries);
  ASSERT_TRUE(lst.has_value()) << lst.error().text();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Mailbox, "INBOX");
  EXPECT_EQ(entries[1].Mailbox, "Sent");
  auto skipped = list->Skipped();
  ASSERT_EQ(skipped.size(), 3u);
  // rfind with position 0 matches at the start alone, so this tests for a prefix.
  EXPECT_EQ(skipped[0].text().rfind("imapclient: LIST entry skipped: ", 0), 0u)
      << skipped[0].text();
  // Errors are kept in the order of arrival, so the oversized name comes last.
  EXPECT_TRUE(base::Is(skipped[2], imapwire::ErrTooLarge)) << skipped[2].text();
  imap::SearchCriteria all;
  imap::SearchData data;
  base::Status st = f->Search(all)->Wait(&data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "imapclient: SEARCH answer refused: imapwire: max size exceeded");
  // Answered as T4, which shows that the refused SEARCH answer was read to its end and the
  // connection stayed in step.
  EXPECT_TRUE(f->Noop()->Wait());
}

// A name listed raw (UTF-8 without UTF8=ACCEPT) is addressed as listed,
// not re-encoded into modified UTF-7 (which names another mailbox); a name
// listed in modified UTF-7 keeps that form.
TEST(Client, CommandsAddressTheListedWireName) {
  Fake f;
  Start(f, [](Peer& p) {
    p.Send(Greeting());
    p.Expect("T1 LIST \"\" \"*\"");
    p.Send("* LIST () \"/\" \"Entw\xC3\xBCrfe\"\r\n* LIST () \"/\" \"Gel&APY-scht\"\r\nT1 OK\r\n");
    // The raw name is 9 bytes long: four for "Entw", two for the UTF-8 letter and three for "rfe".
    // It goes out as a {9+} literal, which needs no go-ahead from the server.
    p.Expect("T2 SELECT {9+}");
    EXPECT_EQ(p.ReadN(9), "Entw\xC3\xBCrfe");
    // Reads what is left of the SELECT line after the literal, which must be nothing but the line
    // end.
    p.Expect("");
    p.Send("T2 OK [READ-WRITE] done\r\n");
    p.Expect("T3 STATUS \"Gel&APY-scht\" (MESSAGES)");
    p.Send("T3 OK\r\n");
  });
  std::vector<imap::ListData> entries;
  ASSERT_TRUE(f->List("", "*")->Collect(&entries).has_value());
  ASSERT_EQ(entries.size(), 2u);
  // Mailbox is the readable UTF-8 name and MailboxWire the bytes the server used. For the raw name
  // the two are equal, for the encoded one they differ.
  EXPECT_EQ(entries[0].Mailbox, "Entw\xC3\xBCrfe");
  EXPECT_EQ(entries[0].MailboxWire, "Entw\xC3\xBCrfe");
  EXPECT_EQ(entries[1].Mailbox, "Gel\xC3\xB6scht");
  EXPECT_EQ(entries[1].MailboxWire, "Gel&APY-scht");
  // The caller passes the readable name. The client finds the wire form it remembered when the
  // LIST entry came in.
  EXPECT_TRUE(f->Select(entries[0].Mailbox)->Wait().has_value());
  imap::StatusOptions so{.NumMessages = true};
  EXPECT_TRUE(f->Status(entries[1].Mailbox, &so)->Wait().has_value());
}

TEST(Client, CancelAndDeadlineEndBlockedWaits) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    // In the deadline run the Context expires by itself after 150ms; in the other run the thread
    // below cancels it after 50ms.
    auto [ctx, cancel] = deadline ? base::Context::WithTimeout(base::Context::Background(), 150ms)
                                  : base::Context::WithCancel(base::Context::Background());
    Fake f;
    Start(
        f,
        [](Peer& p) {
          p.Send(kGreeting);
          p.Expect("T1 NOOP");
          p.ExpectClose();  // never answers
        },
        {}, ctx);
    auto cmd = f.client->Noop();
    // Holds its own copy of the cancel function. In the deadline run the thread merely sleeps, so
    // that both runs have the same shape.
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      if (!deadline) cancel();
    });
    base::Status st = cmd->Wait();
    // Joined before the assertions, because a failing ASSERT returns from the test, and destroying
    // a std::thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), deadline ? base::ErrDeadlineExceeded : base::ErrCanceled))
        << st.error().text();
    EXPECT_EQ(base::As<imapwire::DecodeError>(st.error()), nullptr);  // a network failure
    const auto* ne = base::As<base::NetError>(st.error());
    ASSERT_NE(ne, nullptr);
    // Only an expired deadline counts as a timeout; a cancelled Context gives the same error type
    // with the flag unset.
    EXPECT_EQ(ne->timeout, deadline);
    EXPECT_EQ(f.client->State(), ConnState::kLogout);
  }
}

TEST(Client, LiteralsAndRefusedLiteral) {
  // Without LITERAL+ a password that cannot be quoted waits for "+".
  Fake f;
  Start(f, [](Peer& p) {
    p.Send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
    // "pa\nss12" is 7 bytes, and the line feed rules out a quoted string. Without LITERAL+ in the
    // greeting the length is written as {7}, and the client must wait for "+".
    p.Expect("T1 LOGIN \"tester\" {7}");
    p.Send("+ go on\r\n");
    // Nine bytes are the 7 of the password and the CRLF that ends the command line.
    if (p.ReadN(9) != "pa\nss12\r\n") p.Fail("literal content");
    p.Send("T1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
    p.Expect("T2 LOGIN \"tester\" {3}");
    p.Send("T2 NO not now\r\n");  // refuses the literal: the line cannot end
    p.ExpectClose();
  });
  std::optional<imap::Error> err = StatusErr(f.client->Login("tester", "pa\nss12")->Wait());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Code, "AUTHENTICATIONFAILED");
  EXPECT_EQ(f.client->State(), ConnState::kNotAuthenticated);  // a failure changes nothing
  auto refused = f.client->Login("tester", "a\nb");
  // The caller gets the server's NO as the command's result, although the client then has to close
  // the connection because of the half-sent line.
  EXPECT_EQ(refused->Wait().error().text(), "imap: NO not now");
  f.client->WaitClosed();
  EXPECT_EQ(f.client->State(), ConnState::kLogout);
}

TEST(Client, SelectionAndUnsolicitedUpdates) {
  // Guards the two vectors, which the handlers fill and the test body reads.
  std::mutex mu;
  std::vector<UnilateralDataMailbox> updates;
  std::vector<uint32_t> expunged;
  Options opts;
  opts.UnilateralDataHandler.Expunge = [&](uint32_t n) {
    std::lock_guard l(mu);
    expunged.push_back(n);
  };
  opts.UnilateralDataHandler.Mailbox = [&](const UnilateralDataMailbox& m) {
    std::lock_guard l(mu);
    updates.push_back(m);
  };
  Fake f;
  Start(
      f,
      [](Peer& p) {
        // PREAUTH starts the connection in the authenticated state, so the script needs no LOGIN
        // and EXAMINE is T1.
        p.Send("* PREAUTH [CAPABILITY IMAP4rev1] hi\r\n");
        // The test asks for "inbox". INBOX is case-insensitive in IMAP and goes out in capitals,
        // while the name in the Mailbox() snapshot keeps the caller's spelling.
        p.Expect("T1 EXAMINE INBOX (CONDSTORE)");
        p.Send(
            "* 17 EXISTS\r\n* 2 RECENT\r\n* FLAGS (\\ANSWERED \\Seen $junk)\r\n"
            "* OK [PERMANENTFLAGS (\\Seen \\*)] ok\r\n* OK [UIDVALIDITY 3857529045] ok\r\n"
            "* OK [UIDNEXT 4392] ok\r\n* OK [HIGHESTMODSEQ 715194045007] ok\r\n"
            "* OK [UNSEEN 12] ok\r\nT1 OK [READ-ONLY] done\r\n");
        p.Expect("T2 NOOP");
        // 19 messages less the one expunged give the 18 checked below. The stray UIDVALIDITY must
        // not reach the Mailbox handler.
        p.Send(
            "* 19 EXISTS\r\n* 3 EXPUNGE\r\n* FLAGS (\\Seen)\r\n* OK [UIDVALIDITY 1] stray\r\n"
            "T2 OK\r\n");
        p.Expect("T3 SELECT \"Other\"");
        p.Send("* OK [CLOSED] previous closed\r\nT3 NO no such mailbox\r\n");
        p.ExpectClose();
      },
      opts);
  imap::SelectOptions sel_opts{.ReadOnly = true, .CondStore = true};
  auto sel = f.client->Select("inbox", &sel_opts);
  ASSERT_TRUE(sel->Wait());
  const imap::SelectData& d = sel->Data();
  EXPECT_EQ(d.NumMessages, 17u);
  // Known flags take their usual spelling whatever case the server uses: \ANSWERED becomes
  // \Answered and $junk becomes $Junk.
  EXPECT_EQ(d.Flags, (std::vector<std::string>{"\\Answered", "\\Seen", "$Junk"}));
  EXPECT_EQ(d.PermanentFlags, (std::vector<std::string>{"\\Seen", "\\*"}));
  EXPECT_EQ(d.UIDValidity, 3857529045u);
  EXPECT_EQ(d.UIDNext, 4392u);
  EXPECT_EQ(d.HighestModSeq, 715194045007u);
  // The server did send RECENT 2 and UNSEEN 12; the client does not pass them on, so both fields
  // stay zero.
  EXPECT_EQ(d.NumRecent, 0u);
  EXPECT_EQ(d.FirstUnseenSeqNum, 0u);
  EXPECT_EQ(f.client->State(), ConnState::kSelected);
  auto before = f.client->Mailbox();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->Name, "inbox");
  EXPECT_EQ(before->NumMessages, 17u);

  ASSERT_TRUE(f.client->Noop()->Wait());
  auto after = f.client->Mailbox();
  EXPECT_EQ(after->NumMessages, 18u);
  EXPECT_EQ(after->Flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(before->NumMessages, 17u);  // a kept snapshot never changes
  {
    std::lock_guard l(mu);
    // One update for EXISTS and one for FLAGS. The answers to EXAMINE raised none, since they
    // belong to that command's data, and EXPUNGE has its own handler.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].NumMessages, 19u);
    EXPECT_EQ(expunged, std::vector<uint32_t>{3});
    EXPECT_FALSE(updates[0].Flags.has_value());
    EXPECT_TRUE(updates[1].Flags.has_value());
  }
  // CLOSED leaves the selected state even though the new SELECT fails.
  EXPECT_FALSE(f.client->Select("Other")->Wait());
  EXPECT_EQ(f.client->State(), ConnState::kAuthenticated);
  EXPECT_EQ(f.client->Mailbox(), nullptr);
}

TEST(Client, StatusListAndNamespace) {
  Fake f;
  Start(f, [](Peer& p) {
    p.Send("* PREAUTH [CAPABILITY IMAP4rev1 LITERAL+] hi\r\n");
    p.Expect("T1 STATUS \"Sent\" (MESSAGES APPENDLIMIT)");
    p.Expect("T2 STATUS \"Trash\" ()");
    // Both STATUS commands are pending when these answers arrive, so each answer has to be matched
    // by mailbox name. "Nobody" fits neither of them.
    p.Send(
        "* STATUS Nobody (MESSAGES 1)\r\n"
        "* STATUS Sent (MESSAGES 4 RECENT 1 APPENDLIMIT NIL SIZE 9000000000)\r\n"
        "T1 OK\r\nT2 OK\r\n");
    p.Expect("T3 LIST \"\" \"*\"");
    p.Send(
        "* LIST (\\HasNoChildren) \"/\" inbox\r\n"
        "* LIST (\\noselect \\HASCHILDREN) NIL \"&ZeVnLIqe-\" (\"CHILDINFO\" (\"SUBSCRIBED\") "
        "\"X-FOO\" (1 2) \"OLDNAME\" (\"Old\"))\r\n"
        "T3 OK\r\n");
    p.Expect("T4 LIST (SPECIAL-USE) \"\" \"%\" RETURN (STATUS (MESSAGES UIDNEXT) SPECIAL-USE)");
    p.Send(
        "* LIST (\\Sent) \"/\" Sent\r\n* STATUS Sent (MESSAGES 2 UIDNEXT 3)\r\n"
        "* LIST (\\Trash) \"/\" Trash\r\n"
        "T4 OK\r\n");
    p.Expect("T5 NAMESPACE");
    p.Send(
        "* NAMESPACE ((\"\" \"/\")(\"Other/\" \"/\" \"X-EXT\" (\"a\"))) NIL ((\"#shared\" NIL))\r\n"
        "T5 OK\r\n");
  });
  imap::StatusOptions so{.NumMessages = true, .AppendLimit = true};
  auto st = f.client->Status("Sent", &so);
  auto st2 = f.client->Status("Trash");
  ASSERT_TRUE(st->Wait());
  ASSERT_TRUE(st2->Wait());
  EXPECT_EQ(st->Data().Mailbox, "Sent");
  EXPECT_EQ(st->Data().NumMessages, 4u);
  // NIL means that the server sets no limit, which differs from a server that did not report the
  // item.
  EXPECT_EQ(st->Data().AppendLimit, imap::kNoAppendLimit);
  // Kept although it was not asked for; the value needs more than 32 bits.
  EXPECT_EQ(st->Data().Size, 9000000000);
  // RECENT 1 was in the answer, but its value is read past and the field stays unset.
  EXPECT_FALSE(st->Data().NumRecent.has_value());
  EXPECT_EQ(st2->Data().Mailbox, "");  // "Nobody" was dropped, not misdelivered

  std::vector<imap::ListData> entries;
  ASSERT_TRUE(f.client->List("", "*")->Collect(&entries));
  ASSERT_EQ(entries.size(), 2u);
  // The server wrote "inbox"; the name is normalised to capitals.
  EXPECT_EQ(entries[0].Mailbox, "INBOX");
  EXPECT_EQ(entries[0].Delim, U'/');
  // "&ZeVnLIqe-" is modified UTF-7: the base64 part gives the bytes 65E5 672C 8A9E, which are the
  // three UTF-16 units of this name.
  EXPECT_EQ(entries[1].Mailbox, "日本語");
  // A NIL delimiter, meaning a flat name without hierarchy, is given as 0.
  EXPECT_EQ(entries[1].Delim, 0u);
  EXPECT_EQ(entries[1].Attrs, (std::vector<std::string>{"\\Noselect", "\\HasChildren"}));
  ASSERT_TRUE(entries[1].ChildInfo.has_value());
  EXPECT_TRUE(entries[1].ChildInfo->Subscribed);
  EXPECT_EQ(entries[1].OldName, "Old");

  imap::ListOptions lo;
  lo.SelectSpecialUse = true;
  lo.ReturnStatus = imap::StatusOptions{.NumMessages = true, .UIDNext = true};
  lo.ReturnSpecialUse = true;
  auto list = f.client->List("", "%", &lo);
  // The entry for Sent is held back until its STATUS line has come, so Next() returns it with the
  // status already attached.
  auto first = list->Next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->Status.has_value());
  EXPECT_EQ(first->Status->NumMessages, 2u);
  auto second = list->Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Mailbox, "Trash");
  EXPECT_FALSE(second->Status.has_value());  // released at completion without one
  EXPECT_FALSE(list->Next().has_value());
  EXPECT_TRUE(list->Close());

  auto ns = f.client->Namespace();
  ASSERT_TRUE(ns->Wait());
  const imap::NamespaceData& n = ns->Data();
  // The two personal descriptors follow each other without a space, and the X-EXT data of the
  // second is dropped. NIL for the second class gives an empty list.
  ASSERT_EQ(n.Personal.size(), 2u);
  EXPECT_EQ(n.Personal[0].Prefix, "");
  EXPECT_EQ(n.Personal[0].Delim, U'/');
  EXPECT_EQ(n.Personal[1].Prefix, "Other/");
  EXPECT_TRUE(n.Other.empty());
  ASSERT_EQ(n.Shared.size(), 1u);
  EXPECT_EQ(n.Shared[0].Delim, 0u);
}

// Runs `fn` on its own thread and reports whether it ended within a
// generous guard time (a hang fails the test instead of stalling it).
template <class F>
bool EndsInTime(F fn) {
  // Shared with the thread, so that the promise still exists if `fn` ends after the guard time has
  // passed and this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  // Detached, since joining a thread that hangs would stall the test just as the hang itself
  // would.
  std::thread([fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  }).detach();
  return done->get_future().wait_for(60s) == std::future_status::ready;
}

// Builds n LIST lines named box0 to box(n-1). With `with_status` a matching STATUS line follows
// each one, as a server answers RETURN (STATUS); the caller adds the tagged line.
std::string ListLines(int n, bool with_status) {
  std::string out;
  for (int i = 0; i < n; i++) {
    out += "* LIST () \"/\" box" + std::to_string(i) + "\r\n";
    if (with_status) out += "* STATUS box" + std::to_string(i) + " (MESSAGES 1)\r\n";
  }
  return out;
}

// Waiting for a streaming command alone drops its answers instead of
// stalling the reader on a full queue: many mailboxes, many STORE answers.
TEST(Client, WaitOnAStreamingCommandDoesNotHang) {
  Fake f;
  Start(f, [](Peer& p) {
    p.Send(Greeting());
    p.Expect("T1 LIST \"\" \"*\"");
    p.Send(ListLines(500, false) + "T1 OK\r\n");
    p.Expect("T2 STORE 1:* +FLAGS.SILENT (\\Seen)");
    std::string answers;
    for (int i = 1; i <= 1000; i++)
      answers += "* " + std::to_string(i) + " FETCH (FLAGS (\\Seen))\r\n";
    p.Send(answers + "T2 OK\r\n");
    p.Expect("T3 EXPUNGE");
    std::string gone;
    // The same sequence number repeats because each expunge renumbers the messages after it:
    // message 1 removed 300 times is 300 different messages.
    for (int i = 0; i < 300; i++) gone += "* 1 EXPUNGE\r\n";
    p.Send(gone + "T3 OK\r\n");
    p.Expect("T4 NOOP");
    p.Send("T4 OK\r\n");
  });
  EXPECT_TRUE(EndsInTime([&] {
    EXPECT_TRUE(f->List("", "*")->Wait());
    imap::StoreFlags flags{.Op = imap::StoreFlagsOp::kAdd, .Silent = true, .Flags = {"\\Seen"}};
    // The range {1, 0} goes out as "1:*", with 0 standing for "*".
    EXPECT_TRUE(f->Store(imap::SeqSet(imapnum::Set({{1, 0}})), flags)->Wait());
    EXPECT_TRUE(f->Expunge()->Wait());
    // Gets its answer only if the reader came through the whole flood before it.
    EXPECT_TRUE(f->Noop()->Wait());
  }));
}

// The reader waits while a queue is full; closing the client, or the end of
// the dialer's Context, must still end it: also for the last LIST entry of
// a RETURN (STATUS), pushed after its command left the pending list.
TEST(Client, CloseAndContextEndAWaitOnAnUndrainedQueue) {
  for (bool with_status : {false, true}) {
    SCOPED_TRACE(with_status ? "return status" : "plain");
    std::promise<void> all_read;
    // A promise may be fulfilled once, and a second set_value() would throw. This flag keeps later
    // calls of the writer, which still find "T1 OK" in the text, from doing so.
    auto all_read_done = std::make_shared<std::atomic<bool>>(false);
    std::string seen;
    std::mutex seen_mu;  // the reader and the writing threads both report
    Options opts;
    opts.DebugWriter = [&, all_read_done](std::string_view bytes) {
      std::lock_guard lock(seen_mu);
      // Collected over the whole connection, because "T1 OK" may be split between two calls.
      seen += bytes;
      if (!*all_read_done && seen.find("T1 OK") != std::string::npos) {
        *all_read_done = true;
        all_read.set_value();
      }
    };
    Fake f;
    Start(
        f,
        [with_status](Peer& p) {
          p.Send(Greeting("IMAP4rev1 LIST-STATUS"));
          p.Expect(with_status ? "T1 LIST \"\" \"*\" RETURN (STATUS (MESSAGES))"
                               : "T1 LIST \"\" \"*\"");
          // One entry more than the queue holds.
          p.Send(ListLines(ListCommand::kQueueSize + 1, with_status) + "T1 OK\r\n");
          p.ExpectClose();
        },
        opts);
    imap::ListOptions lo;
    if (with_status) lo.ReturnStatus = imap::StatusOptions{.NumMessages = true};
    auto list = f->List("", "*", with_status ? &lo : nullptr);
    // Waits until the client has taken in the bytes up to the tagged OK, so that Close() meets a
    // full queue rather than a transfer still under way.
    ASSERT_EQ(all_read.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(EndsInTime([&] { (void)f->Close(); }));
    size_t rest = 0;
    while (list->Next()) rest++;
    // An upper bound and not an exact count, because the entry whose push was interrupted by the
    // close may be lost. The loop ending at all shows that the queue was closed.
    EXPECT_LE(rest, ListCommand::kQueueSize + 1);
  }
  {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    Fake f;
    Start(
        f,
        [](Peer& p) {
          p.Send(Greeting());
          p.Expect("T1 LIST \"\" \"*\"");
          p.Send(ListLines(500, false) + "T1 OK\r\n");
          p.Expect("T2 NOOP");
          p.ExpectClose();
        },
        {}, ctx);
    auto list = f->List("", "*");  // never drained
    auto noop = f->Noop();
    cancel();
    // Starts as success, so the check below fails if the thread never stored a result.
    base::Status st = base::Ok();
    EXPECT_TRUE(EndsInTime([&] { st = noop->Wait(); }));
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().text();
  }
}

TEST(Client, StatusWithNumRecentIsAProgrammingError) {
  // gtest runs the block in a child process and matches its error output against the text as a
  // pattern, so the call must both print this message and end the process.
  EXPECT_DEATH(
      {
        Fake f;
        Start(f, [](Peer& p) { p.Send(kGreeting); });
        imap::StatusOptions so{.NumRecent = true};
        f.client->Status("INBOX", &so);
      },
      "StatusOptions.NumRecent is not supported in imapclient");
}

// Makes a fresh test CA for each test. The server gets its certificate and key files, and the
// client trusts its PEM text.
class StartTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = dovecottest::MakeTestCA();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use ca_ without
    // checking it.
    ASSERT_TRUE(ca.has_value()) << ca.error().text();
    ca_ = std::move(*ca);
  }
  Options TLSOptions() const {
    Options o;
    o.TLSConfig = netconn::TLSConfig{.ca_pem = ca_->ca_pem};
    return o;
  }
  std::unique_ptr<dovecottest::TestCA> ca_;
};

TEST_F(StartTLSTest, RefusesPreauthAndInjectedBytes) {
  // `want` is compared as a prefix, because a handshake error goes on with details of its own.
  struct Case {
    const char* name;
    const char* greeting;
    const char* ok;  // the STARTTLS answer, possibly with bytes after it
    const char* want;
  } cases[] = {
      {"preauth", "* PREAUTH hi\r\n", "T1 OK begin\r\n",
       "imapclient: server sent PREAUTH on unencrypted connection"},
      {"injected", "* OK hi\r\n", "T1 OK begin\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] x\r\n",
       "tls: handshake"},
      {"refused", "* OK hi\r\n", "T1 BAD no TLS here\r\n", "imap: BAD no TLS here"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = imapfake::Server::Start(
        [&](Peer& p) {
          p.Send(tc.greeting);
          p.Expect("T1 STARTTLS");
          p.Send(tc.ok);
          // In this case alone the server completes the handshake, so the failure must come from
          // the PREAUTH greeting and not from TLS. In the injected case the plaintext sent after
          // the OK must end in a handshake error and never be read as an IMAP response.
          if (std::string(tc.name) == "preauth") p.StartTLS();
        },
        imapfake::Server::Certs{ca_->cert_file, ca_->key_file});
    ASSERT_TRUE(server.has_value());
    Options opts = TLSOptions();
    auto client = DialStartTLS(base::Context::Background(), (*server)->Address(), &opts);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().text().starts_with(tc.want)) << client.error().text();
    (*server)->Failures();
  }
}

TEST_F(StartTLSTest, CommandsGoOutOnlyOverTLS) {
  auto server = imapfake::Server::Start(
      [](Peer& p) {
        p.Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n");
        p.Expect("T1 STARTTLS");
        p.Send("T1 OK begin\r\n");
        if (!p.StartTLS()) return p.Fail("handshake");
        // The greeting did carry a capability list, but it came in plaintext. The client must drop
        // it and ask again once the connection is encrypted.
        p.Expect("T2 CAPABILITY");
        p.Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nT2 OK\r\n");
        p.Expect("T3 NOOP");
        p.Send("T3 OK\r\n");
      },
      imapfake::Server::Certs{ca_->cert_file, ca_->key_file});
  ASSERT_TRUE(server.has_value());
  Options opts = TLSOptions();
  auto client = DialStartTLS(base::Context::Background(), (*server)->Address(), &opts);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  // STARTTLS is missing from the set, which shows that the list of the greeting was replaced and
  // not merged.
  EXPECT_EQ((*client)->Caps(), (imap::CapSet{"IMAP4rev1", "AUTH=PLAIN"}));
  EXPECT_TRUE((*client)->Noop()->Wait());
  client->reset();
  // The script collects its mismatches on the server object; this loop turns them into failures of
  // the test.
  for (const auto& f : (*server)->Failures()) ADD_FAILURE() << f;

  // An address without a port has to fail with an error that names the address, not with a failed
  // connection.
  auto missing = DialStartTLS(base::Context::Background(), "127.0.0.1", &opts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace varlo::imapclient
