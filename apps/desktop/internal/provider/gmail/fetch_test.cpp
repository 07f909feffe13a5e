/*
 * Runs Adapter::FetchMessages against the fake Gmail server and checks the small decoding helpers
 * directly. Headers, Part and Msg build a message's JSON from the inside out; a test stores it in
 * the fake, together with any attachments and raw sources, and then fetches by id. It compares the
 * mapped messages, and where it matters the recorded requests and the captured log. An id that is
 * not stored is how a test gets a 404.
 */
#include <gtest/gtest.h>

#include "internal/provider/gmail/adapter.h"
#include "internal/provider/gmail/fake_gmail_test.h"
#include "internal/provider/gmail/mapping.h"

namespace varlo::gmail {
namespace {

using Ids = std::vector<std::string>;

// `data` makes an inline body, `att` one held outside the message, which the fake looks up under
// "<message>/<attachment>"; a container has neither. The size is that of `data`, so held parts
// report 0. Empty `parts` leave the key out altogether.
JSON Part(const std::string& mime, const std::string& data, JSON headers = JSON::array(),
          JSON parts = JSON::array(), const std::string& filename = "",
          const std::string& att = "") {
  JSON body = {{"size", data.size()}};
  if (!data.empty()) body["data"] = B64URL(data);
  if (!att.empty()) body["attachmentId"] = att;
  JSON p = {{"mimeType", mime}, {"filename", filename}, {"headers", headers}, {"body", body}};
  if (!parts.empty()) p["parts"] = parts;
  return p;
}

// The snippet is HTML-escaped and the date has 999 ms on purpose, so that the tests see the
// entities undone and the fraction dropped rather than rounded up.
JSON Msg(const std::string& id, JSON payload, JSON labels = JSON::array({"INBOX"})) {
  return {{"id", id},
          {"threadId", "t-" + id},
          {"labelIds", labels},
          {"snippet", "Tom &amp; Jerry&#39;s"},
          {"internalDate", "1700000000999"},
          {"payload", payload}};
}

JSON Headers(std::initializer_list<std::pair<std::string, std::string>> hs) {
  JSON out = JSON::array();
  for (const auto& [n, v] : hs) out.push_back({{"name", n}, {"value", v}});
  return out;
}

using Fixture = GmailFixture;

TEST(FetchTest, ParallelFetchKeepsOrderAndSkipsVanishedMessages) {
  Fixture f;
  Ids ids;
  for (int i = 0; i < 25; ++i) {
    std::string id = "m" + std::to_string(i);
    ids.push_back(id);
    // Leaves out m3, m10, m17 and m24, for which the fake then answers 404; the other 21 must come
    // back in the order asked for.
    if (i % 7 != 3) f.fake.messages[id] = Msg(id, Part("text/plain", "body " + id));
  }
  testing::internal::CaptureStderr();
  auto msgs = f.adapter->FetchMessages(f.ctx, ids);
  // Read back before the first ASSERT, since its early return would leave the capture running into
  // the next test.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(msgs) << msgs.error().text();
  Ids got;
  for (const auto& m : *msgs) got.push_back(m.ProviderID);
  Ids want;
  for (int i = 0; i < 25; ++i) {
    if (i % 7 != 3) want.push_back("m" + std::to_string(i));
  }
  EXPECT_EQ(got, want);
  size_t lines = 0;
  // Counts the log lines, one for each vanished message.
  for (size_t p = log.find("gmail message fetch: gone (404), skipping"); p != std::string::npos;
       p = log.find("gmail message fetch: gone (404), skipping", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u);  // m3, m10, m17, m24
  // The adapter may have at most ten requests open at once, even with 25 ids to fetch.
  EXPECT_LE(f.fake.MaxInFlight(), 10);
  // The pattern also covers attachment requests, so this shows too that inline bodies cause no
  // extra fetch.
  for (const auto& r : f.fake.RequestsTo("GET messages/*")) {
    EXPECT_EQ(r.query, (httpx::Params{{"format", "full"}}));
  }
}

// Unlike a 404, a 500 on one message gives no partial list although A and C can be served, and the
// error names the id that failed. Fail repeats by default, so asking again would not help.
TEST(FetchTest, OneFailureFailsTheWholeCall) {
  Fixture f;
  for (const char* id : {"A", "B", "C"}) f.fake.messages[id] = Msg(id, Part("text/plain", "x"));
  f.fake.Fail("GET messages/B", 500);
  auto msgs = f.adapter->FetchMessages(f.ctx, {"A", "B", "C"});
  ASSERT_FALSE(msgs);
  EXPECT_EQ(msgs.error().text(), "gmail: messages get B: googleapi: Error 500: scripted failure");
}

TEST(FetchTest, MapsHeadersLabelsAndAttachments) {
  Fixture f;
  // A mixed message with two inline bodies, an image that has a Content-ID but no filename, and a
  // PDF marked as an attachment. There is no Date header, so the date expected below comes from
  // internalDate.
  JSON payload =
      Part("multipart/mixed", "",
           Headers({{"From", "=?UTF-8?Q?Ren=C3=A9e?= <renee@example.com>"},
                    {"To", "a@example.com, \"B, Bee\" <b@example.com>"},
                    {"Cc", "not an address"},
                    {"Subject", "Hello"},
                    {"Message-ID", "<<id-1@example.com>>"}}),
           {Part("multipart/alternative", "", JSON::array(),
                 {Part("text/plain", "plain body"), Part("text/html", "<p>html body</p>")}),
            Part("image/png", "", Headers({{"Content-ID", " <logo@x> "}}), JSON::array(), "",
                 "att-logo"),
            Part("application/pdf", "",
                 Headers({{"Content-Disposition", "attachment; filename=\"r.pdf\""}}),
                 JSON::array(), "r.pdf", "att-pdf")});
  f.fake.messages["m1"] = Msg(
      "m1", payload, {"INBOX", "UNREAD", "CATEGORY_UPDATES", "Label_12", "IMPORTANT", "Label_"});
  auto msgs = f.adapter->FetchMessages(f.ctx, {"m1"});
  ASSERT_TRUE(msgs) << msgs.error().text();
  ASSERT_EQ(msgs->size(), 1u);
  const provider::Message& m = (*msgs)[0];
  EXPECT_EQ(m.ThreadProviderID, "t-m1");
  EXPECT_EQ(m.MessageID, "id-1@example.com");
  // Of the six labels two remain as folders. UNREAD turns into the flag checked next, while
  // CATEGORY_UPDATES, IMPORTANT and the bare "Label_" are left out.
  EXPECT_EQ(m.FolderProviderIDs, (Ids{"INBOX", "Label_12"}));
  EXPECT_TRUE(m.Unread);
  EXPECT_FALSE(m.Flagged);
  EXPECT_EQ(m.From, (std::vector<model::Address>{{"Renée", "renee@example.com"}}));
  // The comma inside the quoted name does not split the address.
  EXPECT_EQ(m.To,
            (std::vector<model::Address>{{"", "a@example.com"}, {"B, Bee", "b@example.com"}}));
  // Text that is no address is kept as one without a name, not dropped.
  EXPECT_EQ(m.Cc, (std::vector<model::Address>{{"", "not an address"}}));
  EXPECT_EQ(m.Subject, "Hello");
  EXPECT_EQ(m.Date, "2023-11-14T22:13:20Z");
  EXPECT_EQ(m.Snippet, "Tom & Jerry's");
  EXPECT_EQ(m.Text, "plain body");
  EXPECT_EQ(m.HTML, "<p>html body</p>");
  // The Content-ID loses its brackets and blanks, and the two text bodies are not listed.
  std::vector<provider::Attachment> want = {{"att-logo", "logo@x", "", "image/png", 0},
                                            {"att-pdf", "", "r.pdf", "application/pdf", 0}};
  EXPECT_EQ(m.Attachments, want);
  EXPECT_TRUE(m.HasAttachments);

  // An inline image alone does not count as an attachment.
  f.fake.messages["m2"] =
      Msg("m2", Part("multipart/related", "", JSON::array(),
                     {Part("text/html", "<img src=cid:logo@x>"),
                      Part("image/png", "", Headers({{"Content-ID", "<logo@x>"}}), JSON::array(),
                           "", "a1")}));
  auto m2 = f.adapter->FetchMessages(f.ctx, {"m2"});
  ASSERT_TRUE(m2);
  ASSERT_EQ((*m2)[0].Attachments.size(), 1u);
  EXPECT_FALSE((*m2)[0].HasAttachments);
}

TEST(FetchTest, BodiesInOtherCharsetsBecomeUTF8) {
  Fixture f;
  // Two literals, because a hex escape takes every hex digit that follows: "\xdfe" would be read
  // as one number too large for a char.
  std::string latin1 =
      "Gr\xfc\xdf"
      "e";                                        // "Grüße" in ISO-8859-1
  std::string koi8 = "\xf0\xd2\xc9\xd7\xc5\xd4";  // "Привет" in KOI8-R
  f.fake.messages["inline"] =
      Msg("inline", Part("multipart/alternative", "", JSON::array(),
                         {Part("text/plain", latin1,
                               Headers({{"Content-Type", "text/plain; charset=ISO-8859-1"}})),
                          Part("text/html", koi8,
                               Headers({{"Content-Type", "text/html; charset=\"koi8-r\""}}))}));
  // Bodies held as attachments are converted by their part's charset too.
  f.fake.messages["held"] = Msg(
      "held",
      Part("multipart/alternative", "", JSON::array(),
           {Part("text/plain", "", Headers({{"Content-Type", "text/plain; charset=windows-1252"}}),
                 JSON::array(), "", "tx"),
            Part("text/html", "", Headers({{"Content-Type", "text/html; charset=x-unknown"}}),
                 JSON::array(), "", "hx")}));
  // In windows-1252 the bytes 0x93 and 0x94 are the curly quotes U+201C and U+201D.
  f.fake.attachments["held/tx"] = B64URL("\x93quoted\x94");
  // The charset name is unknown, so the readable bytes stay and the invalid 0xFF becomes U+FFFD.
  f.fake.attachments["held/hx"] = B64URL("bad \xff byte");
  auto msgs = f.adapter->FetchMessages(f.ctx, {"inline", "held"});
  ASSERT_TRUE(msgs) << msgs.error().text();
  EXPECT_EQ((*msgs)[0].Text, "Grüße");
  EXPECT_EQ((*msgs)[0].HTML, "Привет");
  EXPECT_EQ((*msgs)[1].Text, "\u201cquoted\u201d");
  EXPECT_EQ((*msgs)[1].HTML, "bad \uFFFD byte");
}

TEST(FetchTest, HeldBodiesCalendarAndRawFallback) {
  Fixture f;
  // The HTML body cannot be fetched; the inline text stays and the raw form
  // is not read.
  f.fake.messages["h"] =
      Msg("h", Part("multipart/alternative", "", JSON::array(),
                    {Part("text/plain", "text stays"),
                     Part("text/html", "", JSON::array(), JSON::array(), "", "gone")}));
  // An invitation held as an attachment, fetched; a second one that fails
  // is dropped and the message kept.
  std::string ics = "BEGIN:VCALENDAR\r\nMETHOD:request\r\nEND:VCALENDAR\r\n";
  // Used by two messages, of which only "c" has the content stored. The header says PUBLISH and
  // the data "request", so the expected REQUEST shows that the data wins and is upper-cased.
  JSON cal_part =
      Part("text/calendar", "", Headers({{"Content-Type", "text/calendar; method=PUBLISH"}}),
           JSON::array(), "invite.ics", "cal");
  f.fake.messages["c"] = Msg("c", Part("multipart/mixed", "", JSON::array(),
                                       {Part("text/plain", "see invite"), cal_part}));
  f.fake.attachments["c/cal"] = B64URL(ics);
  // There is no "c2/cal" among the attachments, so this fetch gets a 404.
  f.fake.messages["c2"] =
      Msg("c2", Part("multipart/mixed", "", JSON::array(), {Part("text/plain", "x"), cal_part}));
  // No body in the structured form: the raw message gives them.
  f.fake.messages["r"] = Msg("r", Part("multipart/alternative", "", JSON::array(), {}));
  // Exercises the raw parser: =E9 is é in ISO-8859-1, =C3=A9 is é in UTF-8, =3D is a plain "=",
  // and the "=" at a line end joins "soft" and "break".
  f.fake.raws["r"] = B64URL(
      "From: a@example.com\r\nSubject: raw\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\n"
      "Caf=E9\r\n"
      "--b1\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\n"
      "<p>Caf=C3=A9 =3D soft=\r\nbreak</p>\r\n"
      "--b1--\r\n");
  // Nothing anywhere: kept without bodies.
  f.fake.messages["n"] = Msg("n", Part("multipart/mixed", "", JSON::array(), {}));

  testing::internal::CaptureStderr();
  // The checks below go by position, so they rely on the results keeping this order.
  auto msgs = f.adapter->FetchMessages(f.ctx, {"h", "c", "c2", "r", "n"});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(msgs) << msgs.error().text();
  // The 404s for attachments and for the raw form of "n" do not make a message count as gone, so
  // all five come back.
  ASSERT_EQ(msgs->size(), 5u);
  const auto& h = (*msgs)[0];
  EXPECT_EQ(h.Text, "text stays");
  EXPECT_EQ(h.HTML, "");
  EXPECT_TRUE(f.fake.RequestsTo("GET messages/h*").size() == 2u);  // full, attachment; no raw
  EXPECT_NE(log.find("fetch Gmail HTML body; trying raw fallback failed: class=http status=404"),
            std::string::npos);

  ASSERT_TRUE((*msgs)[1].Calendar);
  EXPECT_EQ((*msgs)[1].Calendar->Content, ics);
  EXPECT_EQ((*msgs)[1].Calendar->Method, "REQUEST");
  EXPECT_TRUE((*msgs)[1].Attachments.empty());  // a calendar part is not an attachment
  EXPECT_FALSE((*msgs)[2].Calendar);
  EXPECT_NE(log.find("fetch Gmail calendar part; dropping invite failed"), std::string::npos);

  EXPECT_EQ((*msgs)[3].Text, "Café");
  EXPECT_EQ((*msgs)[3].HTML, "<p>Café = softbreak</p>");
  EXPECT_EQ((*msgs)[4].Text, "");
  EXPECT_NE(log.find("gmail message fetch: no body recovered"), std::string::npos);
}

// Covers the Gmail base64url decoder, the date conversion and the header parser without a server.
TEST(MappingTest, SmallReaders) {
  struct B64 {
    std::string in;
    bool ok;
    std::string out;
  };
  // White space and padding are tolerated, and "-_8" uses both characters that differ from plain
  // base64: 62, 63 and 60 give the bytes 0xFB 0xFF. "aGkhx" and "a" leave one character over,
  // whose 6 bits cannot fill a byte, so they are refused.
  for (const B64& c :
       {B64{"aGk", true, "hi"}, B64{"aG k\r\n", true, "hi"}, B64{"-_8", true, "\xfb\xff"},
        B64{"aGk=", true, "hi"}, B64{"aGkhx", false, ""}, B64{"a", false, ""}}) {
    auto got = gmailBase64Decode(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  EXPECT_EQ(internalDateToRFC3339(1700000000999), "2023-11-14T22:13:20Z");
  // Zero stands for no date and gives an empty string, not 1970.
  EXPECT_EQ(internalDateToRFC3339(0), "");
  // The value and the parameter names come back in lower case, while a parameter's value keeps its
  // case and loses its quotes. A parameter without "=" makes the whole header unreadable, as does
  // an empty one.
  auto ct = parseHeaderValue("Text/Plain; Charset=\"UTF-8\"; format=flowed");
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->value, "text/plain");
  EXPECT_EQ(ct->params["charset"], "UTF-8");
  EXPECT_FALSE(parseHeaderValue("text/plain; charset"));
  EXPECT_FALSE(parseHeaderValue(""));
}

}  // namespace
}  // namespace varlo::gmail
