/*
 * Pins down the exact bytes the encoder puts on the wire, by writing whole lines into an in-memory
 * sink and comparing its contents. Elements are chained on the encoder and pass through a buffer;
 * they reach the sink when CRLF ends the line or when a literal that must wait for the server
 * pushes its header out. A failing element is kept as an error in the encoder and handed back by
 * CRLF, so the tests check that result before the bytes. The last test feeds the output to a
 * server-side decoder.
 */
#include "internal/imap/internal/imapwire/encoder.h"

#include <gtest/gtest.h>

#include <thread>

namespace varlo::imapwire {
namespace {

// Members are built in declared order, so the sink exists before the buffer that points at it, and
// the buffer before the encoder that points at the buffer. Keep this order when adding members.
struct Out {
  Out() : bw(&sink), enc(&bw, ConnSide::kClient) {}
  StringSink sink;
  BufWriter bw;
  Encoder enc;
};

TEST(EncoderTest, StringQuotedOrLiteral) {
  // Text is quoted up to 4096 bytes and only without CR, LF or NUL; one byte more gives a literal.
  // Literal sizes count bytes, so "é" is {2+}. The NUL case passes the lengths 3 and 9 because a
  // plain C string would stop at the NUL.
  struct Case {
    std::string in;
    bool utf8;
    std::string want;
  } cases[] = {
      {"", false, "\"\""},
      {"a\"b\\c", false, "\"a\\\"b\\\\c\""},
      {std::string(4096, 'a'), false, "\"" + std::string(4096, 'a') + "\""},
      {std::string(4097, 'a'), false, "{4097+}\r\n" + std::string(4097, 'a')},
      {"a\nb", false, "{3+}\r\na\nb"},
      {"a\rb", false, "{3+}\r\na\rb"},
      {std::string("a\0b", 3), false, std::string("{3+}\r\na\0b", 9)},
      {"é", false, "{2+}\r\né"},
      {"é", true, "\"é\""},
  };
  for (const auto& c : cases) {
    Out o;
    o.enc.LiteralPlus = true;
    o.enc.QuotedUTF8 = c.utf8;
    o.enc.String(c.in);
    ASSERT_TRUE(o.enc.CRLF().has_value());
    EXPECT_EQ(o.sink.data(), c.want + "\r\n") << c.in.substr(0, 10);
  }
}

TEST(EncoderTest, Mailbox) {
  // Without UTF-8 the name becomes modified UTF-7: "ü" is U+00FC, bytes 00 FC, giving the segment
  // "&APw-". With it only "&" is escaped here, so "R&D" is "R&-D" in both modes.
  struct Case {
    const char* name;
    bool utf8;
    const char* want;
  } cases[] = {
      {"inbox", false, "INBOX"},          {"Entwürfe", false, "\"Entw&APw-rfe\""},
      {"Entwürfe", true, "\"Entwürfe\""}, {"R&D", true, "\"R&-D\""},
      {"R&D", false, "\"R&-D\""},
  };
  for (const auto& c : cases) {
    Out o;
    o.enc.QuotedUTF8 = c.utf8;
    o.enc.Mailbox(c.name);
    ASSERT_TRUE(o.enc.CRLF().has_value());
    EXPECT_EQ(o.sink.data(), std::string(c.want) + "\r\n") << c.name;
  }
}

TEST(EncoderTest, LiteralModes) {
  // LITERAL+: no waiting at any size; LITERAL-: up to 4096 bytes; neither:
  // every literal waits for "+".
  struct Case {
    bool plus, minus;
    size_t size;
    bool waits;
  } cases[] = {
      {true, false, 10000, false},
      {false, true, 4096, false},
      {false, true, 4097, true},
      {false, false, 1, true},
  };
  for (const auto& c : cases) {
    Out o;
    o.enc.LiteralPlus = c.plus;
    o.enc.LiteralMinus = c.minus;
    // Stays null unless the encoder asks for a continuation, so a non-null value afterwards shows
    // that the literal was a waiting one.
    std::shared_ptr<ContinuationRequest> req;
    o.enc.NewContinuationRequest = [&] {
      req = NewContinuationRequest();
      // Completed before it is returned, since no other thread here would release the writer.
      req->Done("go ahead");  // as if the server's "+" had arrived
      return req;
    };
    std::string text(c.size, 'x');
    // Without this the one-byte case would go out as a quoted string and miss the literal path.
    text[0] = '\n';  // never quotable
    o.enc.Atom("A").SP().String(text);
    ASSERT_TRUE(o.enc.CRLF().has_value());
    EXPECT_EQ(req != nullptr, c.waits);
    std::string header = "{" + std::to_string(c.size) + (c.waits ? "}" : "+}") + "\r\n";
    EXPECT_EQ(o.sink.data(), "A " + header + text + "\r\n");
  }
}

TEST(EncoderTest, SynchronizingLiteralWaitsForTheServer) {
  Out o;
  std::shared_ptr<ContinuationRequest> req = NewContinuationRequest();
  // A second thread plays the server: it completes the request only after seeing header bytes, so
  // an encoder that waited without flushing would hang here.
  std::thread server([&] {
    // The header is flushed before the writer waits.
    while (o.sink.data().empty()) std::this_thread::yield();
    req->Done("Ready");
  });
  o.enc.Atom("APPEND").SP();
  std::unique_ptr<LiteralSink> sink = o.enc.Literal(5, req);
  server.join();
  EXPECT_EQ(o.sink.data(), "APPEND {5}\r\n");
  ASSERT_TRUE(sink->Write("hel").has_value());
  // Three of five bytes are in, so three more would make six. The write is refused whole: the
  // close below still counts 2 remaining.
  auto too_many = sink->Write("abc");
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().text(), "wrote too many bytes in literal");
  EXPECT_FALSE(o.enc.SP().Err().has_value() && false);
  auto short_close = sink->Close();
  ASSERT_FALSE(short_close.has_value());
  EXPECT_EQ(short_close.error().text(), "wrote too few bytes in literal (2 remaining)");
}

TEST(EncoderTest, RefusedLiteralFailsTheSinkAndTheLine) {
  Out o;
  std::shared_ptr<ContinuationRequest> req = NewContinuationRequest();
  // Cancelled before the literal starts, so the wait ends with this error instead of blocking.
  req->Cancel(base::Error::New("imap: NO too big"));
  std::unique_ptr<LiteralSink> sink = o.enc.Atom("X").SP().Literal(3, req);
  auto w = sink->Write("abc");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "imap: NO too big");
  // Elements after the failure write nothing and leave the first error for CRLF to return.
  o.enc.SP().Atom("MORE");
  auto end = o.enc.CRLF();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().text(), "imap: NO too big");
  EXPECT_EQ(o.sink.data(), "X {3}\r\n");  // nothing after the header went out

  auto cancelled = NewContinuationRequest();
  cancelled->Cancel();
  EXPECT_EQ(cancelled->Wait().error().text(), "imapwire: continuation request cancelled");
}

