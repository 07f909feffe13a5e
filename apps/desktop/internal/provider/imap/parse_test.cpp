/*
 * Feeds literal messages to parseMessage and compares the record field by field, then checks that
 * attachmentPartByIndex and walkParts agree with it on part numbers, sizes and failures. Fixtures
 * with bare "\n" go through CRLF, either inside Parse or by hand, before they reach the parser.
 * Parse also turns a failed parse into a test failure and an empty record, so tests that expect an
 * error call parseMessage themselves. Further tests build very deep, wide or long messages at run
 * time, some sized from the caps in the header, to show what is kept and what is cut.
 */
#include "internal/provider/imap/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace varlo::provider {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// Attachment and not in that of the tests. With it a failed comparison prints the fields of each
// attachment.
void PrintTo(const Attachment& a, std::ostream* os) {
  *os << "{" << a.ProviderPartID << ", " << a.ContentID << ", " << a.Filename << ", " << a.MimeType
      << ", " << a.Size << "}";
}
}  // namespace varlo::provider

namespace varlo::imapprovider {
namespace {

using provider::Attachment;

// Fixtures are written with "\n"; mail on the wire has CRLF.
std::string CRLF(std::string_view s) {
  // A "\r" goes before every "\n" without a look at the byte before it, so the input must have
  // bare "\n": text that already has CRLF would come out as "\r\r\n".
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The default id returns as ThreadProviderID when a message has no usable thread field, which is
// why "7/INBOX/42" shows up in the expected values below. `raw` must still have bare "\n", as CRLF
// is applied here.
provider::Message Parse(std::string_view raw, std::string_view id = "7/INBOX/42") {
  base::Result<provider::Message> m = parseMessage(CRLF(raw), id);
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result. The check is not fatal: the caller goes on with the empty record and reports its own
  // mismatches too.
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : provider::Message{};
}

// The leaves are numbered 1 (plain), 2 (HTML) and 3 (PDF); the two multiparts get no number. The
// HTML bytes hold 0xE9 and 0x80, and 0x80 is the euro sign in windows-1252 but a control character
// in iso-8859-1, so the right charset label must be applied. The PDF's two base64 lines decode to
// 6 + 3 = 9 bytes, the size expected wherever this fixture is used.
constexpr std::string_view kMixed = R"(From: Ann <ann@example.com>
To: bob@example.com
Subject: report
Content-Type: multipart/mixed; boundary="outer"

preamble
--outer
Content-Type: multipart/alternative; boundary=inner

--inner
Content-Type: text/plain; charset=iso-8859-1
Content-Transfer-Encoding: quoted-printable

caf=E9 au lait
--inner
Content-Type: text/html; charset="windows-1252"
Content-Transfer-Encoding: base64

PHA+Y2Fm6SCAPC9wPg==
--inner--
--outer
Content-Type: application/pdf; name="r.pdf"
Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf
Content-Transfer-Encoding: base64

JVBERi0x
LjQK
--outer--
epilogue
)";

// Inside a multipart the line break before a boundary line belongs to the boundary, so those
// bodies are expected without a line end, while the single-part "hello\r\n" keeps its own.
// Attachment sizes count decoded bytes: the 8 base64 characters "JVBERi0x" give 6.
TEST(ParseMessageTest, PartsAndBodies) {
  struct Case {
    std::string_view name, raw;
    std::string text, html;
    std::vector<Attachment> attachments;
    // Kept apart from the list because the two can differ: the inline image with a Content-Id is
    // listed, so that the HTML can refer to it, yet the flag stays false. An image with both a
    // Content-Id and disposition "attachment" sets it.
    bool has_attachments;
  } cases[] = {
      {"no content type", "Subject: x\n\nhello\n", "hello\r\n", "", {}, false},
      {"single pdf",
       "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0x\n",
       "",
       "",
       {{"1", "", "", "application/pdf", 6}},
       true},
      {"nested alternative in mixed, charsets converted",
       kMixed,
       "café au lait",
       "<p>café €</p>",
       {{"3", "", "résumé.pdf", "application/pdf", 9}},
       true},
      {"related image by cid",
       R"(Content-Type: multipart/related; boundary=b

--b
Content-Type: text/html

<img src="cid:img1">
--b
Content-Type: image/png
Content-Disposition: inline
Content-Id: <<img1>>
Content-Transfer-Encoding: base64

iVBORw==
--b--
)",
       "",
       "<img src=\"cid:img1\">",
       {{"2", "img1", "", "image/png", 4}},
       false},
      {"inline image with a name but no cid is dropped",
       R"(Content-Type: multipart/mixed; boundary=b

--b
Content-Type: text/plain

hi
--b
Content-Type: image/gif; name=a.gif
Content-Disposition: inline; filename=a.gif

GIF
--b--
)",
       "hi",
       "",
       {},
       false},
      {"text parts: footer and csv dropped, csv attachment listed",
       R"(Content-Type: multipart/mixed; boundary=b

--b
Content-Type: text/plain

body
--b
Content-Type: text/plain

footer
--b
Content-Type: text/csv

a,b
--b
Content-Type: text/csv
Content-Disposition: ATTACHMENT; filename="=?utf-8?B?w6kuY3N2?="

c,d
--b--
)",
       "body",
       "",
       {{"4", "", "é.csv", "text/csv", 3}},
       true},
      {"attachment with cid and name counts",
       R"(Content-Type: multipart/related; boundary=b

--b
Content-Type: image/jpeg; name=p.jpg
Content-Disposition: attachment
Content-ID: <p1@x>

JPEG
--b--
)",
       "",
       "",
       {{"1", "p1@x", "p.jpg", "image/jpeg", 4}},
       true},
      {"forwarded message is a leaf",
       R"(Content-Type: multipart/mixed; boundary=b

--b
Content-Type: text/plain

see below
--b
Content-Type: message/rfc822

Subject: inner
Content-Type: text/html

<b>inner</b>
--b--
)",
       "see below",
       "",
       {{"2", "", "", "message/rfc822", 0}},  // size checked apart
       true},
      {"unknown transfer encoding ends the walk",
       R"(Content-Type: multipart/mixed; boundary=b

--b
Content-Type: text/plain

first
--b
Content-Type: application/octet-stream
Content-Transfer-Encoding: x-uuencode

begin 644 f
--b
Content-Type: application/pdf

late
--b--
)",
       "first",
       "",
       {},
       false},
      {"multipart without boundary has no parts",
       "Content-Type: multipart/mixed\n\n--b\nContent-Type: text/plain\n\nlost\n--b--\n",
       "",
       "",
       {},
       false},
      {"missing closing boundary keeps the last part",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nshort\n--b\n"
       "Content-Type: application/zip\n\nPK",
       "short",
       "",
       {{"2", "", "", "application/zip", 2}},
       true},
      {"broken and unknown charset labels keep the bytes",
       R"(Content-Type: multipart/alternative; boundary=b

--b
Content-Type: text/plain; charset="x-no-such"

caf)"
       "\xE9"
       R"(
