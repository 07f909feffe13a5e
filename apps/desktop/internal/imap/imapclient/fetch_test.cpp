// FETCH and STORE against scripted peers: the command lines, the grammar of
// the answers, the hand-over of messages to commands, Gmail's items, and
// the failures that end the connection.
#include "internal/imap/imapclient/fetch.h"

#include <gtest/gtest.h>

#include <atomic>

#include <condition_variable>
#include <mutex>

#include "internal/base/format.h"
#include "internal/imap/imapclient/fake_test_peer.h"
#include "internal/imap/imapclient/search.h"
#include "internal/imap/internal/imapwire/decode_error.h"

namespace varlo::imapclient {
namespace {

using imapfake::Peer;
using testing::Fake;
using testing::Greeting;

// Builds the set for the inclusive range a to b. Seq(1, 1) goes out as plain 1 and Seq(1, 3) as
// 1:3, as the expected command lines below show.
imap::SeqSet Seq(uint32_t a, uint32_t b) { return imap::SeqSet(imapnum::Set({{a, b}})); }

// The peer's lines and the client calls pair up by position: the first call must produce T1, the
// second T2, and so on to T10. A call added or moved on one side needs the same change on the
// other, with the tags renumbered.
TEST(Fetch, CommandLines) {
  imap::FetchOptions none;
  imap::FetchOptions headers;
  headers.UID = headers.Flags = true;
  headers.BodySection = {
      {.Specifier = "HEADER", .HeaderFields = {"From", "Subject"}, .Peek = true}};
  imap::FetchOptions sections;
  // These four sections become the first four items of T4 in the same order. Part and Specifier
  // join with a dot, so {1, 2} with MIME gives 1.2.MIME. Partial {10, 20} prints as offset and
  // size, <10.20>, and the default-constructed entry gives BODY[].
  sections.BodySection = {
      {.Specifier = "MIME", .Part = {1, 2}},
      {.Specifier = "TEXT", .Part = {2}, .Partial = imap::SectionPartial{10, 20}},
      {.Specifier = "HEADER", .HeaderFieldsNot = {"X-Spam"}, .Peek = true},
      {}};
  sections.BinarySection = {{.Part = {1}, .Peek = true}};
  sections.BinarySectionSize = {{.Part = {1}}};
  // Printed as a modifier in its own parentheses after the item list, not as an item within it.
  sections.ChangedSince = 42;
  imap::FetchOptions gmail;
  gmail.GmailMsgID = gmail.GmailThrID = gmail.GmailLabels = true;
  imap::StoreFlags empty_set{imap::StoreFlagsOp::kSet, false, {}};
  imap::StoreFlags add_seen{imap::StoreFlagsOp::kAdd, true, {"\\Seen"}};
  // An UnchangedSince of zero counts as unset, so T6 carries no modifier although options are
  // passed, while 7 puts (UNCHANGEDSINCE 7) before the flags in T8.
  imap::StoreOptions zero{.UnchangedSince = 0}, cond{.UnchangedSince = 7};
  imap::StoreGmailLabels labels{
      imap::StoreFlagsOp::kDel, false, {"\\Inbox", "a b", "inbox", "\\", "\\ x"}};

  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting());
    const char* lines[] = {
        "T1 FETCH 1:3 ()",
        "T2 UID FETCH 1:5 (UID)",
        "T3 UID FETCH 1:5 (UID FLAGS BODY.PEEK[HEADER.FIELDS (\"From\" \"Subject\")])",
        "T4 FETCH 1 (BODY[1.2.MIME] BODY[2.TEXT]<10.20> BODY.PEEK[HEADER.FIELDS.NOT (\"X-Spam\")] "
        "BODY[] BINARY.PEEK[1] BINARY.SIZE[1]) (CHANGEDSINCE 42)",
        "T5 UID FETCH 9:* (UID X-GM-MSGID X-GM-THRID X-GM-LABELS)",
        "T6 STORE 2 FLAGS ()",
        "T7 UID STORE 4,7 +FLAGS.SILENT (\\Seen)",
        "T8 STORE 1 (UNCHANGEDSINCE 7) +FLAGS.SILENT (\\Seen)",
        "T9 UID STORE 4 -X-GM-LABELS (\\Inbox \"a b\" INBOX \"\\\\\" \"\\\\ x\")",
    };
    for (const char* line : lines) {
      p.Expect(line);
      // The tag is cut from the line as its first two characters, which fits T1 to T9 only. T10 is
      // three characters long and is therefore scripted by hand after the loop.
      p.Send(std::string(line, 2) + " OK done\r\n");
    }
    // Answers to the saved result "$" reach the command whatever their UID.
    p.Expect("T10 UID FETCH $ (UID FLAGS)");
    p.Send("* 3 FETCH (UID 77 FLAGS ())\r\nT10 OK done\r\n");
  });
  EXPECT_TRUE(f->Fetch(Seq(1, 3))->Close());
  // With a UID set the command asks for UID even though no option is set, because answers are
  // matched to the command by that number. The sequence set of T1 with no options leaves the item
  // list empty.
  EXPECT_TRUE(f->Fetch(imap::UIDSet(imapnum::Set({{1, 5}})), &none)->Close());
  EXPECT_TRUE(f->Fetch(imap::UIDSet(imapnum::Set({{1, 5}})), &headers)->Close());
  EXPECT_TRUE(f->Fetch(Seq(1, 1), &sections)->Close());
  // A range end of 0 stands for "*", so {9, 0} is written 9:*.
  EXPECT_TRUE(f->Fetch(imap::UIDSet(imapnum::Set({{9, 0}})), &gmail)->Close());
  EXPECT_TRUE(f->Store(Seq(2, 2), empty_set, &zero)->Close());
  EXPECT_TRUE(f->Store(imap::UIDSetNum({4, 7}), add_seen)->Close());
  EXPECT_TRUE(f->Store(Seq(1, 1), add_seen, &cond)->Close());
  EXPECT_TRUE(f->StoreGmailLabels(imap::UIDSetNum({4}), labels)->Close());
  imap::FetchOptions flags;
  flags.Flags = true;
  std::vector<FetchMessageBuffer> saved;
  ASSERT_TRUE(f->Fetch(imap::SearchRes(), &flags)->Collect(&saved));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].UID, 77u);
}

