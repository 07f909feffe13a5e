// MOVE and its fallback, APPEND's literal forms and the COPYUID answer
// against scripted peers.
#include "internal/imap/imapclient/mutate.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/imap/imapclient/fake_test_peer.h"
#include "internal/imap/imapclient/fetch.h"

namespace varlo::imapclient {
namespace {

using imapfake::Peer;
using testing::Fake;
using testing::Greeting;

// Checks the exact lines Move writes for each mix of capabilities and set kind. The last case
// offers UIDPLUS but passes sequence numbers, so it must still end in a plain EXPUNGE.
TEST(Move, PathByCapabilities) {
  struct Case {
    const char* name;
    const char* caps;
    bool uid;
    // Expected lines in order; a single entry means the native MOVE, three mean the fallback.
    std::vector<std::string> lines;
  } cases[] = {
      {"move", "IMAP4rev1 MOVE", true, {"T1 UID MOVE 4:5 \"Dst\""}},
      {"uidplus",
       "IMAP4rev1 UIDPLUS",
       true,
       {"T1 UID COPY 4:5 \"Dst\"", "T2 UID STORE 4:5 +FLAGS.SILENT (\\Deleted)",
        "T3 UID EXPUNGE 4:5"}},
      {"neither",
       "IMAP4rev1",
       true,
       {"T1 UID COPY 4:5 \"Dst\"", "T2 UID STORE 4:5 +FLAGS.SILENT (\\Deleted)", "T3 EXPUNGE"}},
      {"sequence numbers",
       "IMAP4rev1 UIDPLUS",
       false,
       {"T1 COPY 4:5 \"Dst\"", "T2 STORE 4:5 +FLAGS.SILENT (\\Deleted)", "T3 EXPUNGE"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fake f;
    testing::Start(f, [&](Peer& p) {
      p.Send(Greeting(tc.caps));
      p.Expect(tc.lines[0]);
      // T1 is answered before the next line is expected, because Move waits for the COPY before it
      // sends the STORE. The same COPYUID serves both paths, so the checks below need no cases.
      p.Send("T1 OK [COPYUID 9 4:5 10:11] done\r\n");
      // STORE and EXPUNGE are both expected before either is answered, so Move must not wait
      // between them.
      for (size_t i = 1; i < tc.lines.size(); i++) p.Expect(tc.lines[i]);
      // Number 4 is expunged twice because removing message 4 turns the old 5 into the new 4.
      if (tc.lines.size() > 1)
        p.Send("* 4 EXPUNGE\r\n* 4 EXPUNGE\r\nT2 OK stored\r\nT3 OK gone\r\n");
    });
    imapnum::Set set({{4, 5}});
    std::shared_ptr<MoveCommand> cmd =
        tc.uid ? f->Move(imap::UIDSet(set), "Dst") : f->Move(imap::SeqSet(set), "Dst");
    MoveData data;
    base::Status st = cmd->Wait(&data);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(data.UIDValidity, 9u);
    EXPECT_EQ(data.SourceUIDs.String(), "4:5");
    EXPECT_EQ(data.DestUIDs.String(), "10:11");
  }
}

// A failed COPY sends nothing more; the move fails with its error.
TEST(Move, FailedCopyStopsTheFallback) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting("IMAP4rev1 UIDPLUS"));
    p.Expect("T1 UID COPY 4 \"Nowhere\"");
    p.Send("T1 NO [TRYCREATE] no such mailbox\r\n");
    // The NOOP carrying tag T2 proves that no STORE or EXPUNGE was written after the failed COPY.
    p.Expect("T2 NOOP");
    p.Send("T2 OK done\r\n");
  });
  base::Status st = f->Move(imap::UIDSetNum({4}), "Nowhere")->Wait(nullptr);
  ASSERT_FALSE(st);
  // The server's response code must survive the fallback, so that a caller can create the mailbox
  // and try again.
  EXPECT_EQ(base::As<imap::Error>(st.error())->Code, "TRYCREATE");
  EXPECT_TRUE(f->Noop()->Wait());
}

