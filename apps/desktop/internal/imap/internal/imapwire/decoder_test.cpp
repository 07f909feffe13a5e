/*
 * Runs the decoder over in-memory server output and checks the decoded value, the stored error and
 * the position at which reading goes on. Wire chains a string source, a buffered reader and a
 * decoder, and many tests repeat their input over kShapes so that tokens are split across refills.
 * A stored error blocks later elements, so failing cases get a Wire of their own or come last,
 * except where SkipResponse clears the error. Two outcomes are kept apart throughout: a probe such
 * as Number or SP may return false without an error, while the Expect forms store one.
 */
#include "internal/imap/internal/imapwire/decoder.h"

#include <gtest/gtest.h>

#include "internal/imap/internal/utf7/utf7.h"

namespace varlo::imapwire {
namespace {

// A decoder over an in-memory input. Small buffers and chunked reads put
// buffer refills at every position of the input.
struct Wire {
  explicit Wire(std::string in, size_t chunk = 0, size_t buf = BufReader::kDefaultSize,
                ConnSide side = ConnSide::kClient)
      : src(std::move(in), chunk), br(&src, buf), dec(&br, side) {}
  std::string ErrText() const { return dec.Err() ? dec.Err()->text() : ""; }

  // The order of these members matters: br points to src and dec points to br, so they must be
  // built in this order and destroyed in reverse.
  StringSource src;
  BufReader br;
  Decoder dec;
};

struct Shape {
  size_t chunk;
  size_t buf;
};
// The last two shapes deliver 1 or 3 bytes at a time into buffers of 4 or 7 bytes, shorter than
// many of the tokens, so a token has to survive several refills.
const Shape kShapes[] = {{0, 4096}, {1, 4}, {3, 7}};

TEST(DecoderTest, SeparatorsAndLineEnds) {
  for (Shape s : kShapes) {
    {
      Wire w("A \r\n", s.chunk, s.buf);
      std::string atom;
      ASSERT_TRUE(w.dec.ExpectAtom(&atom));
      EXPECT_FALSE(w.dec.SP());  // a space before the line end is no separator
      // The line end is accepted although the blank before it was not reported as a separator.
      EXPECT_TRUE(w.dec.ExpectCRLF());
      EXPECT_TRUE(w.dec.AtLineEnd());
      EXPECT_TRUE(w.dec.IsEOF());
      EXPECT_FALSE(w.dec.Err().has_value());
    }
    {
      Wire w("FLAGS(\\Seen)\n", s.chunk, s.buf);
      std::string atom;
      ASSERT_TRUE(w.dec.ExpectAtom(&atom));
      EXPECT_TRUE(w.dec.SP());  // tolerated: no space before "("
      std::vector<std::string> flags;
      ASSERT_TRUE(w.dec.ExpectList([&]() -> base::Status {
        std::string f;
        if (!w.dec.Special('\\') || !w.dec.ExpectAtom(&f)) return w.dec.Failure();
        flags.push_back(f);
        return base::Ok();
      }));
      EXPECT_EQ(flags, std::vector<std::string>{"Seen"});
      EXPECT_TRUE(w.dec.ExpectCRLF());  // bare LF
    }
    {
      Wire w("A\r", s.chunk, s.buf);
      std::string atom;
      ASSERT_TRUE(w.dec.ExpectAtom(&atom));
      // A lone CR at the end could still become CRLF, so the result is the end of input and not a
      // wrong byte.
      EXPECT_FALSE(w.dec.ExpectCRLF());
      EXPECT_EQ(w.ErrText(), "unexpected EOF");
      // ErrFromInput is true here because the input broke off; for a syntax error it is false.
      EXPECT_FALSE(w.dec.ErrFromInput() == false);
    }
  }
}

TEST(DecoderTest, ExpectReportsTheNextByte) {
  // Each op runs on a fresh decoder. The byte in the message is the one after what was consumed:
  // "nil " is read as a whole atom, found not to be the upper-case NIL, and the space behind it is
  // reported.
  struct Case {
    const char* in;
    std::function<bool(Decoder&)> op;
    const char* want;
  } cases[] = {
      {"A)",
       [](Decoder& d) {
         std::string a;
         return d.ExpectAtom(&a) && d.ExpectSP();
       },
       "imapwire: expected SP, got \")\""},
      {"\r\n",
       [](Decoder& d) {
         std::string a;
         return d.ExpectAtom(&a);
       },
       "imapwire: expected atom, got \"\\r\""},
      {"x", [](Decoder& d) { return d.ExpectSpecial('('); }, "imapwire: expected '(', got \"x\""},
      {"nil ", [](Decoder& d) { return d.ExpectNIL(); }, "imapwire: expected NIL, got \" \""},
      {"nil ",
       [](Decoder& d) {
         std::string s;
         return d.ExpectNString(&s);
       },
       "imapwire: expected nstring, got \" \""},
      {"4294967296 x",
       [](Decoder& d) {
         // The input is 2^32, one more than a uint32_t holds. Its digits are consumed before the
         // range is refused, so the message names the space.
         uint32_t n;
         return d.ExpectNumber(&n);
       },
       "imapwire: expected number, got \" \""},
      {"-2",
       [](Decoder& d) {
         // Only -1 is tolerated as a negative size. The minus sign is already consumed when the 2
         // is found.
         uint32_t n;
         return d.ExpectBodyFldOctets(&n);
       },
       "imapwire: expected -1 (body-fld-octets workaround), got \"2\""},
      {"{5+}\r\nhello",
       [](Decoder& d) {
         // A decoder on the client side does not take the "+" mark in a literal header; the
         // Literals test shows the server side accepting it.
         std::string s;
         return d.ExpectString(&s);
       },
       "imapwire: expected '}', got \"+\""},
      {"\x01", [](Decoder& d) { return d.DiscardValue(); },
       "imapwire: expected value, got \"\\x01\""},
      {"9223372036854775808 ",
       [](Decoder& d) {
         // The input is INT64_MAX + 1.
         int64_t n;
         return d.ExpectNumber64(&n);
       },
       "imapwire: expected number64, got \" \""},
      {"99999999999999999999)",
       [](Decoder& d) {
         // Twenty nines exceed UINT64_MAX, which is 18446744073709551615.
         uint64_t n;
         return d.ExpectModSeq(&n);
       },
       "imapwire: expected mod-sequence-value, got \")\""},
      {"NIX ", [](Decoder& d) { return d.ExpectNList([] { return base::Ok(); }).has_value(); },
       "imapwire: expected NIL, got \" \""},
  };
  for (const auto& c : cases) {
    Wire w(c.in);
    EXPECT_FALSE(c.op(w.dec)) << c.in;
    EXPECT_EQ(w.ErrText(), c.want) << c.in;
    ASSERT_TRUE(w.dec.Err().has_value());
    // Expect failures carry their own error type, so callers can tell a syntax error from other
    // failures without reading the text.
    if (std::string(c.want).starts_with("imapwire: expected")) {
      ASSERT_NE(base::As<DecoderExpectError>(*w.dec.Err()), nullptr) << c.in;
      EXPECT_FALSE(w.dec.ErrFromInput());
    }
  }
}

TEST(DecoderTest, NumbersAndNil) {
  for (Shape sh : kShapes) {
    // One line holds the largest value of each width, leading zeros, the -1 octet count, and both
    // ways to write an absent or empty string.
    Wire w("007 4294967295 9223372036854775807 18446744073709551615 -1 12 NIL NIL \"\" x", sh.chunk,
           sh.buf);
    uint32_t n32 = 0;
    int64_t n64 = 0;
    uint64_t mod = 0;
    std::string s = "unset";
    ASSERT_TRUE(w.dec.ExpectNumber(&n32) && w.dec.ExpectSP());
    EXPECT_EQ(n32, 7u);
    ASSERT_TRUE(w.dec.ExpectNumber(&n32) && w.dec.ExpectSP());
    EXPECT_EQ(n32, 4294967295u);
    ASSERT_TRUE(w.dec.ExpectNumber64(&n64) && w.dec.ExpectSP());
    EXPECT_EQ(n64, INT64_MAX);
    ASSERT_TRUE(w.dec.ExpectModSeq(&mod) && w.dec.ExpectSP());
    EXPECT_EQ(mod, UINT64_MAX);
    ASSERT_TRUE(w.dec.ExpectBodyFldOctets(&n32) && w.dec.ExpectSP());
    // An octet count of -1 is delivered as 0.
    EXPECT_EQ(n32, 0u);
    ASSERT_TRUE(w.dec.ExpectBodyFldOctets(&n32) && w.dec.ExpectSP());
    EXPECT_EQ(n32, 12u);
    ASSERT_TRUE(w.dec.ExpectNIL() && w.dec.ExpectSP());
    ASSERT_TRUE(w.dec.ExpectNString(&s) && w.dec.ExpectSP());
    // ExpectNString gives the same empty result for NIL and for an empty quoted string;
    // ExpectNStringReader is the call that tells NIL apart.
    EXPECT_EQ(s, "");
    // Resetting the value keeps the next check from passing on the result of the previous one.
    s = "unset";
    ASSERT_TRUE(w.dec.ExpectNString(&s) && w.dec.ExpectSP());
    EXPECT_EQ(s, "");
    EXPECT_FALSE(w.dec.Err().has_value());
    uint32_t big = 0;
    // The first number overflows by one. The second has more digits than any 32-bit value but is
    // only 42, so the range check must go by value and not by length.
    Wire over("4294967296 00000000000042 ", sh.chunk, sh.buf);
    // Overflow in the probing form stores no error, which is why the same decoder can go on.
    EXPECT_FALSE(over.dec.Number(&big));
    EXPECT_TRUE(over.dec.ExpectSP());  // the digits were consumed
    EXPECT_TRUE(over.dec.ExpectNumber(&big));
    EXPECT_EQ(big, 42u);
  }
}

TEST(DecoderTest, QuotedStrings) {
  for (Shape s : kShapes) {
    // On the wire the first string is "a\x\"\\b". A backslash is dropped before any character, not
    // just before a quote or backslash, which gives ax"\b.
    Wire w("\"a\\x\\\"\\\\b\" \"line\nbreak\xC3\xA9\" \"open", s.chunk, s.buf);
    std::string q;
    ASSERT_TRUE(w.dec.Quoted(&q));
    EXPECT_EQ(q, "ax\"\\b");
    ASSERT_TRUE(w.dec.ExpectSP());
    ASSERT_TRUE(w.dec.Quoted(&q));
    // A raw line feed and bytes above 0x7F are kept as they are inside quotes.
    EXPECT_EQ(q, "line\nbreak\xC3\xA9");
    ASSERT_TRUE(w.dec.ExpectSP());
    EXPECT_FALSE(w.dec.Quoted(&q));
    EXPECT_EQ(w.ErrText(), "unexpected EOF");
  }
}

TEST(DecoderTest, Literals) {
  for (Shape s : kShapes) {
    {
      // Besides the empty literal, this covers two tolerated headers: a space between "}" and the
      // line end, and a bare LF in place of CRLF.
      Wire w("{0}\r\n {5} \r\nhello {3}\nabc", s.chunk, s.buf);
      std::string a, b, c;
      ASSERT_TRUE(w.dec.ExpectString(&a) && w.dec.ExpectSP());
      EXPECT_EQ(a, "");
      ASSERT_TRUE(w.dec.ExpectAString(&b) && w.dec.ExpectSP());
      EXPECT_EQ(b, "hello");
      ASSERT_TRUE(w.dec.ExpectString(&c));
      EXPECT_EQ(c, "abc");
      EXPECT_TRUE(w.dec.IsEOF());
    }
    {
      // The connection ends inside the literal: a short value is never
      // taken for the whole one.
      Wire w("{10}\r\nabcd", s.chunk, s.buf);
      std::string v;
      EXPECT_FALSE(w.dec.ExpectString(&v));
      EXPECT_EQ(w.ErrText(), "unexpected EOF");
      // The failure is kept, so nothing after the broken literal is decoded.
      EXPECT_FALSE(w.dec.ExpectSP());
    }
  }
  {
    // Servers may mark a literal non-synchronizing only towards a server.
    Wire w("{5+}\r\nhello", 0, 4096, ConnSide::kServer);
    std::unique_ptr<LiteralReader> lit;
    bool non_sync = false;
    ASSERT_TRUE(w.dec.LiteralReader(&lit, &non_sync));
    EXPECT_TRUE(non_sync);
  }
}

TEST(DecoderTest, HugeAnnouncedLiteralIsNotAllocatedUpFront) {
  // A server may announce any size; only the bytes that arrive are held
  // (and a short value is refused).
  Wire w("{9223372036854775807}\r\nabc");
  // The announced size is INT64_MAX and MaxSize is not set here, so the expected error is the end
  // of input and not the limit.
  std::string v;
  ASSERT_FALSE(w.dec.ExpectString(&v));
  EXPECT_EQ(w.ErrText(), "unexpected EOF");
}

// Over MaxSize a long line or a literal announced too long is refused
// without holding it; SkipResponse then goes on at the next response, past
// literal contents that look like line ends, and keeps a network failure.
TEST(DecoderTest, LimitsAndSkippingAResponse) {
  for (Shape s : kShapes) {
    std::string long_atom(5000, 'a');
    Wire w("* 1 " + long_atom + " x\r\n" +  // a long line
               "* LIST () \"/\" {9999999}\r\n" +
               std::string(300, 'b') +                              // short, but announced long
               "\r\n" + "* BAD \"{2}\" {4}\r\n\r\n\r\n tail\r\n" +  // literal holding CRLFs
               "* OK done\r\n",
           s.chunk, s.buf);
    // MaxSize is compared with the running total of bytes read, not with the current response. It
    // must therefore be set from ReadBytes() again before each response.
    w.dec.MaxSize = w.dec.ReadBytes() + 1024;
    std::string v;
    ASSERT_TRUE(w.dec.ExpectSpecial('*') && w.dec.ExpectSP() && w.dec.ExpectAtom(&v));
    ASSERT_TRUE(w.dec.ExpectSP());
    // The atom has 5000 bytes and the allowance is 1024, so it is refused partway.
    EXPECT_FALSE(w.dec.Atom(&v));
    ASSERT_TRUE(w.dec.Err().has_value());
    EXPECT_TRUE(base::Is(*w.dec.Err(), ErrTooLarge)) << w.ErrText();
    // SkipResponse drops the rest of the line and also clears the size error, without which the
    // next ExpectSpecial would fail.
    ASSERT_TRUE(w.dec.SkipResponse());
    EXPECT_FALSE(w.dec.Err().has_value());

    // The count has grown by more than 5000 bytes by now, so the old limit would refuse this
    // response at once.
    w.dec.MaxSize = w.dec.ReadBytes() + 1024;
    ASSERT_TRUE(w.dec.ExpectSpecial('*') && w.dec.ExpectSP() && w.dec.ExpectAtom(&v));
    ASSERT_TRUE(w.dec.ExpectSP() && w.dec.Special('(') && w.dec.Special(')') && w.dec.ExpectSP());
    ASSERT_TRUE(w.dec.Quoted(&v) && w.dec.ExpectSP());
    // The announced 9999999 bytes alone are enough for the refusal; the 300 that follow are not
    // looked at.
    EXPECT_FALSE(w.dec.ExpectString(&v));
    EXPECT_EQ(w.ErrText(), "imapwire: literal of 9999999 bytes is over the limit");
    EXPECT_TRUE(base::Is(*w.dec.Err(), ErrTooLarge));
    // The refused content is shorter than announced: skipping it eats the
    // rest of the input and reports that as the connection's failure.
    EXPECT_FALSE(w.dec.SkipResponse());
    EXPECT_EQ(w.ErrText(), "unexpected EOF");
  }
  for (Shape s : kShapes) {
    // The quoted "{2}" must not be taken for a literal header, while {4} is one and its four bytes
    // are CRLF CRLF. Only the line end after " tail" closes the response.
    Wire w("* BAD \"{2}\" {4}\r\n\r\n\r\n tail\r\n* OK done\r\n", s.chunk, s.buf);
    std::string v;
    ASSERT_TRUE(w.dec.ExpectSpecial('*') && w.dec.ExpectSP() && w.dec.ExpectAtom(&v));
    ASSERT_TRUE(w.dec.SkipResponse());
    ASSERT_TRUE(w.dec.ExpectSpecial('*') && w.dec.ExpectSP() && w.dec.ExpectAtom(&v));
    EXPECT_EQ(v, "OK");
  }
}

TEST(DecoderTest, CheckBufferedLiteralFuncRefuses) {
  Wire w("{5}\r\nhello\r\n");
  // The announced size of 5 is over the 4 allowed here, so the hook refuses after the header has
  // been read. That leaves no stored error and no open literal.
  w.dec.CheckBufferedLiteralFunc = [](int64_t size, bool) -> base::Status {
    if (size > 4) return base::Error::New("too big");
    return base::Ok();
  };
  std::string v;
  EXPECT_FALSE(w.dec.Literal(&v));
  EXPECT_FALSE(w.dec.Err().has_value());
  EXPECT_FALSE(w.dec.LiteralOpen());
  ASSERT_TRUE(w.dec.ExpectAtom(&v));  // the content stays in the input
  EXPECT_EQ(v, "hello");
}

TEST(DecoderTest, StreamedLiteral) {
  for (Shape s : kShapes) {
    // The differing last byte shows up a literal that is cut short or filled with the wrong piece.
    std::string body(10000, 'x');
    body[9999] = 'y';
    Wire w("{10000}\r\n" + body + " NEXT\r\n", s.chunk, s.buf);
    base::Result<std::unique_ptr<LiteralReader>> lit = w.dec.ExpectLiteralReader();
    ASSERT_TRUE(lit.has_value());
    EXPECT_EQ((*lit)->Size(), 10000);
    EXPECT_TRUE(w.dec.LiteralOpen());
    std::string got;
    // The target is larger than any of the reader's buffers, so a Read may return less than was
    // asked for and the loop must append what came.
    char buf[5000];
    while (true) {
      base::Result<size_t> n = (*lit)->Read(buf);
      ASSERT_TRUE(n.has_value());
      // Zero bytes without an error mark the end of the literal.
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, body);
    // The literal is closed by reading it to the end, and only then does the decoder accept the
    // space after it.
    EXPECT_FALSE(w.dec.LiteralOpen());
    std::string atom;
    ASSERT_TRUE(w.dec.ExpectSP() && w.dec.ExpectAtom(&atom));
    EXPECT_EQ(atom, "NEXT");
  }
  {
    Wire w("{4}\r\nabcd NEXT");
    base::Result<std::unique_ptr<LiteralReader>> lit = w.dec.ExpectLiteralReader();
    ASSERT_TRUE(lit.has_value());
    // Nothing of the literal was read, so decoding on would take its content for syntax.
    EXPECT_FALSE(w.dec.ExpectSP());
    EXPECT_EQ(w.ErrText(), "imapwire: cannot decode while a literal is open");
  }
  {
    Wire w("\"quoted\" NIL\r\n");
    std::unique_ptr<LiteralReader> lit;
    bool non_sync = false;
    ASSERT_TRUE(w.dec.ExpectNStringReader(&lit, &non_sync));
    ASSERT_NE(lit, nullptr);
    // A quoted string comes through the same reader type as a literal, with its decoded length as
    // the size.
    EXPECT_EQ(lit->Size(), 6);
    char buf[16];
    EXPECT_EQ(*lit->Read(buf), 6u);
    EXPECT_EQ(std::string(buf, 6), "quoted");
    EXPECT_EQ(*lit->Read(buf), 0u);
    ASSERT_TRUE(w.dec.ExpectSP() && w.dec.ExpectNStringReader(&lit, &non_sync));
    // NIL is a success with a null reader, so callers must test the pointer before reading.
    EXPECT_EQ(lit, nullptr);
  }
}

TEST(DecoderTest, LiteralReaderOutlivingItsDecoderFails) {
  // Declared outside the block so that the reader outlives the decoder it came from.
  std::unique_ptr<LiteralReader> lit;
  {
    Wire w("{10}\r\n0123456789");
    bool non_sync = false;
    ASSERT_TRUE(w.dec.LiteralReader(&lit, &non_sync));
  }
  char buf[4];
  base::Result<size_t> n = lit->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "imapwire: literal read after its connection was closed");
}

TEST(DecoderTest, ListDepth) {
  // Builds lists inside lists: nested(2) is "(a (a b))".
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "(a ";
    s += "b";
    for (int i = 0; i < depth; ++i) s += ")";
    return s;
  };
  {
    // 999 levels is the deepest nesting accepted; one more list gives the depth error below.
    Wire w(nested(999));
    EXPECT_TRUE(w.dec.DiscardValue());
    EXPECT_FALSE(w.dec.Err().has_value());
  }
  {
    Wire w(nested(1000));
    EXPECT_FALSE(w.dec.DiscardValue());
    EXPECT_EQ(w.ErrText(), "imapwire: exceeded max depth");
  }
  {
    // Empty lists never count.
    std::string s;
    // Each of the 998 levels holds an empty list beside the next level. If those were added to the
    // depth and not taken off, the total would pass the limit.
    for (int i = 0; i < 998; ++i) s += "(() ";
    s += "()";
    for (int i = 0; i < 998; ++i) s += ")";
    Wire w(s);
    EXPECT_TRUE(w.dec.DiscardValue());
  }
  {
    Wire w("(a b)");
    // An error from the item callback ends the list and comes back as List's own result.
    base::Result<bool> r = w.dec.List([] { return base::Error::New("item refused"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "item refused");
  }
  {
    // One space is taken as the separator, and the second is then no valid start of a value.
    Wire w("(a  b)");
    EXPECT_FALSE(w.dec.DiscardValue());
    EXPECT_EQ(w.ErrText(), "imapwire: expected value, got \" \"");
  }
}

TEST(DecoderTest, MailboxNames) {
  // Any spelling of INBOX becomes upper case, quoted or not. "Archive]x" is accepted although "]"
  // is no atom character, and a name that does not decode is an error rather than being passed on
  // raw.
  struct Case {
    const char* in;
    const char* want;
    const char* err;
  } cases[] = {
      {"inbox", "INBOX", ""},
      {"Inbox", "INBOX", ""},
      {"\"INBOX\"", "INBOX", ""},
      {"&ZeVnLIqe-", "日本語", ""},
      {"{10}\r\n&ZeVnLIqe-", "日本語", ""},
      {"Archive]x", "Archive]x", ""},
      {"R&D", "", "utf7: invalid UTF-7"},
      {"\"a\xff\"", "", "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    // The line end gives an unquoted name something to stop at other than the end of input.
    Wire w(std::string(c.in) + "\r\n");
    std::string name;
    bool ok = w.dec.ExpectMailbox(&name);
    EXPECT_EQ(ok, std::string(c.err).empty()) << c.in;
    EXPECT_EQ(w.ErrText(), c.err) << c.in;
    if (ok) {
      EXPECT_EQ(name, c.want);
    } else {
      // A name that cannot be decoded is bad content, not a broken connection.
      EXPECT_FALSE(w.dec.ErrFromInput());
    }
  }
}

TEST(DecoderTest, NumSets) {
  {
    Wire w("$ 1:*,3 5,3:4\r\n");
    std::variant<imap::SeqSet, imap::UIDSet> set;
    ASSERT_TRUE(w.dec.ExpectNumSet(NumKind::kSeq, &set));
    // "$" gives a UID set even though sequence numbers were asked for, so callers must check which
    // alternative they hold.
    ASSERT_TRUE(std::holds_alternative<imap::UIDSet>(set));
    EXPECT_TRUE(std::get<imap::UIDSet>(set).IsSearchRes());
    ASSERT_TRUE(w.dec.ExpectSP() && w.dec.ExpectNumSet(NumKind::kSeq, &set));
    ASSERT_TRUE(std::holds_alternative<imap::SeqSet>(set));
    // Ranges are merged: 3 already lies within 1:*, and below 5,3:4 becomes 3:5.
    EXPECT_EQ(std::get<imap::SeqSet>(set).String(), "1:*");
    imap::UIDSet uids;
    ASSERT_TRUE(w.dec.ExpectSP() && w.dec.ExpectUIDSet(&uids));
    EXPECT_EQ(uids.String(), "3:5");
    EXPECT_EQ(NumSetKind(uids), NumKind::kUID);
    EXPECT_EQ(NumSetKind(imap::SeqSet()), NumKind::kSeq);
  }
  {
    Wire w("0\r\n");
    imap::UIDSet uids;
    // Zero is no valid message number. The error comes from parsing the set, after the text was
    // read.
    EXPECT_FALSE(w.dec.ExpectUIDSet(&uids));
    EXPECT_EQ(w.ErrText(), "imap: bad number set value \"0\"");
    EXPECT_FALSE(w.dec.ErrFromInput());
  }
}

TEST(DecoderTest, FirstErrorStays) {
  Wire w("A)");
  std::string a;
  ASSERT_TRUE(w.dec.ExpectAtom(&a));
  EXPECT_FALSE(w.dec.ExpectSP());
  EXPECT_FALSE(w.dec.ExpectAtom(&a));  // nothing more is consumed
  EXPECT_FALSE(w.dec.ExpectCRLF());
  EXPECT_EQ(w.ErrText(), "imapwire: expected SP, got \")\"");
}

TEST(DecoderTest, EndOfInputAndLimits) {
  {
    Wire w("");
    // The end of input between responses is a normal state and stores no error.
    EXPECT_TRUE(w.dec.IsEOF());
    EXPECT_FALSE(w.dec.Err().has_value());
  }
  {
    Wire w("ABCDEFGH");
    // The limit falls in the middle of the eight-byte atom, which is refused whole.
    w.dec.MaxSize = 4;
    std::string a;
    EXPECT_FALSE(w.dec.Atom(&a));
    EXPECT_EQ(w.ErrText(), "imapwire: max size exceeded");
  }
  {
    Wire w("text up to here\r\nNEXT\r\n");
    std::string t;
    ASSERT_TRUE(w.dec.ExpectText(&t));
    EXPECT_EQ(t, "text up to here");
    // ExpectText stopped before the CRLF, so this call consumes just the line end.
    w.dec.DiscardLine();
    w.dec.DiscardLine();  // directly after a line end: nothing
    ASSERT_TRUE(w.dec.ExpectAtom(&t));
    EXPECT_EQ(t, "NEXT");
  }
  {
    Wire w("abc]def");
    w.dec.DiscardUntilByte(']');
    // DiscardUntilByte leaves the byte it looked for in the input.
    EXPECT_TRUE(w.dec.ExpectSpecial(']'));
  }
}

TEST(DecoderTest, AtomCharacters) {
  EXPECT_TRUE(IsAtomChar('a'));
  EXPECT_TRUE(IsAtomChar('$'));
  EXPECT_TRUE(IsAtomChar(0xA0));
  EXPECT_TRUE(IsAtomChar(0xFF));
  // The explicit length of 14 is needed because the string holds a NUL, which would otherwise end
  // it after nine characters.
  for (unsigned char c : std::string("(){ %*\"\\]\x00\x1f\x7f\x80\x9f", 14)) {
    EXPECT_FALSE(IsAtomChar(c)) << int(c);
  }
  // A UTF-8 character with a byte in 0x80-0x9F ends an atom.
  Wire w("ab\xC3\x89x");
  std::string a;
  ASSERT_TRUE(w.dec.Atom(&a));
  // 0xC3 is above 0x9F and so belongs to the atom, while 0x89 ends it in the middle of the
  // character.
  EXPECT_EQ(a, "ab\xC3");
}

}  // namespace
}  // namespace varlo::imapwire