// One answer holding every kind of item, collected.
TEST(Fetch, ParsesEveryItem) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting());
    p.Expect("T1 FETCH 1 (FLAGS)");
    // The command asked only for FLAGS, yet all these items are collected: what is parsed depends
    // on the answer, not on the request. The answer mixes letter case, quoted strings, literals
    // and NIL on purpose, and the checks below follow its order.
    p.Send(
        "* 1 FETCH (UID 7 FLAGS (\\Seen $Work) MODSEQ (12345678901) RFC822.SIZE 4321 "
        "INTERNALDATE \" 5-Mar-2024 09:12:40 +0200\" "
        "ENVELOPE (\"Tue, 5 Mar 2024 09:12:40 +0200\" \"=?utf-8?q?Gr=C3=BC=C3=9Fe?=\" "
        "((\"=?iso-8859-1?q?J=FCrgen?=\" NIL \"j\" \"example.org\"))((NIL NIL \"j\" "
        "\"example.org\")) NIL "
        "((NIL NIL \"team\" NIL)(\"Bob\" NIL \"bob\" \"example.org\")(NIL NIL NIL NIL)) NIL NIL "
        "\"<a@x> (c) <b@y> junk <c@z>\" \"not-an-id\") "
        "BODY (\"TEXT\" \"PLAIN\" NIL NIL NIL NIL -1 3) "
        "BODYSTRUCTURE ((\"text\" \"plain\" (\"CHARSET\" \"utf-8\" \"\" \"NAME\" "
        "\"=?utf-8?q?n=C3=A4me?=\") "
        "\"<id1>\" \"=?utf-8?q?D=C3=A9sc?=\" \"quoted-printable\" 12 1 NIL (\"inline\" "
        "(\"filename\" \"\")) \"en\" "
        "NIL)(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 300 (NIL \"inner\" NIL NIL NIL NIL NIL "
        "NIL NIL NIL) "
        "(\"text\" \"html\" NIL NIL NIL \"8bit\" 10 1) 20 NIL (\"attachment\" NIL) (\"en\" \"de\") "
        "\"loc\" \"extra\" (1 2)) \"mixed\" (\"boundary\" \"b\") NIL NIL) "
        "BODY[1.2.MIME] {5}\r\nmime!"
        " body[]<0> \"quoted\" BODY[HEADER.FIELDS (From Subject)] NIL "
        "BINARY[1] ~{5}\r\n\x01\x02\x03\x04\xff"
        " BINARY.SIZE[1] 5 X-GM-MSGID 18446744073709551615 X-GM-THRID 1 "
        "X-GM-LABELS (\\Inbox \"\\\\Sent\" Work &AOQ-))\r\n");
    p.Send("T1 OK done\r\n");
  });
  imap::FetchOptions opts;
  opts.Flags = true;
  std::vector<FetchMessageBuffer> msgs;
  base::Status st = f->Fetch(Seq(1, 1), &opts)->Collect(&msgs);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(msgs.size(), 1u);
  const FetchMessageBuffer& m = msgs[0];
  EXPECT_EQ(m.UID, 7u);
  EXPECT_EQ(m.Flags, (std::vector<imap::Flag>{"\\Seen", "$Work"}));
  // This value does not fit in 32 bits, so a narrower field anywhere on the way would show up
  // here.
  EXPECT_EQ(m.ModSeq, 12345678901u);
  EXPECT_EQ(m.RFC822Size, 4321);
  EXPECT_EQ(m.InternalDate.offset, std::chrono::hours(2));

  ASSERT_TRUE(m.Envelope.has_value());
  const imap::Envelope& env = *m.Envelope;
  EXPECT_EQ(env.Subject, "Grüße");
  EXPECT_EQ(env.From[0].Name, "Jürgen");
  EXPECT_EQ(env.Sender[0].Addr(), "j@example.org");
  EXPECT_TRUE(env.ReplyTo.empty());
  ASSERT_EQ(env.To.size(), 3u);
  // An address with a mailbox but no host opens a group, and one with all four fields NIL closes
  // it. Both markers stay in the list, so To has three entries for one real recipient, and the
  // opening marker has no address text.
  EXPECT_TRUE(env.To[0].IsGroupStart());
  EXPECT_EQ(env.To[0].Addr(), "");
  EXPECT_TRUE(env.To[2].IsGroupEnd());
  // The comment "(c)" between two identifiers is skipped, but the bare word "junk" ends the parse,
  // so c@z is lost while a@x and b@y are kept. The malformed Message-ID below gives an empty
  // string instead of an error.
  EXPECT_EQ(env.InReplyTo, (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(env.MessageID, "");
  EXPECT_FALSE(base::IsZeroTime(env.Date.time));

  // The later BODYSTRUCTURE replaced the basic BODY.
  ASSERT_NE(m.BodyStructure, nullptr);
  auto* mp = dynamic_cast<const imap::BodyStructureMultiPart*>(m.BodyStructure.get());
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(mp->MediaType(), "multipart/mixed");
  EXPECT_EQ(mp->Extended->Params.at("boundary"), "b");
  auto* text = dynamic_cast<const imap::BodyStructureSinglePart*>(mp->Children[0].get());
  ASSERT_NE(text, nullptr);
  // Parameter keys are lower-cased while parsing: the server sent CHARSET. Lookups in Params have
  // to use lower case.
  EXPECT_EQ(text->Params.at("charset"), "utf-8");
  EXPECT_EQ(text->Params.size(), 2u);  // the empty key counted as none
  EXPECT_EQ(text->Description, "Désc");
  EXPECT_EQ(text->Filename(), "näme");  // empty filename falls back to the name
  // A single language may come as a plain string and still yields a list of one. The second part
  // sends the parenthesised form instead.
  EXPECT_EQ(text->Extended->Language, (std::vector<std::string>{"en"}));
  auto* msg = dynamic_cast<const imap::BodyStructureSinglePart*>(mp->Children[1].get());
  ASSERT_NE(msg, nullptr);
  ASSERT_TRUE(msg->MessageRFC822.has_value());
  EXPECT_EQ(msg->MessageRFC822->Envelope.Subject, "inner");
  EXPECT_EQ(msg->MessageRFC822->NumLines, 20);
  EXPECT_EQ(msg->Disposition()->Value, "attachment");
  // The server sent two more extension values after the location, a string and a nested list. They
  // have to be consumed for the reader to reach the closing parenthesis and then the "mixed"
  // subtype.
  EXPECT_EQ(msg->Extended->Location, "loc");
  // The walk visits the embedded message once and nothing inside it.
  int calls = 0;
  m.BodyStructure->Walk([&](const std::vector<int>&, const imap::BodyStructure&) {
    ++calls;
    return true;
  });
  // The three calls are the multipart itself, the text part and the message part. The text/html
  // body inside the embedded message would make a fourth.
  EXPECT_EQ(calls, 3);

  ASSERT_EQ(m.BodySection.size(), 3u);
  EXPECT_EQ(m.BodySection[0].Section.Part, (std::vector<int>{1, 2}));
  EXPECT_EQ(m.BodySection[0].Section.Specifier, "MIME");
  EXPECT_EQ(m.BodySection[0].Bytes, "mime!");
  EXPECT_TRUE(m.BodySection[1].Section.Part.empty());
  EXPECT_EQ(m.BodySection[1].Section.Specifier, "");
  // The answer's "<0>" holds only an origin, so the size stays 0. An answer never repeats the
  // requested size, which is why the lookup below has to match on the origin alone.
  EXPECT_EQ(m.BodySection[1].Section.Partial, (imap::SectionPartial{0, 0}));
  EXPECT_EQ(m.BodySection[1].Bytes, "quoted");
  EXPECT_EQ(m.BodySection[2].Section.HeaderFields, (std::vector<std::string>{"From", "Subject"}));
  EXPECT_EQ(m.BodySection[2].Bytes, "");
  // Finding: the partial's origin counts, the request's size does not.
  EXPECT_NE(m.FindBodySection({.Partial = imap::SectionPartial{0, 100}}), nullptr);
  // The only whole-message section here came with an origin, so a lookup without Partial does not
  // match it.
  EXPECT_EQ(m.FindBodySection({}), nullptr);
  // Header names compare without regard to case, but the whole list has to match: asking for From
  // alone finds nothing below.
  EXPECT_NE(m.FindBodySection({.Specifier = "HEADER", .HeaderFields = {"FROM", "subject"}}),
            nullptr);
  EXPECT_EQ(m.FindBodySection({.Specifier = "HEADER", .HeaderFields = {"From"}}), nullptr);
  ASSERT_NE(m.FindBinarySection({.Part = {1}}), nullptr);
  EXPECT_EQ(*m.FindBinarySection({.Part = {1}}), std::string("\1\2\3\4\xff", 5));
  // The pair holds the size and whether it was found, so a missing part can be told from one of
  // size 0.
  EXPECT_EQ(m.FindBinarySectionSize({1}).first, 5u);
  EXPECT_FALSE(m.FindBinarySectionSize({2}).second);

  // This is the largest 64-bit unsigned value, the upper edge of a Gmail id. MalformedAnswers
  // sends the number one higher and expects a failure.
  EXPECT_EQ(m.GmailMsgID, 18446744073709551615u);
  EXPECT_EQ(m.GmailThrID, 1u);
  // The quoted "\\Sent" loses one backslash to unescaping and ends up like the bare \Inbox.
  // "&AOQ-" is modified UTF-7 for "ä".
  EXPECT_EQ(m.GmailLabels, (std::vector<std::string>{"\\Inbox", "\\Sent", "Work", "ä"}));
}

// Checks what stands in for fields the server leaves out or fills with nonsense: a NIL encoding
// becomes 7bit, a size of -1 becomes 0, NIL parameters become an empty map, and the media type is
// lower-cased. The line count of 3 passes through unchanged.
TEST(Fetch, BasicBodyStructureDefaults) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting());
    p.Expect("T1 FETCH 1 (BODY)");
    p.Send("* 1 FETCH (BODY (\"TEXT\" \"PLAIN\" NIL NIL NIL NIL -1 3))\r\nT1 OK done\r\n");
  });
  imap::FetchOptions opts;
  opts.BodyStructure = imap::FetchItemBodyStructure{};
  auto cmd = f->Fetch(Seq(1, 1), &opts);
  auto msg = cmd->Next();
  ASSERT_NE(msg, nullptr);
  FetchItemData* item = msg->Next();
  ASSERT_NE(item, nullptr);
  auto* bs = std::get_if<FetchItemDataBodyStructure>(item);
  ASSERT_NE(bs, nullptr);
  EXPECT_FALSE(bs->IsExtended);
  auto* part = dynamic_cast<const imap::BodyStructureSinglePart*>(bs->BodyStructure.get());
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->MediaType(), "text/plain");
  EXPECT_EQ(part->Encoding, "7bit");
  EXPECT_EQ(part->Size, 0u);
  EXPECT_TRUE(part->Params.empty());
  ASSERT_TRUE(part->Text.has_value());
  EXPECT_EQ(part->Text->NumLines, 3);
  EXPECT_EQ(msg->Next(), nullptr);
  EXPECT_EQ(cmd->Next(), nullptr);
  EXPECT_TRUE(cmd->Close());
}

