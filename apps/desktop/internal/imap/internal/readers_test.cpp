/*
 * Feeds server text to a client-side decoder and checks what the shared readers return, down to
 * the exact text of several errors. Each table case gets a fresh decoder over its own string, so
 * an error stored by one cannot reach the next.
 */
#include "internal/imap/internal/readers.h"

#include <gtest/gtest.h>

namespace varlo::imap::internal {
namespace {

// Declaration order matters: the reader points at the source and the decoder at the reader, so
// each must be built after the one it uses.
struct Wire {
  explicit Wire(std::string in)
      : src(std::move(in)), br(&src), dec(&br, imapwire::ConnSide::kClient) {}
  imapwire::StringSource src;
  imapwire::BufReader br;
  imapwire::Decoder dec;
};

TEST(ReadersTest, DateTime) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // 15:04:05 at -0700 is 22:04:05 UTC, hence the seven hours added; the offset itself is checked
  // separately.
  base::Time want = base::Time(std::chrono::sys_days(std::chrono::year(2006) / 1 / 2)) + hours(15) +
                    minutes(4) + std::chrono::seconds(5) + hours(7);
  // One instant in three spellings: the day padded with a space, unpadded, and padded with a zero
  // beside an upper-case month.
  for (const char* in : {"\" 2-Jan-2006 15:04:05 -0700\"", "\"2-Jan-2006 15:04:05 -0700\"",
                         "\"02-JAN-2006 15:04:05 -0700\""}) {
    Wire w(std::string(in) + "\r\n");
    base::Result<base::ZonedTime> t = ExpectDateTime(w.dec);
    ASSERT_TRUE(t.has_value()) << in << ": " << t.error().text();
    EXPECT_EQ(t->time, want) << in;
    EXPECT_EQ(t->offset, -hours(7));
  }
  {
    Wire w("\"1-Feb-2024 00:00:00 +0000\"\r\n");
    base::Result<base::ZonedTime> t = ExpectDateTime(w.dec);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->time, base::Time(std::chrono::sys_days(std::chrono::year(2024) / 2 / 1)));
    EXPECT_EQ(t->offset, std::chrono::seconds(0));
  }
  // Neither starts with a quote, so no date-time is read and the message names the first
  // character, "N" or "A".
  for (const char* in : {"NIL\r\n", "ATOM\r\n"}) {
    Wire w(in);
    base::Result<base::ZonedTime> t = ExpectDateTime(w.dec);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text(),
              "imapwire: expected date-time, got \"" + std::string(1, in[0]) + "\"");
  }
  {
    Wire w("\"32-Jan-2006 15:04:05 -0700\"\r\n");
    base::Result<base::ZonedTime> t = ExpectDateTime(w.dec);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().text().starts_with("in date-time: ")) << t.error().text();
    EXPECT_FALSE(w.dec.Err().has_value());  // returned, not stored
  }
  {
    // The optional reader reports the same absence as success with a zero time.
    Wire w("NIL");
    base::Result<base::ZonedTime> t = DecodeDateTime(w.dec);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(base::IsZeroTime(t->time));
  }
}

TEST(ReadersTest, FlagLists) {
  struct Case {
    const char* in;
    std::vector<Flag> want;
    const char* err;
  } cases[] = {
      {"(\\SEEN \\ANSWERED $junk Label)", {"\\Seen", "\\Answered", "$Junk", "Label"}, ""},
      {"( \\Seen)", {"\\Seen"}, ""},
      {"(\\Seen  \\Draft)", {"\\Seen", "\\Draft"}, ""},
      {"()", {}, ""},
      {"(\\* \\Deleted)", {"\\*", "\\Deleted"}, ""},
      {"(\\Seen )", {}, "in flag: imapwire: expected atom, got \")\""},
      {"(\\ \\Seen)", {}, "in flag: imapwire: expected atom, got \" \""},
      {"NIL", {}, "imapwire: expected (, got \"N\""},
  };
  for (const auto& c : cases) {
    Wire w(std::string(c.in) + "\r\n");
    base::Result<std::vector<Flag>> flags = ExpectFlagList(w.dec);
    if (std::string(c.err).empty()) {
      ASSERT_TRUE(flags.has_value()) << c.in << ": " << flags.error().text();
      EXPECT_EQ(*flags, c.want) << c.in;
    } else {
      ASSERT_FALSE(flags.has_value()) << c.in;
      EXPECT_EQ(flags.error().text(), c.err) << c.in;
      // A syntax error inside stays recognisable through "in flag: ".
      EXPECT_NE(base::As<imapwire::DecoderExpectError>(flags.error()), nullptr) << c.in;
    }
  }
}

TEST(ReadersTest, MailboxAttrsAndCaps) {
  Wire w("(\\HASNOCHILDREN \\flagged \\X-Custom) IMAP4REV1 imap4rev2 idle auth=plain\r\n");
  base::Result<std::vector<MailboxAttr>> attrs = ExpectMailboxAttrList(w.dec);
  ASSERT_TRUE(attrs.has_value());
  EXPECT_EQ(*attrs, (std::vector<MailboxAttr>{"\\HasNoChildren", "\\Flagged", "\\X-Custom"}));
  std::vector<Cap> caps;
  // Each space introduces another capability; the loop ends at the CRLF.
  while (w.dec.SP()) {
    base::Result<Cap> cap = ExpectCap(w.dec);
    ASSERT_TRUE(cap.has_value());
    caps.push_back(*cap);
  }
  EXPECT_EQ(caps, (std::vector<Cap>{"IMAP4rev1", "IMAP4rev2", "IDLE", "AUTH=PLAIN"}));
  EXPECT_EQ(canonicalFlag("\\Flagged"), "\\Flagged");
  EXPECT_EQ(canonicalMailboxAttr("\\noselect"), "\\Noselect");
}

}  // namespace
}  // namespace varlo::imap::internal