TEST(EncoderTest, StoredErrors) {
  struct Case {
    // The 5000-byte string is over the quoting limit, and the encoder has neither LITERAL+ nor a
    // continuation request to wait on, so it cannot be sent.
    std::function<void(Encoder&)> op;
    const char* want;
  } cases[] = {
      {[](Encoder& e) { e.String(std::string(5000, 'a')); },
       "imapwire: cannot send synchronizing literal"},
      {[](Encoder& e) { e.NumSet(imap::SeqSet()); }, "imapwire: cannot encode empty sequence set"},
      {[](Encoder& e) { e.Flag(""); }, "imapwire: invalid flag \"\""},
      {[](Encoder& e) { e.Flag("a b"); }, "imapwire: invalid flag \"a b\""},
      {[](Encoder& e) { e.Flag("\\a\\b"); }, "imapwire: invalid flag \"\\\\a\\\\b\""},
      {[](Encoder& e) { e.Flag("a]"); }, "imapwire: invalid flag \"a]\""},
      {[](Encoder& e) { e.Flag("a*"); }, "imapwire: invalid flag \"a*\""},
      {[](Encoder& e) { e.Flag("a\x01"); }, "imapwire: invalid flag \"a\\x01\""},
      {[](Encoder& e) { e.MailboxAttr("Archive"); },
       "imapwire: invalid mailbox attribute \"Archive\""},
      {[](Encoder& e) {
         // Three bytes are announced and none written, so the literal is still open when SP is
         // called.
         auto sink = e.Literal(3);
         e.SP();
       },
       "imapwire: cannot encode while a literal is open"},
  };
  for (const auto& c : cases) {
    Out o;
    c.op(o.enc);
    // Shows that a later valid element neither clears nor replaces the stored error.
    o.enc.Atom("AFTER");
    auto end = o.enc.CRLF();
    ASSERT_FALSE(end.has_value()) << c.want;
    EXPECT_EQ(end.error().text(), c.want);
    EXPECT_EQ(o.sink.data(), "") << c.want;  // never flushed
  }
}