// Answers the client cannot read end the connection with a DecodeError;
// the messages read before stay with the command.
TEST(Fetch, MalformedAnswers) {
  // item is placed after "UID 2" in the second message, and want is the complete error text,
  // including the chain of contexts from the outermost reader inwards. In the body-fld-param case
  // "a" takes "b" as its value, which leaves "c" as a key with none.
  struct Case {
    const char* item;
    const char* want;
  } cases[] = {
      {"X-FOO 1", "in response-data: unsupported msg-att name: \"X-FOO\""},
      {"BINARY[1.] NIL", "in response-data: in section-binary: expected number after dot"},
      {"BODYSTRUCTURE (\"text\" \"plain\" (\"a\" \"b\" \"c\") NIL NIL \"7bit\" 1 1)",
       "in response-data: in body-type-1part: in body-fld-param: key without value"},
      {"X-GM-MSGID 18446744073709551616",
       "in response-data: imapclient: invalid Gmail id \"18446744073709551616\": "
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"X-GM-LABELS NIL", "in response-data: imapwire: expected (, got \"N\""},
      {"ENVELOPE (NIL NIL ((NIL NIL x NIL)) NIL NIL NIL NIL NIL NIL NIL)",
       "in response-data: in envelope: in env-from: in address: imapwire: expected nstring, got \" "
       "\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.item);
    Fake f;
    testing::Start(f, [&](Peer& p) {
      p.Send(Greeting());
      p.Expect("T1 FETCH 1:2 ()");
      p.Send("* 1 FETCH (UID 1)\r\n");
      // No tagged answer follows, so the command can finish only through the decoding failure. The
      // UID comes ahead of the bad item, so the second message already belongs to the command when
      // the failure occurs.
      p.Send(base::Sprintf("* 2 FETCH (UID 2 %s)\r\n", tc.item));
    });
    std::vector<FetchMessageBuffer> msgs;
    base::Status st = f->Fetch(Seq(1, 2))->Collect(&msgs);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), tc.want);
    EXPECT_NE(base::As<imapwire::DecodeError>(st.error()), nullptr);
    // The failing message came with what was read before the failure.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].UID, 2u);
  }
}