// Capabilities that could not be fetched are asked for again before the
// path is chosen; a server with MOVE gets MOVE, never a plain EXPUNGE.
TEST(Move, UnknownCapabilitiesAreFetchedFirst) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    // This greeting lists no capabilities, so the client asks with T1 by itself; T2 is the request
    // made inside Move.
    p.Send("* OK ready\r\n");
    p.Expect("T1 CAPABILITY");
    p.Send("T1 NO [UNAVAILABLE] try later\r\n");
    p.Expect("T2 CAPABILITY");
    p.Send("* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\nT2 OK done\r\n");
    p.Expect("T3 UID MOVE 7 \"Archive\"");
    // The COPYUID comes in an untagged OK ahead of the tagged line, so it reaches the command
    // through the pending MOVE lookup.
    p.Send("* OK [COPYUID 1 7 70] moved\r\n* 3 EXPUNGE\r\nT3 OK done\r\n");
  });
  // Guards the setup: with known capabilities Move would skip the T2 request that this test is
  // about.
  ASSERT_FALSE(f->Caps().has_value());
  MoveData data;
  base::Status st = f->Move(imap::UIDSetNum({7}), "Archive")->Wait(&data);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(data.DestUIDs.String(), "70");

  // When they still cannot be had, nothing is moved.
  Fake g;
  testing::Start(g, [](Peer& p) {
    p.Send("* OK ready\r\n");
    p.Expect("T1 CAPABILITY");
    p.Send("T1 NO later\r\n");
    p.Expect("T2 CAPABILITY");
    p.Send("T2 NO still later\r\n");
    // The NOOP takes T3, which shows that neither a MOVE nor a COPY was sent.
    p.Expect("T3 NOOP");
    p.Send("T3 OK done\r\n");
  });
  ASSERT_FALSE(g->Caps().has_value());
  st = g->Move(imap::UIDSetNum({7}), "Archive")->Wait(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "imapclient: cannot move: imap: NO still later");
  EXPECT_TRUE(g->Noop()->Wait());
}

// Both moves are outstanding before the peer answers. The first COPYUID goes to T1; its tagged OK
// then completes it, so the second COPYUID finds T2. The mixed-case names also check that INBOX is
// written in one form.
TEST(Move, UntaggedCopyUIDGoesToTheOldestMove) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting("IMAP4rev1 MOVE"));
    p.Expect("T1 UID MOVE 1 INBOX");
    p.Expect("T2 UID MOVE 2 INBOX");
    p.Send(
        "* OK [COPYUID 5 1 11] a\r\n* 1 EXPUNGE\r\nT1 OK\r\n* OK [COPYUID 5 2 12] b\r\nT2 OK\r\n");
  });
  auto first = f->Move(imap::UIDSetNum({1}), "inbox");
  auto second = f->Move(imap::UIDSetNum({2}), "Inbox");
  MoveData a, b;
  ASSERT_TRUE(first->Wait(&a));
  ASSERT_TRUE(second->Wait(&b));
  EXPECT_EQ(a.DestUIDs.String(), "11");
  EXPECT_EQ(b.DestUIDs.String(), "12");
}

TEST(Copy, DynamicCopyUIDEndsTheConnection) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting());
    p.Expect("T1 COPY 1 \"X\"");
    // The source set 1:* is dynamic, so ReadCopyUID fails and the copy reports an error although
    // the tagged line says OK. The checked text shows the prefix added at each parsing level.
    p.Send("T1 OK [COPYUID 5 1:* 3] done\r\n");
  });
  CopyData data;
  base::Status st = f->Copy(imap::SeqSet(imapnum::Set({{1, 1}})), "X")->Wait(&data);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("in response-tagged: in resp-code-copy: "))
      << st.error().text();
}