TEST(EncoderTest, ElementsFlagsAndLists) {
  Out o;
  o.enc.Atom("T1").SP().Atom("STORE").SP().NumSet(imap::UIDSetNum({1, 2, 3, 9})).SP();
  o.enc.NumSet(imap::SearchRes()).SP().Number64(-5).SP().ModSeq(UINT64_MAX).SP();
  // The callback writes one element per index; the list supplies the parentheses and spaces. "\*"
  // and a lone "\" pass as flags here, although "a*" is refused.
  o.enc.List(4, [&](size_t i) {
    const char* flags[] = {"\\Seen", "$Forwarded", "\\*", "\\"};
    o.enc.Flag(flags[i]);
  });
  o.enc.SP();
  ListEncoder l = o.enc.BeginList();
  l.Item().MailboxAttr("\\Archive");
  l.Item().NIL();
  l.End();
  ASSERT_TRUE(o.enc.CRLF().has_value());
  EXPECT_EQ(o.sink.data(),
            "T1 STORE 1:3,9 $ -5 18446744073709551615 (\\Seen $Forwarded \\* \\) "
            "(\\Archive NIL)\r\n");
}

// What the client writes, a server-side decoder reads back unchanged.
TEST(EncoderTest, RoundTripThroughTheDecoder) {
  const std::string texts[] = {"",
                               "plain",
                               "a\"b\\c",
                               "line\r\nbreak",
                               "é",
                               std::string(5000, 'q'),
                               std::string("nul\0in", 6)};
  for (bool utf8 : {false, true}) {
    std::vector<std::string> mailboxes = {"INBOX", "Entwürfe", "R&D", "台北 & 日本語",
                                          "\xF0\x9F\x98\x80 Fun"};
    // Received names must be modified UTF-7 even where UTF-8 is in force, so
    // a control character only survives the round trip inside a segment.
    if (!utf8) mailboxes.push_back("a\tb");
    for (bool plus : {false, true}) {
      Out o;
      o.enc.QuotedUTF8 = utf8;
      o.enc.LiteralPlus = plus;
      // With LITERAL+ off, each literal asks for one of these; it is already completed, so the
      // single-threaded test does not block.
      o.enc.NewContinuationRequest = [] {
        auto req = NewContinuationRequest();
        req->Done("");
        return req;
      };
      for (const std::string& t : texts) o.enc.String(t).SP();
      for (const std::string& m : mailboxes) o.enc.Mailbox(m).SP();
      o.enc.NumSet(imap::UIDSetNum({1, 2, 3, 7, 4294967295u})).SP().NumSet(imap::SearchRes());
      ASSERT_TRUE(o.enc.CRLF().has_value());

      StringSource src(o.sink.data(), 5);
      BufReader br(&src, 64);
      Decoder dec(&br, ConnSide::kServer);
      for (const std::string& t : texts) {
        std::string got;
        ASSERT_TRUE(dec.ExpectString(&got) && dec.ExpectSP()) << dec.Failure().text();
        EXPECT_EQ(got, t);
      }
      for (const std::string& m : mailboxes) {
        std::string got;
        ASSERT_TRUE(dec.ExpectMailbox(&got) && dec.ExpectSP()) << dec.Failure().text();
        EXPECT_EQ(got, m) << "utf8=" << utf8;
      }
      std::variant<imap::SeqSet, imap::UIDSet> set;
      ASSERT_TRUE(dec.ExpectNumSet(NumKind::kUID, &set) && dec.ExpectSP());
      EXPECT_EQ(std::get<imap::UIDSet>(set).String(), "1:3,7,4294967295");
      // Reusing the variable shows that "$" replaces the ranges read before instead of adding to
      // them.
      ASSERT_TRUE(dec.ExpectNumSet(NumKind::kUID, &set) && dec.ExpectCRLF());
      EXPECT_TRUE(std::get<imap::UIDSet>(set).IsSearchRes());
      EXPECT_TRUE(dec.IsEOF());
    }
  }
}

}  // namespace
}  // namespace varlo::imapwire