// Hand-over and back-pressure: 40 items arrive in order through the 32-item
// queue; a NIL section does not hand over by itself.
TEST(Fetch, ManyItemsAndNilSections) {
  std::string items = "UID 3";
  // The size doubles as the position: UID is item 0 and RFC822.SIZE i is item i, up to 39. With
  // the NIL section appended at the end, the loop below counts 41 items, and comparing Size with n
  // catches any loss or reordering.
  for (int i = 1; i < 40; i++) items += base::Sprintf(" RFC822.SIZE %d", i);
  Fake f;
  testing::Start(f, [&](Peer& p) {
    p.Send(Greeting());
    p.Expect("T1 UID FETCH 3 (UID)");
    p.Send("* 1 FETCH (" + items + " BODY[] NIL)\r\nT1 OK done\r\n");
  });
  auto cmd = f->Fetch(imap::UIDSetNum({3}));
  auto msg = cmd->Next();
  ASSERT_NE(msg, nullptr);
  int n = 0;
  while (FetchItemData* item = msg->Next()) {
    if (auto* s = std::get_if<FetchItemDataRFC822Size>(item)) EXPECT_EQ(s->Size, n);
    if (auto* s = std::get_if<FetchItemDataBodySection>(item)) EXPECT_EQ(s->Literal, nullptr);
    ++n;
  }
  EXPECT_EQ(n, 41);
  EXPECT_TRUE(cmd->Close());
}