--b
Content-Type: text/html; charset=../../etc/passwd

<i>)"
       "\xE9"
       R"(</i>
--b--
)",
       "caf\xE9",
       "<i>\xE9</i>",
       {},
       false},
      {"web label and 8-bit body",
       "Content-Type: text/plain; charset=x-mac-cyrillic\nContent-Transfer-Encoding: 8bit\n\n"
       "\x8F\xF0\xE8\xE2\xE5\xF2",
       "Привет",
       "",
       {},
       false},
      {"unparsable content type is its raw text",
       "Content-Type: garbage\n\nzzz",
       "",
       "",
       {{"1", "", "", "garbage", 3}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider::Message m = Parse(c.raw);
    EXPECT_EQ(m.Text, c.text);
    EXPECT_EQ(m.HTML, c.html);
    // The exact size would tie the test to how the embedded message is written out, so a lower
    // bound is checked instead. Its body "<b>inner</b>" is 12 bytes, so more than 20 shows that
    // the inner header is counted as well. Zeroing the size then lets the whole-list comparison
    // below work for this case too.
    if (c.name == "forwarded message is a leaf") {
      // Fatal, because the next lines index element 0.
      ASSERT_EQ(m.Attachments.size(), 1u);
      EXPECT_GT(m.Attachments[0].Size, 20);
      m.Attachments[0].Size = 0;
    }
    EXPECT_EQ(m.Attachments, c.attachments);
    EXPECT_EQ(m.HasAttachments, c.has_attachments);
    // These fields come from the server, so the parser must leave them at their defaults for the
    // caller to fill in.
    EXPECT_TRUE(m.ProviderID.empty() && m.FolderProviderIDs.empty() && !m.Unread && !m.Flagged);
  }
}