TEST(Append, LiteralForms) {
  // The sizes lie on either side of the client's limit for literals sent without waiting: 4096
  // bytes go out as {4096+}, while 4097 bytes use {4097} and wait for the "+" line.
  std::string small(4096, 'a'), large(4097, 'b');
  Fake f;
  testing::Start(f, [&](Peer& p) {
    p.Send(Greeting("IMAP4rev1 LITERAL+ UIDPLUS"));
    p.Expect("T1 APPEND INBOX {4096+}");
    p.ReadN(4096);
    // The empty line is the line end that Close writes after the literal to finish the command.
    p.Expect("");
    p.Send("T1 OK [APPENDUID 38505 3955] done\r\n");
    p.Expect("T2 APPEND \"Sent\" (\\Seen $Sent) \" 5-Mar-2024 09:12:40 +0200\" {4097}");
    p.Send("+ go ahead\r\n");
    p.ReadN(4097);
    p.Expect("");
    p.Send("T2 OK done\r\n");
    p.Expect("T3 APPEND INBOX {3+}");
    p.ReadN(3);
    p.Expect("");
    p.Send("T3 OK done\r\n");
  });
  ASSERT_TRUE(f->WaitGreeting());  // the capabilities decide the literal form
  auto one = f->Append("inbox", 4096);
  ASSERT_TRUE(one->Write(small));
  ASSERT_TRUE(one->Close());
  AppendData data;
  ASSERT_TRUE(one->Wait(&data));
  EXPECT_EQ(data.UIDValidity, 38505u);
  EXPECT_EQ(data.UID, 3955u);

  auto when = base::ParseIMAPDateTime(" 5-Mar-2024 09:12:40 +0200");
  ASSERT_TRUE(when.has_value());
  AppendOptions opts{.Flags = {"\\Seen", "$Sent"}, .Time = *when};
  auto two = f->Append("Sent", 4097, &opts);
  ASSERT_TRUE(two->Write(large));
  ASSERT_TRUE(two->Close());
  ASSERT_TRUE(two->Wait(&data));
  // The same variable held 3955 from the first append, so the 0 also shows that Wait overwrites
  // old data.
  EXPECT_EQ(data.UID, 0u);  // no APPENDUID

  // Default options must act like a null pointer: T3 carries neither a flag list nor a date.
  AppendOptions empty;
  auto three = f->Append("INBOX", 3, &empty);
  // Four bytes do not fit the declared three. The refused write must consume nothing, since the
  // full three bytes are still accepted next.
  EXPECT_EQ(three->Write("abcd").error().text(), "wrote too many bytes in literal");
  ASSERT_TRUE(three->Write("abc"));
  ASSERT_TRUE(three->Close());
  ASSERT_TRUE(three->Wait(nullptr));
}

// Bytes still owed at Close: the server would read the next command as
// message data, so the connection ends.
TEST(Append, ShortMessageEndsTheConnection) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting("IMAP4rev1"));
    p.Expect("T1 APPEND INBOX {10}");
    // Without LITERAL+ the client waits for "+" after {10}, and the peer refuses with a tagged NO
    // instead.
    p.Send("T1 NO [LIMIT] too big\r\n");
  });
  ASSERT_TRUE(f->WaitGreeting());
  auto refused = f->Append("INBOX", 10);
  // The refusal surfaces in the first Write, and Wait later reports the same code.
  base::Status w = refused->Write("0123456789");
  ASSERT_FALSE(w);
  EXPECT_EQ(base::As<imap::Error>(w.error())->Code, "LIMIT");
  EXPECT_FALSE(refused->Close());
  EXPECT_EQ(base::As<imap::Error>(refused->Wait(nullptr).error())->Code, "LIMIT");

  Fake g;
  testing::Start(g, [](Peer& p) {
    p.Send(Greeting());
    p.ExpectClose();  // the unfinished line never went out
  });
  ASSERT_TRUE(g->WaitGreeting());
  auto app = g->Append("INBOX", 5);
  ASSERT_TRUE(app->Write("ab"));
  // Two of five declared bytes were written, which leaves the 3 named in the error.
  base::Status st = app->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wrote too few bytes in literal (3 remaining)");
  // The connection ended before any tagged answer, so the command itself fails as well.
  EXPECT_FALSE(app->Wait(nullptr));
  g->WaitClosed();
}

}  // namespace
}  // namespace varlo::imapclient