// Answers go to the command whose set holds them, once per number; what no
// command takes reaches the FETCH callback.
TEST(Fetch, MatchingAndUnsolicitedAnswers) {
  // Guards the list, which the callback fills while the test body waits on it. These objects and
  // the callback's captures are declared before f, so they are destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> unsolicited;
  Options opts;
  opts.UnilateralDataHandler.Fetch = [&](const std::shared_ptr<FetchMessageData>& msg) {
    FetchMessageBuffer buf;
    EXPECT_TRUE(msg->Collect(&buf));
    std::lock_guard l(mu);
    // Packs both numbers into one value: sequence number 3 with UID 5 gives 305. The message with
    // no UID item leaves UID at 0, hence 400.
    unsolicited.push_back(buf.SeqNum * 100 + buf.UID);
    cv.notify_all();
  };
  Fake f;
  testing::Start(
      f,
      [](Peer& p) {
        p.Send(Greeting());
        p.Expect("T1 UID FETCH 5 (UID FLAGS)");
        p.Expect("T2 FETCH 2 (FLAGS)");
        // Outside the set, a repeat, a late UID after a section value, and
        // a message for the second command.
        p.Send(
            "* 1 FETCH (UID 6 FLAGS ())\r\n"
            "* 3 FETCH (FLAGS () BODY[] {5}\r\nhello UID 5)\r\n"
            "* 3 FETCH (UID 5 FLAGS (\\Seen))\r\n"
            "* 2 FETCH (FLAGS (\\Seen))\r\n"
            "* 4 FETCH (FLAGS (\\Seen))\r\n"
            "T1 OK done\r\nT2 OK done\r\n");
      },
      opts);
  imap::FetchOptions flags;
  flags.Flags = true;
  // Both commands have to be issued before either is collected, because the peer sends nothing
  // until it has read both lines.
  auto uid_cmd = f->Fetch(imap::UIDSetNum({5}), &flags);
  auto seq_cmd = f->Fetch(Seq(2, 2), &flags);
  std::vector<FetchMessageBuffer> by_uid, by_seq;
  ASSERT_TRUE(uid_cmd->Collect(&by_uid));
  ASSERT_TRUE(seq_cmd->Collect(&by_seq));
  ASSERT_EQ(by_uid.size(), 1u);
  EXPECT_EQ(by_uid[0].UID, 5u);
  ASSERT_EQ(by_uid[0].BodySection.size(), 1u);
  EXPECT_EQ(by_uid[0].BodySection[0].Bytes, "hello");
  ASSERT_EQ(by_seq.size(), 1u);
  EXPECT_EQ(by_seq[0].SeqNum, 2u);
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return unsolicited.size() == 3; }));
  EXPECT_EQ(unsolicited, (std::vector<uint32_t>{106, 305, 400}));
}