TEST(ParseMessageTest, HeaderFields) {
  provider::Message m = Parse(R"(Message-ID: <abc@example.com>
References: (comment) <root@x>
 <parent@x>
In-Reply-To: <parent@x>
Date: Tue, 5 Mar 2024 10:07:00 +0100
From: =?iso-8859-1?q?Andr=E9?= <andre@example.com>
To: friends: a@x, "B, Jr." <b@x>;, c@x
Cc: d@x, nobody
Subject: =?utf-8?B?w6k=?=
 =?x-mac-cyrillic?Q?=8F?= done

hi
)");
  EXPECT_EQ(m.MessageID, "abc@example.com");
  // The first id in References wins over In-Reply-To, which names parent@x here; the comment
  // before it and the folded line must not get in the way.
  EXPECT_EQ(m.ThreadProviderID, "root@x");
  // 10:07 at +0100 is 09:07 in UTC; dates are stored converted, with a "Z".
  EXPECT_EQ(m.Date, "2024-03-05T09:07:00Z");
  // White space between two adjacent encoded words is dropped, the fold included, so the two
  // letters touch. The space before the plain word "done" stays.
  EXPECT_EQ(m.Subject, "éП done");
  EXPECT_EQ(m.From, (std::vector<model::Address>{{"André", "andre@example.com"}}));
  // The group name "friends" disappears and its members take its place in order. The comma inside
  // the quoted "B, Jr." does not split the address.
  EXPECT_EQ(m.To, (std::vector<model::Address>{{"", "a@x"}, {"B, Jr.", "b@x"}, {"", "c@x"}}));
  // "nobody" is not an address, so the valid d@x before it is lost as well.
  EXPECT_TRUE(m.Cc.empty());
  auto reader = MessageReader::Read(
      CRLF("Reply-To: Zo\xC3\xAB <z@x>, =?x-mac-cyrillic?Q?=8F?= <p@x>, \"100%3D\" <a%b@x>\n"
           "Sender: \n\nb"));
  ASSERT_TRUE(reader);
  // The field is asked for in lower case to show that the lookup ignores case. Raw UTF-8 and
  // encoded words are both accepted in names, while "%3D" and "a%b" must come through as they are,
  // not percent-decoded.
  EXPECT_EQ(addressList(*reader, "reply-to"),
            (std::vector<model::Address>{{"Zoë", "z@x"}, {"П", "p@x"}, {"100%3D", "a%b@x"}}));
  // Present but empty gives the same result as the absent Bcc below.
  EXPECT_TRUE(addressList(*reader, "Sender").empty());
  EXPECT_TRUE(addressList(*reader, "Bcc").empty());
  EXPECT_EQ(m.Snippet, "hi");

  // Together the rows fix the order for the thread id: first id of References, first id of
  // In-Reply-To, the message's own id, then the provider id. References that start with garbage
  // count as absent, but garbage after a good id does no harm. An id without angle brackets is no
  // id. The "=C3" and "=A9" row splits one UTF-8 character over two encoded words, so their bytes
  // must be joined before conversion. In the last row the year 24 means 2024, and EST is five
  // hours behind UTC, hence 15:07.
  struct Case {
    std::string_view headers, subject, message_id, thread, date;
  } cases[] = {
      {"In-Reply-To: <p@x> <q@x>\nMessage-Id: <m@x>\n", "", "m@x", "p@x", ""},
      {"Message-Id: <m@x>\nReferences: garbage <r@x>\n", "", "m@x", "m@x", ""},
      {"References: <r1@x> garbage\n", "", "", "r1@x", ""},
      {"Message-Id: m@x\nDate: not a date\n", "", "", "7/INBOX/42", ""},
      {"Subject: =?utf-8?B?!!!?= broken\n", "=?utf-8?B?!!!?= broken", "", "7/INBOX/42", ""},
      {"Subject: =?x-unknown?Q?a?=\n", "=?x-unknown?Q?a?=", "", "7/INBOX/42", ""},
      {"Subject: caf\xC3\xA9 raw 8-bit\n", "caf\xC3\xA9 raw 8-bit", "", "7/INBOX/42", ""},
      {"Subject: =?utf-8?Q?a_b?= =?UTF-8?q?=C3?=\n =?utf-8?q?=A9?=\n", "a bé", "", "7/INBOX/42",
       ""},
      {"Date: 5 Mar 24 10:07 EST\n", "", "", "7/INBOX/42", "2024-03-05T15:07:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // Each `headers` ends with a line break, so the one added here makes the blank line that
    // closes the header.
    provider::Message m = Parse(std::string(c.headers) + "\nbody");
    EXPECT_EQ(m.Subject, c.subject);
    EXPECT_EQ(m.MessageID, c.message_id);
    EXPECT_EQ(m.ThreadProviderID, c.thread);
    EXPECT_EQ(m.Date, c.date);
  }
}

// The disposition's filename goes before the type's name. The rows cover encoded words,
// percent-encoded values with a charset, a value continued over two parameters, and a raw 8-bit
// byte. With an unknown charset the byte 0xFF becomes U+FFFD, so the name remains valid UTF-8.
TEST(ParseMessageTest, AttachmentNames) {
  struct Case {
    std::string_view type, disposition, want;
  } cases[] = {
      {"application/pdf; name=a.pdf", "attachment; filename=\"b c.pdf\"", "b c.pdf"},
      {"application/pdf; name=\"=?x-mac-cyrillic?Q?=8F?=.pdf\"", "attachment", "П.pdf"},
      {"application/pdf", "attachment; filename*=x-mac-cyrillic''%8F.pdf", "П.pdf"},
      {"application/pdf", "attachment; filename*0*=utf-8''%C3%A9; filename*1=\".pdf\"", "é.pdf"},
      {"application/pdf", "attachment; filename*=ks_c_5601-1987'ko'%B0%A1.pdf", "가.pdf"},
      {"application/pdf", "attachment; filename=\"caf\xE9.pdf\"", "café.pdf"},
      {"application/pdf", "attachment; filename*=x-unknown''%FF.pdf", "\xEF\xBF\xBD.pdf"},
      {"application/pdf; name=\"\"", "attachment; filename=\"\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    provider::Message m = Parse(std::string("Content-Type: ") + std::string(c.type) +
                                "\nContent-Disposition: " + std::string(c.disposition) + "\n\nx");
    // The disposition is "attachment" in all rows, so one entry is expected even when the name is
    // empty.
    ASSERT_EQ(m.Attachments.size(), 1u);
    EXPECT_EQ(m.Attachments[0].Filename, c.want);
  }
}

TEST(ParseMessageTest, CalendarMethod) {
  constexpr std::string_view kICS = "BEGIN:VCALENDAR\nMETHOD:CANCEL\nEND:VCALENDAR\n";
  // The Content-Type parameter wins over the METHOD line in the body, and is upper-cased; without
  // it the body's CANCEL is used.
  for (auto [param, want] : {std::pair{"; method=request", "REQUEST"}, {"", "CANCEL"}}) {
    provider::Message m =
        Parse(std::string("Content-Type: multipart/alternative; boundary=b\n\n") +
              "--b\nContent-Type: text/plain\n\nt\n--b\nContent-Type: text/calendar" + param +
              "\n\n" + std::string(kICS) + "--b--\n");
    ASSERT_TRUE(m.Calendar) << param;
    EXPECT_EQ(m.Calendar->Method, want);
    // The last line break of kICS comes right before "--b--" and so belongs to the boundary; it is
    // cut off before the comparison.
    EXPECT_EQ(m.Calendar->Content, CRLF(kICS.substr(0, kICS.size() - 1)));
    EXPECT_EQ(m.Calendar->ProviderPartID, "");
    // The calendar part has no disposition, so it fills the Calendar field without being listed as
    // an attachment as well.
    EXPECT_TRUE(m.Attachments.empty());
  }
}

// Calls parseMessage directly, since Parse would report the expected failure as an error. In the
// row past the cap the second line alone is as long as kMaxTopHeaderBytes, so the blank line comes
// too late.
TEST(ParseMessageTest, UnreadableTopLevelFails) {
  struct Case {
    std::string_view name;
    std::string raw;
  } cases[] = {
      {"empty", ""},
      {"no header field first", "this is not a header\n\nbody"},
      {"header past the cap", "Subject: x\n" + std::string(kMaxTopHeaderBytes, 'a') + "\n\nbody"},
      {"single part with unknown encoding",
       "Content-Type: text/plain\nContent-Transfer-Encoding: x-gzip\n\nzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<provider::Message> m = parseMessage(c.raw, "id");
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().text().starts_with("imap: parse message: ")) << m.error().text();
    EXPECT_EQ(m.error().causes().size(), 1u);
    base::Result<AttachmentContent> a = attachmentPartByIndex(c.raw, "1");
    ASSERT_FALSE(a);
    // Fetching a part must fail with the very text that parsing gives, not with "has no part".
    EXPECT_EQ(a.error().text(), m.error().text());
  }
  // A long header below the cap is read.
  std::string many;
  // With CRLF these lines come to about 309,000 bytes, below the 1,048,576 of kMaxTopHeaderBytes,
  // and 20,000 fields are below kMaxHeaderItems. Subject stands last, so it is found only if the
  // whole header was read.
  for (int i = 0; i < 20000; ++i) many += "X-Trace: " + std::to_string(i) + "\n";
  EXPECT_EQ(Parse(many + "Subject: last\n\nb").Subject, "last");
}

TEST(AttachmentPartByIndexTest, FindsWhatParseMessageListed) {
  std::string raw = CRLF(kMixed);
  base::Result<AttachmentContent> pdf = attachmentPartByIndex(raw, "3");
  ASSERT_TRUE(pdf) << pdf.error().text();
  EXPECT_EQ(pdf->attachment, (Attachment{"3", "", "résumé.pdf", "application/pdf", 9}));
  // The line end is a bare "\n" because it comes out of the base64 data, which the CRLF conversion
  // of the fixture does not touch.
  EXPECT_EQ(pdf->content, "%PDF-1.4\n");

  // Numbers must match as exact decimal text, so signs, leading zeros and spaces find nothing. The
  // 20-digit value is larger than a 64-bit integer holds and must fail in the same way, not wrap
  // around. Part 1 exists but is the text body, hence its different error.
  struct Case {
    std::string_view number, error;
  } cases[] = {
      {"0", "imap: message has no part 0"},
      {"-1", "imap: message has no part -1"},
      {"+3", "imap: message has no part +3"},
      {"03", "imap: message has no part 03"},
      {" 3", "imap: message has no part  3"},
      {"x", "imap: message has no part x"},
      {"4", "imap: message has no part 4"},
      {"99999999999999999999", "imap: message has no part 99999999999999999999"},
      {"1", "imap: part 1 of message is not an attachment"},
  };
  for (const Case& c : cases) {
    base::Result<AttachmentContent> a = attachmentPartByIndex(raw, c.number);
    ASSERT_FALSE(a) << c.number;
    EXPECT_EQ(a.error().text(), c.error);
  }

  // An inline part with a Content-Id is served even when it is the HTML body.
  std::string related = CRLF(
      "Content-Type: multipart/related; boundary=b\n\n--b\nContent-Type: text/html\n"
      "Content-Id: <body>\n\n<p>x</p>\n--b\nContent-Type: image/png\nContent-Id: <i>\n"
      "Content-Transfer-Encoding: base64\n\niVBORw==\n--b\nContent-Type: application/x-y\n"
      "Content-Transfer-Encoding: 9bit\n\nlater\n--b\nContent-Type: application/pdf\n\nz\n--b--\n");
  base::Result<AttachmentContent> html = attachmentPartByIndex(related, "1");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->attachment, (Attachment{"1", "body", "", "text/html", 8}));
  base::Result<AttachmentContent> png = attachmentPartByIndex(related, "2");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->content, "\x89PNG");
  // The walk ended at the unknown encoding, so nothing after it exists.
  EXPECT_EQ(attachmentPartByIndex(related, "4").error().text(), "imap: message has no part 4");
  // Part 1 can be fetched by its number, as shown above, but is not listed here because it became
  // the HTML body.
  EXPECT_EQ(parseMessage(related, "id")->Attachments,
            (std::vector<Attachment>{{"2", "i", "", "image/png", 4}}));
}