// Flag changes the server pushes arrive at the callback one at a time, in
// the server's order: the last call sees the last state.
TEST(Fetch, UnsolicitedAnswersKeepTheServersOrder) {
  constexpr int kUpdates = 20000;
  std::vector<std::pair<uint32_t, size_t>> seen;  // sequence number, flag count
  std::atomic<int> in_callback{0};
  Options opts;
  opts.UnilateralDataHandler.Fetch = [&](const std::shared_ptr<FetchMessageData>& msg) {
    // fetch_add returns the value before the addition, so anything but 0 means another callback
    // was still running.
    EXPECT_EQ(in_callback.fetch_add(1), 0);
    FetchMessageBuffer buf;
    EXPECT_TRUE(msg->Collect(&buf));
    seen.emplace_back(buf.SeqNum, buf.Flags.size());
    in_callback.fetch_sub(1);
  };
  Fake f;
  testing::Start(
      f,
      [](Peer& p) {
        p.Send(Greeting());
        p.Expect("T1 NOOP");
        std::string updates;
        for (int i = 0; i < kUpdates; i++) {
          // Sequence numbers cycle through 1 to 7 while the flag count alternates, so neighbouring
          // updates always differ. For i = 8 the line is for message 2 with one flag, and for i =
          // 9 for message 3 with two.
          updates += "* " + std::to_string(i % 7 + 1) + " FETCH (FLAGS (" +
                     (i % 2 ? "\\Seen \\Flagged" : "\\Seen") + "))\r\n";
        }
        p.Send(updates + "T1 OK\r\n");
      },
      opts);
  ASSERT_TRUE(f->Noop()->Wait());  // the callbacks ran before the tagged OK was read
  ASSERT_EQ(seen.size(), size_t{kUpdates});
  for (int i = 0; i < kUpdates; i++) {
    ASSERT_EQ(seen[i].first, uint32_t(i % 7 + 1)) << i;
    ASSERT_EQ(seen[i].second, size_t(i % 2 ? 2 : 1)) << i;
  }
}

// A value held in memory (before the UID that names its command) beyond
// Options::MaxHeldBodySize fails that command only.
TEST(Fetch, HeldValueOverTheLimitFailsItsCommand) {
  Options opts;
  opts.MaxHeldBodySize = 1000;
  Fake f;
  testing::Start(
      f,
      [](Peer& p) {
        p.Send(Greeting());
        p.Expect("T1 UID FETCH 5 (UID BODY.PEEK[])");
        // The 2000-byte value precedes the UID, so it has to be held in memory before its command
        // is known, and it exceeds the limit of 1000 set above.
        p.Send("* 3 FETCH (BODY[] {2000}\r\n" + std::string(2000, 'x') + " UID 5)\r\nT1 OK\r\n");
        p.Expect("T2 NOOP");
        p.Send("T2 OK\r\n");
      },
      opts);
  imap::FetchOptions fo;
  fo.BodySection = {imap::FetchItemBodySection{.Peek = true}};
  std::vector<FetchMessageBuffer> got;
  base::Status st = f->Fetch(imap::UIDSetNum({5}), &fo)->Collect(&got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), imapwire::ErrTooLarge)) << st.error().text();
  // A second command succeeding shows that the oversized value was read past and the connection
  // stayed usable.
  EXPECT_TRUE(f->Noop()->Wait());
}

// The first half checks that a tagged NO does not discard messages already delivered: Collect
// returns the error and still fills msgs with both. The second half reads a value as a stream
// instead of collecting it.
TEST(Fetch, NoAfterTwoMessagesAndStreamedReads) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting());
    p.Expect("T1 FETCH 1:3 (BODY.PEEK[])");
    p.Send("* 1 FETCH (BODY[] {3}\r\nabc)\r\n* 2 FETCH (BODY[] {4}\r\ndefg)\r\n");
    p.Send("T1 NO [SERVERBUG] broken\r\n");
    p.Expect("T2 FETCH 1 (BODY.PEEK[])");
    p.Send("* 1 FETCH (BODY[] {10}\r\n0123456789)\r\nT2 OK done\r\n");
  });
  imap::FetchOptions body;
  body.BodySection = {{.Peek = true}};
  std::vector<FetchMessageBuffer> msgs;
  base::Status st = f->Fetch(Seq(1, 3), &body)->Collect(&msgs);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<imap::Error>(st.error())->Code, "SERVERBUG");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].BodySection[0].Bytes, "defg");

  // A value read in part and then skipped by Next: the rest is drained and
  // the connection goes on.
  auto cmd = f->Fetch(Seq(1, 1), &body);
  auto msg = cmd->Next();
  ASSERT_NE(msg, nullptr);
  auto* sec = std::get_if<FetchItemDataBodySection>(msg->Next());
  ASSERT_NE(sec, nullptr);
  ASSERT_NE(sec->Literal, nullptr);
  EXPECT_EQ(sec->Literal->Size(), 10);
  char buf[4];
  // Takes 4 of the 10 bytes and leaves 6 on the connection. value_or(0) turns a read error into a
  // count that fails the check.
  ASSERT_EQ(sec->Literal->Read(buf).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // There is no further item, but Next first has to get past the 6 unread bytes to see the closing
  // parenthesis.
  EXPECT_EQ(msg->Next(), nullptr);
  EXPECT_TRUE(cmd->Close());
}