TEST(WalkPartsTest, OutsideSizesAreCapped) {
  std::string deep = "Subject: deep\n";
  // Each round opens a multipart whose first part is the next one, so the PDF lies 2000 levels
  // down, far below kMaxPartDepth. The walk ends before it, but the top-level fields are still
  // read.
  for (int i = 0; i < 2000; ++i) {
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
            std::to_string(i) + "\n";
  }
  deep += "Content-Type: application/pdf\n\nx\n";
  provider::Message m = Parse(deep);
  EXPECT_EQ(m.Subject, "deep");
  EXPECT_TRUE(m.Attachments.empty());

  std::string wide = "Content-Type: multipart/mixed; boundary=b\n\n";
  // The 10,050 parts stay below both kMaxBoundaryLines (20,064) and kMaxHeaderItems, so it is
  // kMaxParts that cuts the list to 10,000.
  for (int i = 0; i < kMaxParts + 50; ++i) wide += "--b\nContent-Type: application/x\n\nx\n";
  wide += "--b--\n";
  EXPECT_EQ(Parse(wide).Attachments.size(), static_cast<size_t>(kMaxParts));

  std::string raw = CRLF(wide);
  int visited = 0;
  auto reader = MessageReader::Read(raw);
  ASSERT_TRUE(reader);
  walkParts(*reader, [&](int number, const MessagePart&) {
    // Counting along with the visitor shows that numbers start at 1 and have no gaps.
    EXPECT_EQ(number, ++visited);
    return number == 3;  // the visitor ends the walk
  });
  EXPECT_EQ(visited, 3);
}