// Every value gets its own search key, so two raw queries give X-GM-RAW twice. The system label is
// written bare, while raw queries and a label with a space are quoted.
TEST(Gmail, SearchKeysAndLabels) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting("IMAP4rev1 X-GM-EXT-1"));
    p.Expect(
        "T1 UID SEARCH X-GM-RAW \"has:attachment\" X-GM-RAW \"in:sent\" X-GM-MSGID "
        "1278455344230334865 "
        "X-GM-THRID 1266894439832287888 X-GM-LABELS \\Starred X-GM-LABELS \"My Label\"");
    p.Send("* SEARCH 4 9\r\nT1 OK done\r\n");
  });
  imap::SearchCriteria c;
  c.GmailRaw = {"has:attachment", "in:sent"};
  c.GmailMsgID = {1278455344230334865u};
  c.GmailThrID = {1266894439832287888u};
  c.GmailLabels = {"\\Starred", "My Label"};
  imap::SearchData data;
  ASSERT_TRUE(f->UIDSearch(c)->Wait(&data));
  EXPECT_EQ(data.AllUIDs().value(), (std::vector<imap::UID>{4, 9}));
}

TEST(Gmail, FetchAndStoreLabels) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting("IMAP4rev1 X-GM-EXT-1 UIDPLUS"));
    p.Expect("T1 UID FETCH 10:11 (UID X-GM-MSGID X-GM-THRID X-GM-LABELS)");
    // The UID comes last in both messages, so the Gmail items before it are read while the owning
    // command is still unknown. Ids and labels must survive that wait.
    p.Send(
        "* 1 FETCH (X-GM-THRID 1266894439832287888 X-GM-MSGID 1278455344230334865 "
        "X-GM-LABELS (\\Inbox \\Important \"Work/Q&AOQ-\") UID 10)\r\n"
        "* 2 FETCH (X-GM-THRID 1266894439832287888 X-GM-MSGID 1278455344230334866 "
        "X-GM-LABELS () UID 11)\r\nT1 OK done\r\n");
    p.Expect("T2 UID STORE 11 +X-GM-LABELS (\\Starred \"Work/Q&AOQ-\")");
    p.Send("* 2 FETCH (X-GM-LABELS (\\Starred \"Work/Q&AOQ-\") UID 11)\r\nT2 OK done\r\n");
  });
  imap::FetchOptions opts;
  opts.GmailMsgID = opts.GmailThrID = opts.GmailLabels = true;
  std::vector<FetchMessageBuffer> msgs;
  ASSERT_TRUE(f->Fetch(imap::UIDSet(imapnum::Set({{10, 11}})), &opts)->Collect(&msgs));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].GmailThrID, msgs[1].GmailThrID);
  EXPECT_EQ(msgs[0].GmailMsgID, 1278455344230334865u);
  EXPECT_EQ(msgs[0].GmailLabels, (std::vector<std::string>{"\\Inbox", "\\Important", "Work/Qä"}));
  // An empty list is a valid answer for a message without labels, whereas NIL in its place is a
  // decoding error (see MalformedAnswers).
  EXPECT_TRUE(msgs[1].GmailLabels.empty());

  // The false leaves out .SILENT, so the server reports the resulting labels, and Collect returns
  // them just as for a fetch. "ä" is encoded as &AOQ- on the way out and decoded again on the way
  // back.
  imap::StoreGmailLabels add{imap::StoreFlagsOp::kAdd, false, {"\\Starred", "Work/Qä"}};
  std::vector<FetchMessageBuffer> stored;
  ASSERT_TRUE(f->StoreGmailLabels(imap::UIDSetNum({11}), add)->Collect(&stored));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].UID, 11u);
  EXPECT_EQ(stored[0].GmailLabels, (std::vector<std::string>{"\\Starred", "Work/Qä"}));
}

TEST(Gmail, LabelForms) {
  EXPECT_TRUE(IsGmailSystemLabel("\\Inbox"));
  EXPECT_FALSE(IsGmailSystemLabel("\\"));
  EXPECT_FALSE(IsGmailSystemLabel("\\ x"));
  EXPECT_FALSE(IsGmailSystemLabel("\\a\\b"));
  EXPECT_FALSE(IsGmailSystemLabel("Inbox"));
}

}  // namespace
}  // namespace varlo::imapclient