TEST(WalkPartsTest, HeaderFloodIsCut) {
  // The MIME reader spends hundreds of bytes per header item; a flood is cut
  // off with what follows it, and what comes before is kept. Floods hide in
  // part headers, in the header of an embedded message (also one named on a
  // folded line, or a digest's part without a type) and in parameter lists.
  std::string flood;
  for (size_t i = 0; i < 3 * kMaxHeaderItems; ++i) flood += "X: y\n";
  std::string params = "Content-Type: text/plain";
  // All 150,000 parameters sit in a single field, so counting header lines alone would not stop
  // this one.
  for (size_t i = 0; i < 3 * kMaxHeaderItems; ++i) params += ";a=b";
  struct Case {
    std::string_view name;
    // `part` is placed straight after a boundary line, so it begins with the part's header. The
    // digest row starts with an empty line, which means no header: in a digest such a part is a
    // message/rfc822, and the flood becomes the inner message's header.
    std::string container, part;
  } cases[] = {
      {"part header", "mixed", flood + "\nflood\n"},
      {"embedded message", "mixed", "Content-Type: message/rfc822\n\n" + flood + "\nflood\n"},
      {"folded type", "mixed", "Content-Type:\n message/rfc822\n\n" + flood + "\nflood\n"},
      {"digest part", "digest", "\n" + flood + "\nflood\n"},
      {"parameters", "mixed", params + "\n\nflood\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider::Message m = Parse("Subject: flood\nContent-Type: multipart/" + c.container +
                                "; boundary=b\n\n--b\nContent-Type: text/plain\n\nkept\n--b\n" +
                                c.part + "--b\nContent-Type: application/pdf\n\nlate\n--b--\n");
    EXPECT_EQ(m.Subject, "flood");
    EXPECT_EQ(m.Text, "kept");
    // The flooded part itself may still be listed, so the check is just that the PDF after it was
    // not reached.
    for (const Attachment& a : m.Attachments) EXPECT_NE(a.MimeType, "application/pdf");
  }
}

TEST(ParseMessageTest, SurvivesEveryTruncation) {
  std::string raw = CRLF(kMixed);
  // Cuts at each length from 0 to the full message, so they fall inside CRLF pairs, boundary
  // lines, encoded bytes and header fields. Results are ignored, since short cuts rightly fail;
  // the test is that no call crashes or hangs.
  for (size_t n = 0; n <= raw.size(); ++n) {
    std::string_view cut(raw.data(), n);
    (void)parseMessage(cut, "id");
    (void)attachmentPartByIndex(cut, "3");
  }
}

}  // namespace
}  // namespace varlo::imapprovider
