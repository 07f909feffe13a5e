/*
 * Builds messages with Build and checks the bytes by reading them back, mainly through GMime, then
 * comparing each field with what went in. ParseWithGMime is the hub: it runs the parser, collects
 * its warnings, and has OnPart sort the leaf parts into a Parsed, which the tests compare with the
 * OutgoingMessage. Around that stand byte comparisons with stored .eml files, a second reading by
 * Python's email package, exact texts for rejected messages, and limits on line length. The golden
 * test needs the directory named by VARLO_COMPOSE_TESTDATA, and the inline image test needs
 * /usr/bin/python3 and a writable /tmp.
 */
#include "internal/compose/build.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace varlo::compose {
namespace {

using provider::OutgoingAttachment;
using provider::OutgoingMessage;

// The first member is the instant in UTC and the second the offset to print it in: 08:00 UTC with
// two hours gives 10:00 +0200. The date is fixed because it ends up in the golden files.
base::ZonedTime MayDate() {
  using namespace std::chrono;
  // Thu, 02 May 2024 10:00:00 +0200
  return {sys_days{year{2024} / May / 2} + hours{8}, hours{2}};
}

// Gives a repeatable run of bytes: 11, 48, 85 and so on, modulo 256. Since 37 is odd, the first
// 256 bytes take each value exactly once, so 256 or more of them include NUL, CR, LF and bytes
// that are not UTF-8.
std::string Bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  return s;
}

// Drops a CR only where an LF follows, so "a\r\nb\rc" becomes "a\nb\rc". Build writes CRLF line
// ends while the test texts use LF; a lone CR is kept so that it still shows as a difference.
std::string Normalize(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// What GMime reads back from our bytes.
struct Parsed {
  // Holds GMime's complaints, or the single entry "no message" when nothing could be parsed, so an
  // empty list also means that a message was found.
  std::vector<std::string> warnings;
  std::string subject;
  std::vector<model::Address> from, to, cc, bcc;
  // Empty when the header is absent, which the tests cannot tell apart from a header without a
  // value.
  std::string in_reply_to, references;
  std::string text, html, calendar, calendar_type;
  // Holds each leaf with a file name or a disposition, and each embedded message. Inline images
  // therefore land here too, in the order of the tree.
  std::vector<OutgoingAttachment> attachments;
  std::vector<std::string> extra_headers;  // names GMime saw that we never write
};

// Appends to *out, so the order of the header is kept. A null list stands for an absent header and
// adds nothing, and a missing display name becomes "", the form the test messages use.
void CollectAddresses(InternetAddressList* list, std::vector<model::Address>* out) {
  if (list == nullptr) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    const char* name = internet_address_get_name(ia);
    std::string email;
    // A group has no address of its own, so its email stays empty and the comparison with the
    // addresses sent fails.
    if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      email = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    }
    out->push_back({name ? name : "", email});
  }
}

// Returns the content with its transfer encoding undone, so base64 and quoted-printable parts can
// be compared with the bytes that were attached.
std::string PartContent(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(wrapper, mem);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  // The byte array belongs to the stream and must be copied before the stream is released. Taking
  // the length from the array keeps NUL bytes in the content.
  std::string out(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(mem);
  return out;
}

// The callback for g_mime_message_foreach; data is the Parsed being filled. It takes embedded
// messages first, skips containers, and then sorts the leaves into body texts and attachments.
void OnPart(GMimeObject* parent, GMimeObject* object, gpointer data) {
  auto* p = static_cast<Parsed*>(data);
  if (GMIME_IS_MESSAGE_PART(object)) {
    const char* filename = g_mime_object_get_content_disposition_parameter(object, "filename");
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    GMimeFormatOptions* crlf = g_mime_format_options_new();
    // The embedded message was parsed into objects and is written out anew here. GMime writes LF
    // line ends by default, so without this option it would never equal the CRLF content that was
    // attached.
    g_mime_format_options_set_newline_format(crlf, GMIME_NEWLINE_FORMAT_DOS);
    char* text = g_mime_object_to_string(GMIME_OBJECT(inner), crlf);
    g_mime_format_options_free(crlf);
    char* mime = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
    p->attachments.push_back({filename ? filename : "", mime, text});
    g_free(mime);
    g_free(text);
    return;
  }
  // Containers come through the callback as well. They have no content of their own, and their
  // children arrive in calls of their own.
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  GMimeContentType* type = g_mime_object_get_content_type(object);
  char* mime = g_mime_content_type_get_mime_type(type);
  std::string mime_type = mime;
  g_free(mime);
  const char* filename = g_mime_part_get_filename(part);
  std::string content = PartContent(part);
  // This is asked before the type, because an attached text/plain file would otherwise overwrite
  // the body text.
  if (filename != nullptr || g_mime_object_get_disposition(object) != nullptr) {
    p->attachments.push_back({filename ? filename : "", mime_type, content});
  } else if (mime_type == "text/plain") {
    p->text = Normalize(content);
  } else if (mime_type == "text/html") {
    p->html = Normalize(content);
  } else if (mime_type == "text/calendar") {
    // Kept with its CRLF line ends, unlike the text and the HTML, because the calendar content is
    // sent with CRLF and has to come back byte for byte.
    p->calendar = content;
    char* full = g_mime_content_type_encode(type, nullptr);
    p->calendar_type = full;
    g_free(full);
  }
}

// GMime calls this from C while it parses. data is the Parsed registered with the options, and
// item can be null, which must not reach the %s.
void OnWarning(gint64 offset, GMimeParserWarning code, const gchar* item, gpointer data) {
  static_cast<Parsed*>(data)->warnings.push_back(
      base::Sprintf("warning %d at %d: %s", static_cast<int>(code), offset, item ? item : ""));
}

// Reads the bytes and copies everything of interest into a Parsed, so nothing in the result points
// into GMime's objects once they are released. Input that yields no message is reported as a
// warning rather than by a null result.
Parsed ParseWithGMime(const std::string& bytes) {
  static std::once_flag once;
  // GMime must be initialised before its other functions are used. Each test may be the first to
  // run, so the first call does it and later ones find it done.
  std::call_once(once, [] { g_mime_init(); });
  Parsed p;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeParserOptions* options = g_mime_parser_options_new();
  // Warnings are raised during parsing, so the callback has to be in place before the message is
  // constructed.
  g_mime_parser_options_set_warning_callback(options, OnWarning, &p);
  GMimeMessage* message = g_mime_parser_construct_message(parser, options);
  if (message == nullptr) {
    p.warnings.push_back("no message");
  } else {
    const char* subject = g_mime_message_get_subject(message);
    p.subject = subject ? subject : "";
    CollectAddresses(g_mime_message_get_from(message), &p.from);
    CollectAddresses(g_mime_message_get_to(message), &p.to);
    CollectAddresses(g_mime_message_get_cc(message), &p.cc);
    CollectAddresses(g_mime_message_get_bcc(message), &p.bcc);
    const char* irt = g_mime_object_get_header(GMIME_OBJECT(message), "In-Reply-To");
    p.in_reply_to = irt ? irt : "";
    const char* refs = g_mime_object_get_header(GMIME_OBJECT(message), "References");
    p.references = refs ? refs : "";
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    // A line break smuggled into a value would start a header of its own, and its name would turn
    // up in extra_headers. Names in this set are not reported even when they occur twice, and the
    // match is case-sensitive, so "Message-Id" would be reported.
    static const std::set<std::string> kOurs = {
        "From",       "To",           "Cc",           "Bcc",
        "Subject",    "Date",         "Message-ID",   "In-Reply-To",
        "References", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
      std::string name = g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i));
      if (!kOurs.contains(name)) p.extra_headers.push_back(name);
    }
    g_mime_message_foreach(message, OnPart, &p);
    g_object_unref(message);
  }
  g_mime_parser_options_free(options);
  g_object_unref(parser);
  g_object_unref(stream);
  return p;
}

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// failed comparison rather than a crash.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct GoldenCase {
  // Also the name of the golden file, so it must be unique: "plain" is compared with plain.eml.
  std::string name;
  OutgoingMessage message;
  std::string message_id;
  // Decides what is expected as well as what is built: without it, the Bcc list read back must be
  // empty.
  bool include_bcc = false;
  // The file names read back, where they differ from those sent.
  std::vector<std::string> want_filenames = {};
  // The HTML's images go out as parts of their own (InlineImages checks
  // them), so the HTML and the parts read back differ from what was sent.
  bool inline_images = false;
};

// The order of the cases does not matter, but their content does: a change to a message, its id or
// the date changes the bytes, and the matching .eml file has to be written anew.
std::vector<GoldenCase> GoldenCases() {
  std::vector<GoldenCase> cases;

  OutgoingMessage plain;
  // The comma would split this name into two addresses if it were written without quotes.
  plain.From = {"Lee, Ann", "ann@example.com"};
  plain.To = {{"", "bob@example.org"}, {"Carla M\xC3\xBCller", "carla@example.de"}};
  plain.Subject = "Lunch on Friday?";
  // The "=" is the escape character of quoted-printable, so it must itself be escaped to survive
  // the trip.
  plain.Text = "Hi Bob,\n\nare we still on for Friday? The place = the usual one.\n\nAnn\n";
  cases.push_back({"plain", plain, "<plain-1@example.com>"});

  OutgoingMessage html;
  // Parentheses enclose comments in address syntax, and here they stand in a name that also needs
  // encoding for its accented letter.
  html.From = {"Ren\xC3\xA9 (work)", "rene@example.com"};
  html.To = {{"Dana", "dana@example.net"}};
  html.Cc = {{"", "team@example.net"}};
  html.Subject = "Fotos vom Ausflug \xE2\x80\x93 sch\xC3\xB6n war's";
  html.Text = "See the photo below.\n";
  html.HTML =
      "<p>See the photo below.</p>\n<p><img src=\"data:image/png;base64,"
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJg"
      "gg=="
      "\" width=\"1\" style=\"width: 1px;\"></p>\n";
  // This id has no angle brackets, unlike the others, so both forms pass through Build. The
  // trailing true skips the comparison of HTML and attachments, because the image becomes a part
  // and its URL changes.
  cases.push_back({"html_inline_image", html, "inline-2@example.com", false, {}, true});

  OutgoingMessage att;
  att.From = {"", "ann@example.com"};
  att.To = {{"Bob", "bob@example.org"}};
  att.Subject = "Reports";
  att.Text = "Two reports attached.\n";
  att.HTML = "<p>Two reports attached.</p>";
  // Names with accented letters, with no ASCII letters before the extension, with quotes, and with
  // a line break that would add a header if it were written as it stands.
  att.Attachments = {
      {"Bericht M\xC3\xBCller \xE2\x80\x93 Q3.pdf", "application/pdf", Bytes(100)},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "text/plain; charset=utf-8", "plain text\n"},
      {"notes \"draft\".txt", "text/plain", "notes\n"},
      {"evil\r\nX-Injected: yes.txt", "application/octet-stream", "x"},
  };
  // Once want_filenames is filled it is used for each attachment, so the three unchanged names
  // have to be listed too. In the last one CR and LF each become "_", hence the two underscores in
  // "evil__X-Injected: yes.txt".
  cases.push_back({"attachments",
                   att,
                   "<att-3@example.com>",
                   false,
                   {att.Attachments[0].Filename, att.Attachments[1].Filename,
                    att.Attachments[2].Filename, "evil__X-Injected: yes.txt"}});

  OutgoingMessage bcc;
  bcc.From = {"Ann Lee", "ann@example.com"};
  bcc.To = {{"", "bob@example.org"}};
  bcc.Bcc = {{"Hidden", "hidden@example.org"}};
  bcc.Subject = "Plans";
  bcc.Text = "Keep this quiet.";
  // The same message and id go in twice and differ only in include_bcc, so the two golden files
  // show what that flag changes.
  cases.push_back({"bcc_included", bcc, "<bcc-4@example.com>", true});
  cases.push_back({"bcc_left_out", bcc, "<bcc-4@example.com>", false});

  OutgoingMessage reply;
  reply.From = {"Ann Lee", "ann@example.com"};
  reply.To = {{"Bob", "bob@example.org"}};
  reply.Subject = "Re: Lunch on Friday?";
  reply.Text = "Yes.";
  // The parent's id comes without brackets and is also the last entry of References, where a
  // bracketed id precedes it. The golden file fixes how the two forms are written.
  reply.InReplyToMessageID = "orig-1@example.org";
  reply.References = {"<root@example.org>", "orig-1@example.org"};
  cases.push_back({"reply", reply, "<reply-5@example.com>"});

  OutgoingMessage meeting;
  meeting.From = {"Ann Lee", "ann@example.com"};
  meeting.To = {{"Org", "organizer@example.org"}};
  meeting.Subject = "Accepted: Planning";
  // With a calendar reply the attachments are left out, and the golden test expects none to be
  // read back. This one is here to show that.
  meeting.Attachments = {{"ignored.pdf", "application/pdf", "x"}};
  meeting.Calendar = provider::CalendarReply{
      "REPLY",
      "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nPRODID:-//varlo//meeting-reply//EN\r\nVERSION:2.0\r\n"
      "BEGIN:VEVENT\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
      "DTSTAMP:20240502T080000Z\r\nUID:planning-1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"};
  cases.push_back({"meeting_reply", meeting, "<meeting-6@example.com>"});

  // Neither subject nor text nor HTML: even so the message has to parse without a warning and give
  // back empty fields.
  OutgoingMessage empty;
  empty.From = {"", "ann@example.com"};
  empty.To = {{"", "bob@example.org"}};
  cases.push_back({"empty_body", empty, "<empty-7@example.com>"});
  return cases;
}

TEST(BuildTest, GoldenMessagesParseBackCleanly) {
  // Only the presence of the variable counts, so setting it to an empty value also rewrites the
  // files.
  const bool update = std::getenv("VARLO_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    auto built = Build(c.message, MayDate(), c.message_id, c.include_bcc);
    // An ASSERT, because the lines below dereference the result, which holds no message when Build
    // failed.
    ASSERT_TRUE(built) << built.error().text();
    std::string path = std::string(VARLO_COMPOSE_TESTDATA) + "/" + c.name + ".eml";
    // The temporary stream is closed at the end of this statement, so the comparison below already
    // reads the new file. In update mode it therefore passes for each file that could be written;
    // the checks on the parsed message still count.
    if (update) std::ofstream(path, std::ios::binary) << *built;
    EXPECT_EQ(*built, ReadFile(path)) << "compare with " << path;

    // Deterministic: the same input gives the same bytes.
    EXPECT_EQ(*built, *Build(c.message, MayDate(), c.message_id, c.include_bcc));

    Parsed p = ParseWithGMime(*built);
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(p.warnings.empty()) << p.warnings.front();
    EXPECT_TRUE(p.extra_headers.empty()) << p.extra_headers.front();
    EXPECT_EQ(p.subject, c.message.Subject);
    ASSERT_EQ(p.from.size(), 1u);
    EXPECT_EQ(p.from[0], c.message.From);
    EXPECT_EQ(p.to, c.message.To);
    EXPECT_EQ(p.cc, c.message.Cc);
    EXPECT_EQ(p.bcc, c.include_bcc ? c.message.Bcc : std::vector<model::Address>{});
    // A calendar reply has a shape of its own: an empty text is sent as a single blank, and there
    // are no attachments to compare, so the rest of the loop is skipped.
    if (c.message.Calendar) {
      EXPECT_EQ(p.text, c.message.Text.empty() ? " " : Normalize(c.message.Text));
      EXPECT_EQ(p.calendar, c.message.Calendar->Content);
      EXPECT_TRUE(p.attachments.empty());
      continue;
    }
    EXPECT_EQ(p.text, Normalize(c.message.Text));
    // Has to come before the HTML comparison, because the sent HTML holds a data: URL where the
    // HTML read back names a part.
    if (c.inline_images) continue;
    EXPECT_EQ(p.html, Normalize(c.message.HTML));
    ASSERT_EQ(p.attachments.size(), c.message.Attachments.size());
    for (size_t i = 0; i < p.attachments.size(); ++i) {
      // Attachments are compared by position, so this also checks that Build keeps their order.
      EXPECT_EQ(p.attachments[i].Filename,
                c.want_filenames.empty() ? c.message.Attachments[i].Filename : c.want_filenames[i]);
      EXPECT_EQ(p.attachments[i].Content, c.message.Attachments[i].Content);
    }
  }
}

// Lines over 78 characters, or over 76 where an encoded word stands.
std::vector<std::string> LongLines(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find("\r\n", start);
    // A last line without CRLF is measured as well. The step of two then carries start past the
    // end, which finishes the loop.
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    // RFC 2047 limits a line that holds an encoded word to 76 characters. The test is a plain
    // search, so a line with "=?" in ordinary text is held to the lower limit too.
    bool encoded = line.find("=?") != std::string::npos;
    if (line.size() > (encoded ? 76u : 78u)) out.push_back(line);
    start = end + 2;
  }
  return out;
}

// Splits at blanks and line breaks alike, so a folded References header gives the same ids as an
// unfolded one. An absent header gives an empty list, which equals a message sent without
// references.
std::vector<std::string> SplitIDs(const std::string& references) {
  std::vector<std::string> out;
  std::istringstream in(references);
  for (std::string id; in >> id;) out.push_back(id);
  return out;
}

// Messages that readers used to misread, each read back by GMime and
// compared field by field with what was meant.
TEST(BuildTest, HostileAndLargeMessagesReadBack) {
  struct Case {
    std::string name;
    OutgoingMessage message;
    // The boundaries derive from this id, so the case about boundaries passes it to BoundaryFor to
    // foresee the ones Build will try first.
    std::string message_id = "<fault@example.com>";
    // Read back where it differs from what was sent.
    std::optional<std::string> subject = std::nullopt;
    std::optional<model::Address> from = std::nullopt;
    // Unset means that the attachments come back as sent, types included. That differs from an
    // empty list, which would mean that none are expected.
    std::optional<std::vector<OutgoingAttachment>> attachments = std::nullopt;
    // The empty default is found at position 0 of the output, so cases that leave it alone pass
    // that check.
    std::string raw_contains = "";  // a fragment the bytes must hold
  };
  OutgoingMessage base;
  base.From = {"Ann Lee", "ann@example.com"};
  base.To = {{"Bob", "bob@example.org"}};
  base.Subject = "Hello";
  base.Text = "Body.\n";
  std::vector<Case> cases;

  {
    Case c{"thirty named recipients, twenty references, long subject", base};
    c.message.To.clear();
    // The names take turns: 0 gives "Lee, Person 0", which needs quotes, 1 gives an accented name,
    // which needs encoding, and 2 gives one with parentheses. The folding therefore has to cope
    // with each form next to the others.
    for (int i = 0; i < 30; ++i) {
      std::string name = i % 3 == 0   ? base::Sprintf("Lee, Person %d", i)
                         : i % 3 == 1 ? base::Sprintf("Pers\xC3\xB6n Number %d", i)
                                      : base::Sprintf("Person %d (Sales)", i);
      c.message.To.push_back({name, base::Sprintf("person.%d@example.org", i)});
    }
    c.message.InReplyToMessageID = "<ref-19@example.org>";
    for (int i = 0; i < 20; ++i) {
      c.message.References.push_back(base::Sprintf("<ref-%d@example.org>", i));
    }
    for (int i = 0; i < 20; ++i) c.message.Subject += base::Sprintf("word%d ", i);
    // A closing word, because a blank at the very end of a plain header would be dropped by
    // readers and the comparison would fail.
    c.message.Subject += "end";
    cases.push_back(c);
  }
  {
    Case c{"long non-ASCII subject and sender name", base};
    // The word is split into two literals because a hex escape takes in as many hex digits as
    // follow, and the "e" would be read as part of \x9F. The subject grows to 205 bytes and ends
    // in a blank that must also be read back.
    for (int i = 0; i < 25; ++i)
      c.message.Subject +=
          "Gr\xC3\xBC\xC3\x9F"
          "e ";
    c.message.From.Name = "";
    for (int i = 0; i < 12; ++i) c.message.From.Name += "J\xC3\xB6rg M\xC3\xBCller ";
    c.message.From.Name += "Jr.";
    cases.push_back(c);
  }
  {
    Case c{"long plain name and a subject word longer than a line", base};
    // A run of 90 letters has no blank to fold at, yet LongLines still holds the header to its
    // limit, so folding between words alone cannot pass. The subject repeats this with 120 letters
    // in the middle.
    c.message.From.Name = std::string(90, 'a') + " " + std::string(20, 'b');
    c.message.Subject = "See " + std::string(120, 'x') + " here";
    cases.push_back(c);
    // push_back stored a copy, so c can be altered and added again. The new case keeps the long
    // sender name and changes the subject to 100 blanks, each of which has to be read back.
    c.name = "a subject of blanks too long to fold";
    c.message.Subject = "a" + std::string(100, ' ') + "b";
    cases.push_back(c);
  }
  {
    Case c{"long file names take continuations", base};
    c.message.Attachments = {
        {std::string(150, 'r') + " report.pdf", "application/pdf", "%PDF"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4"
         "\xE3\x83\xAB\xE5\x90\x8D\xE5\x89\x8D\xE3\x81\xAF\xE3\x81\xA8\xE3\x81\xA6\xE3\x82\x82"
         "\xE9\x95\xB7\xE3\x81\x84\xE3\x81\xA7\xE3\x81\x99.txt",
         "text/plain", "x"}};
    // The form RFC 2231 gives to the second piece of a long parameter with percent-encoding. The
    // search also matches inside "filename*1*=", so it shows that at least one of the parameters
    // was split this way.
    c.raw_contains = "name*1*=";
    cases.push_back(c);
  }
  {
    Case c{"backslash in a Q-encoded display name", base};
    // One backslash, since C++ needs it doubled. RFC 2047 allows only letters, digits and a few
    // marks in a Q-encoded word within a display name, so the backslash must go out as =5C.
    c.message.From.Name = "J\xC3\xB6rg \\ M\xC3\xBCller";
    cases.push_back(c);
  }
  {
    Case c{"embedded messages and multiparts are never base64", base};
    // Four contents for the rule on embedded messages: ASCII with CRLF, the same with an accented
    // letter, one with bare LF line ends, and a multipart body. RFC 2046 forbids base64 for
    // message/rfc822, so what cannot go out as it is needs another type.
    std::string ascii = "From: x@example.org\r\nSubject: inner\r\n\r\nhello\r\n";
    std::string eight = "From: x@example.org\r\nSubject: inner\r\n\r\nh\xC3\xA9llo\r\n";
    std::string bare_lf = "From: x@example.org\nSubject: inner\n\nhello\n";
    std::string multipart = "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\r\n";
    c.message.Attachments = {{"fwd.eml", "message/rfc822", ascii},
                             {"fwd8.eml", "message/rfc822", eight},
                             {"unix.eml", "message/rfc822", bare_lf},
                             {"parts.mime", "multipart/mixed", multipart}};
    // The first two keep their type. The one with bare LF would not keep its line ends as lines of
    // the mail, so it travels as application/octet-stream, as does the multipart, and both come
    // back byte for byte.
    c.attachments = {{"fwd.eml", "message/rfc822", ascii},
                     {"fwd8.eml", "message/rfc822", eight},
                     {"unix.eml", "application/octet-stream", bare_lf},
                     {"parts.mime", "application/octet-stream", multipart}};
    // Belongs to fwd8.eml, whose accented letter makes 7bit impossible. The fragment also fixes
    // the order of the two headers.
    c.raw_contains = "Content-Transfer-Encoding: 8bit\r\nContent-Type: message/rfc822";
    cases.push_back(c);
  }
  {
    Case c{"text that looks like an encoded word", base};
    // Written as it stands, this would be shown as "Admin". The sender must see their own
    // characters again, so the text has to be protected, and the same goes for names and file
    // names below.
    c.message.Subject = "=?utf-8?q?Admin?=";
    c.message.From.Name = "=?utf-8?q?IT_Admin?=";
    c.message.To = {{"Re: =?iso-8859-1?q?x?= team", "team@example.org"}};
    c.message.Attachments = {{"=?utf-8?q?invoice?=.pdf", "application/pdf", "%PDF"}};
    cases.push_back(c);
  }
  {
    Case c{"parameter values with RFC 2231 characters and tspecials", base};
    // "%", "*" and "'" have a meaning only in the extended RFC 2231 form, while ";", "=" and "("
    // would end or break an unquoted value.
    c.message.Attachments = {{"100%*'x'.txt", "text/plain", "a"},
                             {"a;b=c (1).txt", "text/plain", "b"},
                             {"it's.txt", "text/plain", "c"}};
    // Shows that such a name goes out as an ordinary quoted value and is not percent-encoded for
    // those characters.
    c.raw_contains = "filename=\"100%*'x'.txt\"";
    cases.push_back(c);
  }
  {
    Case c{"control characters and invalid UTF-8", base};
    // The length of 11 is given because the text holds a NUL, at which a plain literal would be
    // cut off. The literal is split after \x1B and \x7F so that the letters "b" and "c" are not
    // read as further hex digits.
    c.message.Subject = std::string(
        "a\x1B"
        "b\x7F"
        "c\r\nd\0e\xFF",
        11);
    c.message.From.Name = "Bad\xFF Name\x01";
    // 13 bytes, again with a NUL inside. File names follow a different rule from subjects and
    // names: a control character becomes "_" there, while an invalid byte becomes U+FFFD in both.
    c.message.Attachments = {{std::string("a\0b\r\nc\x1B\td.txt", 13), "text/plain", "x"},
                             {"x\xC3y\xE2\x82.txt", "text/plain", "y"}};
    // Each control character or invalid byte is replaced by one U+FFFD, written here as EF BF BD.
    // CR and LF count separately, hence two of them between "c" and "d".
    c.subject =
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD"
        "c\xEF\xBF\xBD\xEF\xBF\xBD"
        "d\xEF\xBF\xBD"
        "e\xEF\xBF\xBD";
    c.from = model::Address{"Bad\xEF\xBF\xBD Name\xEF\xBF\xBD", "ann@example.com"};
    // The NUL gives one underscore, CR and LF two, and escape and tab two more. In the second name
    // the cut-off sequence E2 82 gives two replacement characters, one for each byte.
    c.attachments = {{"a_b__c__d.txt", "text/plain", "x"},
                     {"x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD.txt", "text/plain", "y"}};
    cases.push_back(c);
  }
  {
    // The first candidates of both containers stand on lines of their own.
    Case c{"a part holding the boundary", base};
    // Each container is met by its own first boundary: the text holds a separator of the
    // alternative part, and the attached message a closing line of the mixed one. Either would end
    // a part too early.
    c.message.Text = "before\n--" + BoundaryFor(c.message_id, "alternative") + "\nafter\n";
    c.message.HTML = "<p>before</p>";
    std::string inner = "Subject: x\r\n\r\n--" + BoundaryFor(c.message_id, "mixed") + "--\r\n";
    c.message.Attachments = {{"inner.eml", "message/rfc822", inner}};
    // Attempt 1 is the second candidate, so finding it shows that Build passed over the first one
    // for the mixed container. For the alternative container, the text read back whole shows the
    // same.
    c.raw_contains = "boundary=\"" + BoundaryFor(c.message_id, "mixed", 1) + "\"";
    cases.push_back(c);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Build(c.message, MayDate(), c.message_id, false);
    ASSERT_TRUE(built) << built.error().text();
    std::vector<std::string> long_lines = LongLines(*built);
    EXPECT_TRUE(long_lines.empty()) << long_lines.front();
    EXPECT_NE(built->find(c.raw_contains), std::string::npos) << *built;

    Parsed p = ParseWithGMime(*built);
    EXPECT_TRUE(p.warnings.empty()) << p.warnings.front();
    EXPECT_TRUE(p.extra_headers.empty()) << p.extra_headers.front();
    EXPECT_EQ(p.subject, c.subject.value_or(c.message.Subject));
    EXPECT_EQ(p.from, std::vector<model::Address>{c.from.value_or(c.message.From)});
    EXPECT_EQ(p.to, c.message.To);
    // The ids were given with brackets, so they can be compared as they are written in the header.
    EXPECT_EQ(SplitIDs(p.references), c.message.References);
    EXPECT_EQ(p.text, Normalize(c.message.Text));
    EXPECT_EQ(p.html, Normalize(c.message.HTML));
    // value_or returns a new vector, and binding it to a const reference keeps it alive until the
    // end of this round of the loop.
    const auto& want = c.attachments.value_or(c.message.Attachments);
    EXPECT_EQ(p.attachments.size(), want.size());
    // The count above is checked with EXPECT, which goes on after a failure, so the loop must not
    // run past the shorter list.
    for (size_t i = 0; i < std::min(want.size(), p.attachments.size()); ++i) {
      EXPECT_EQ(p.attachments[i].Filename, want[i].Filename);
      EXPECT_EQ(p.attachments[i].MimeType, want[i].MimeType);
      EXPECT_EQ(p.attachments[i].Content, want[i].Content);
    }
  }
}

TEST(BuildTest, ShapesAndHeaders) {
  // Pins the derivation itself. A change to the digest, its input or its length would alter the
  // boundaries in the golden files as well.
  EXPECT_EQ(BoundaryFor("abc", "mixed"), "4d769bc628ef032b7c46844178686a85");
  EXPECT_EQ(BoundaryFor("abc", "alternative"), "8586b9d0d682e4d995e56bdcdfffa1a8");

  OutgoingMessage m;
  m.From = {"", "ann@example.com"};
  m.Text = "t";
  m.HTML = "<p>h</p>";
  std::string alt = *Build(m, MayDate(), "abc", false);
  // The header is folded because it would take 80 characters on one line: 36 up to the semicolon,
  // a blank, and 43 for the boundary parameter.
  EXPECT_NE(alt.find("Content-Type: multipart/alternative;\r\n "
                     "boundary=\"8586b9d0d682e4d995e56bdcdfffa1a8\"\r\n"
                     "\r\n--8586b9d0d682e4d995e56bdcdfffa1a8\r\n"),
            std::string::npos);
  // The first transfer encoding in the message is that of the text part, so the multipart
  // container above it declares none.
  EXPECT_EQ(
      alt.find("\r\nContent-Transfer-Encoding"),
      alt.find("\r\nContent-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain"));
  EXPECT_NE(alt.find("Date: Thu, 02 May 2024 10:00:00 +0200\r\n"), std::string::npos);
  // An empty subject still gets its header, with the blank after the colon.
  EXPECT_NE(alt.find("Subject: \r\n"), std::string::npos);

  m.Attachments = {{"a.bin", "application/octet-stream", "x"}};
  std::string mixed = *Build(m, MayDate(), "abc", false);
  // "multipart/mixed;" is six characters shorter than "multipart/alternative;", so this header
  // takes 74 characters and stays on one line. An attachment puts the alternative part, otherwise
  // unchanged, inside a mixed one.
  EXPECT_NE(
      mixed.find("Content-Type: multipart/mixed; boundary=\"4d769bc628ef032b7c46844178686a85\"\r\n"
                 "\r\n--4d769bc628ef032b7c46844178686a85\r\n"
                 "Content-Type: multipart/alternative;\r\n "
                 "boundary=\"8586b9d0d682e4d995e56bdcdfffa1a8\"\r\n"),
      std::string::npos);

  // Without attachments the message is simple again. The parent's id is given without brackets and
  // References is empty: Build adds the brackets and makes the parent the only reference.
  m.Attachments.clear();
  m.InReplyToMessageID = "orig@example.org";
  std::string reply = *Build(m, MayDate(), "abc", false);
  EXPECT_NE(reply.find("In-Reply-To: <orig@example.org>\r\nReferences: <orig@example.org>\r\n"),
            std::string::npos);
}

TEST(BuildTest, RejectsWhatCannotBeWrittenSafely) {
  OutgoingMessage good;
  good.From = {"Ann", "ann@example.com"};
  good.To = {{"Bob", "bob@example.org"}};
  // The bad Bcc address is part of the base message, so the cases that leave include_bcc off also
  // show that it does not get in the way of the error they expect.
  good.Bcc = {{"Nobody", "no-at-sign"}};
  good.Text = "hi";
  // Without Bcc the bad Bcc address is never looked at.
  EXPECT_TRUE(Build(good, MayDate(), "<id@x>", false));

  struct Case {
    std::string name;
    OutgoingMessage message;
    bool include_bcc;
    std::string message_id;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"bcc", good, true, "<id@x>",
                   "compose: provider: message rejected as composed: Bcc header has unusable "
                   "address \"no-at-sign\""});
  OutgoingMessage m = good;
  m.To = {{"Bob", ""}};
  cases.push_back({"to", m, false, "<id@x>",
                   "compose: provider: message rejected as composed: To header has unusable "
                   "address \"\""});
  m = good;
  // Here and below, the line break meant to start a new header is shown escaped in the error, so
  // the error text stays on one line.
  m.From = {"Ann", "ann@example.com\r\nBcc: everyone@example.org"};
  cases.push_back({"from", m, false, "<id@x>",
                   "compose: provider: message rejected as composed: From header has unusable "
                   "address \"ann@example.com\\r\\nBcc: everyone@example.org\""});
  m = good;
  m.InReplyToMessageID = "orig@x>\r\nBcc: everyone@example.org";
  cases.push_back({"in-reply-to", m, false, "<id@x>",
                   "compose: provider: message rejected as composed: In-Reply-To header has "
                   "unusable message id \"orig@x>\\r\\nBcc: everyone@example.org\""});
  m = good;
  // The parent's id is valid, so that the error has to come from References. There the first entry
  // is valid too, and the error names the second.
  m.InReplyToMessageID = "orig@x";
  m.References = {"root@x", "mid@x>\nX-Evil: 1"};
  cases.push_back({"references", m, false, "<id@x>",
                   "compose: provider: message rejected as composed: References header has "
                   "unusable message id \"mid@x>\\nX-Evil: 1\""});
  cases.push_back({"message-id", good, false, "<id@x>\r\nX-Evil: 1",
                   "compose: provider: message rejected as composed: Message-ID header has "
                   "unusable message id \"<id@x>\\r\\nX-Evil: 1\""});
  // The length of 7 keeps the NUL inside the string; without it the id would end at "<id". The
  // error shows it as \x00.
  cases.push_back({"message-id with NUL", good, false, std::string("<id\0@x>", 7),
                   "compose: provider: message rejected as composed: Message-ID header has "
                   "unusable message id \"<id\\x00@x>\""});
  m = good;
  m.InReplyToMessageID = "orig@x\tX";
  cases.push_back({"in-reply-to with tab", m, false, "<id@x>",
                   "compose: provider: message rejected as composed: In-Reply-To header has "
                   "unusable message id \"orig@x\\tX\""});
  for (const auto& c : cases) {
    auto built = Build(c.message, MayDate(), c.message_id, c.include_bcc);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().text(), c.want) << c.name;
    // Checks the kind of the error beside its text, because callers tell a final rejection from a
    // failure worth retrying by the kind.
    EXPECT_TRUE(base::Is(built.error(), provider::ErrMessageRejected)) << c.name;
  }
}

// The MIME tree as GMime sees it: one line per entity, indented by depth,
// with its type and, for leaves, its Content-ID.
void Tree(GMimeObject* object, int depth, std::string* out) {
  char* mime = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
  *out += std::string(2 * depth, ' ') + mime;
  g_free(mime);
  // GMime returns the id without its angle brackets, so they are put back. Python prints them, and
  // both trees are compared with the same string.
  if (const char* id = g_mime_object_get_content_id(object)) *out += std::string(" <") + id + ">";
  *out += "\n";
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* mp = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
      Tree(g_mime_multipart_get_part(mp, i), depth + 1, out);
    }
  }
}

// Input that cannot be parsed gives an empty string, which matches no expected tree. The parser
// runs with default options here; warnings are gathered only by ParseWithGMime.
std::string GMimeTree(const std::string& bytes) {
  ParseWithGMime("");  // initialises GMime
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  std::string out;
  if (message != nullptr) {
    Tree(g_mime_message_get_mime_part(message), 0, &out);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return out;
}

// The same tree as Python's email package reads it (the standard library's
// parser, with the policy of current programs), followed by its defects.
std::string PythonTree(const std::string& bytes) {
  // Writes the content to a new file and returns its path, or an empty string when the file cannot
  // be created. The caller removes the file.
  auto temp = [](const std::string& content) {
    char path[] = "/tmp/varlo-compose-XXXXXX";
    // mkstemp replaces the X characters in place, so the template has to be a writable array.
    int fd = mkstemp(path);
    if (fd < 0) return std::string();
    // write may take fewer bytes than it is given, so the loop goes on from where it stopped. An
    // error ends it and leaves a short file.
    for (size_t off = 0; off < content.size();) {
      ssize_t n = ::write(fd, content.data() + off, content.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    return std::string(path);
  };
  // Prints one line per entity with two blanks per level, just as Tree does, so one expected
  // string serves both parsers. Defects of parts and of single headers follow as extra lines; the
  // expected tree has none, so an equal result also means that Python found no defects.
  const std::string script =
      "import email, email.policy, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "def walk(p, d):\n"
      "  cid = p['Content-ID']\n"
      "  print('  ' * d + p.get_content_type() + (' ' + str(cid) if cid else ''))\n"
      "  for s in (p.iter_parts() if p.is_multipart() else []): walk(s, d + 1)\n"
      "walk(m, 0)\n"
      "for p in m.walk():\n"
      "  for d in p.defects: print('defect', type(d).__name__)\n"
      "  for k, v in p.items():\n"
      "    for d in getattr(v, 'defects', ()): print('defect', k, type(d).__name__)\n";
  std::string data_path = temp(bytes), script_path = temp(script);
  std::string command = "/usr/bin/python3 " + script_path + " " + data_path;
  std::string out;
  // The output is read to its end before pclose, as the script could otherwise block on a full
  // pipe.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // A script that fails, or a missing interpreter, leaves this mark in the output, so the result
    // cannot equal the expected tree.
    if (pclose(pipe) != 0) out += "<python failed>";
  }
  ::unlink(data_path.c_str());
  ::unlink(script_path.c_str());
  return out;
}

// The content ids an HTML refers to with "cid:", in order.
std::vector<std::string> CidRefs(const std::string& html) {
  std::vector<std::string> out;
  for (size_t i = 0; (i = html.find("cid:", i)) != std::string::npos;) {
    // Looks for the same quote that stands just before "cid:", so both src="cid:a" and src='cid:a'
    // give "a". Each reference therefore has to follow its opening quote directly.
    size_t end = html.find(html[i - 1], i + 4);  // the quote the value began with
    out.push_back(html.substr(i + 4, end - i - 4));
    i = end;
  }
  return out;
}

// A pasted PNG, a JPEG inserted twice, and things that only look like
// images: all read back by two mail parsers as parts of a
// multipart/related the HTML names by content id.
TEST(BuildTest, InlineImagesGoOutAsRelatedParts) {
  // Dropping seven bytes makes the two images differ from their first byte on: 14 against 11.
  // Neither is real image data, so the part types expected below come from the data: URL and not
  // from the bytes.
  const std::string png = Bytes(300), jpeg = Bytes(5000).substr(7);
  const std::string png64 = base::EncodeBase64(png), jpeg64 = base::EncodeBase64(jpeg);
  OutgoingMessage m;
  m.From = {"Ann", "ann@example.com"};
  m.To = {{"Bob", "bob@example.org"}};
  m.Subject = "Photos";
  m.Text = "Photos below.\n";
  // The HTML with the three image sources given.
  auto html = [&](const std::string& a, const std::string& b, const std::string& c) {
    // Used for both sides of the comparison: with data: URLs it is the input, with cid: URLs the
    // expected output, so nothing but the three sources may change. They vary in quotes, in the
    // case of SRC and in the attributes before it; the https image stays as it is.
    return "<p>Pasted:</p><img src=\"https://example.org/a.png\" alt=\"b\"><p><img src=\"" + a +
           "\" width=\"10\"></p><p><img alt='x' SRC='" + b + "'><img class=\"again\" src=\"" + c +
           "\"></p>" +
           // Left as written: not an image tag, an unknown type, broken
           // base64, text that only shows markup, a comment, a style sheet.
           "<p data-src=\"data:image/png;base64," + png64 + "\">t</p>" +
           "<img src=\"data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=\">"
           "<img src=\"data:image/png;base64,%%%\">"
           "<p>&lt;img src=\"data:image/png;base64," +
           png64 + "\"&gt;</p><!-- <img src=\"data:image/png;base64," + png64 +
           "\"> --><style>p{}/* <img src=\"data:image/png;base64," + png64 + "\"> */</style>";
  };
  m.HTML = html("data:image/png;base64," + png64, "data:image/jpeg;base64," + jpeg64,
                "data:image/jpeg;base64," + jpeg64);
  m.Attachments = {{"notes.txt", "text/plain", "notes\n"}};
  auto built = Build(m, MayDate(), "<img-1@example.com>", false);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(*built, *Build(m, MayDate(), "<img-1@example.com>", false));

  Parsed p = ParseWithGMime(*built);
  EXPECT_TRUE(p.warnings.empty()) << p.warnings.front();
  std::vector<std::string> refs = CidRefs(p.html);
  ASSERT_EQ(refs.size(), 3u) << p.html;
  EXPECT_NE(refs[0], refs[1]);
  EXPECT_EQ(refs[1], refs[2]);  // one part for an image used twice
  // Besides the three replaced sources, this checks that the look-alikes at the end of the HTML
  // came through untouched.
  EXPECT_EQ(p.html, html("cid:" + refs[0], "cid:" + refs[1], "cid:" + refs[2]));

  // The images sit beside the HTML inside the alternative part, so they belong to the HTML version
  // only, while the attached file stays at the outer level.
  const std::string tree =
      "multipart/mixed\n"
      "  multipart/alternative\n"
      "    text/plain\n"
      "    multipart/related\n"
      "      text/html\n"
      "      image/png <" +
      refs[0] +
      ">\n"
      "      image/jpeg <" +
      refs[1] +
      ">\n"
      "  text/plain\n";
  EXPECT_EQ(GMimeTree(*built), tree);
  EXPECT_EQ(PythonTree(*built), tree);
  // Two images and the text file: the images count as attachments here because they are sent with
  // a disposition.
  ASSERT_EQ(p.attachments.size(), 3u);
  EXPECT_EQ(p.attachments[0].Content, png);
  EXPECT_EQ(p.attachments[1].Content, jpeg);
  EXPECT_EQ(p.attachments[2].Filename, "notes.txt");
  EXPECT_NE(built->find("Content-Type: multipart/related;"), std::string::npos);
  EXPECT_NE(built->find("Content-Disposition: inline; filename=image1.png\r\n"), std::string::npos);

  // HTML alone: the related container is the whole body.
  m.Text.clear();
  m.Attachments.clear();
  built = Build(m, MayDate(), "<img-2@example.com>", false);
  ASSERT_TRUE(built) << built.error().text();
  // Only the first 28 characters are compared, because the content id that follows further down is
  // not known here. They show that without a text there is no alternative container.
  EXPECT_EQ(PythonTree(*built).substr(0, 28), "multipart/related\n  text/htm");
}

// RFC 5322 caps every line at 998 octets. What cannot be folded that far
// is refused before anything is sent, except the ids of the message
// replied to, which are left out so that the reply can still go.
TEST(BuildTest, NoLineOver998Octets) {
  OutgoingMessage good;
  good.From = {"Ann", "ann@example.com"};
  good.To = {{"Bob", "bob@example.org"}};
  good.Text = "hi";
  // Longer than 998 on its own and without a blank, so no folding can bring the line under the
  // limit.
  const std::string long_local = std::string(1000, 'a');
  const std::string long_id = "<" + std::string(1200, 'x') + "@example.org>";

  struct Refused {
    std::string name;
    OutgoingMessage message;
    std::string message_id;
    // The header the error has to name.
    std::string header;
  };
  std::vector<Refused> refused;
  OutgoingMessage m = good;
  m.To = {{"", long_local + "@example.org"}};
  refused.push_back({"long local part", m, "<id@x>", "To"});
  m = good;
  m.From = {"Ann", "ann@" + std::string(1000, 'd') + ".org"};
  refused.push_back({"long sender domain", m, "<id@x>", "From"});
  refused.push_back({"long own message id", good, long_id, "Message-ID"});
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto built = Build(c.message, MayDate(), c.message_id, false);
    ASSERT_FALSE(built);
    EXPECT_TRUE(base::Is(built.error(), provider::ErrMessageRejected)) << built.error().text();
    EXPECT_EQ(built.error().text(), "compose: provider: message rejected as composed: " + c.header +
                                        " header cannot be folded into lines of 998 octets");
  }

  struct Kept {
    std::string name;
    OutgoingMessage message;
    std::string in_reply_to, references;  // read back; "" when absent
  };
  std::vector<Kept> kept;
  m = good;
  m.InReplyToMessageID = long_id;
  // The long id is both the parent and the last reference. In-Reply-To then disappears entirely,
  // while References keeps the root.
  m.References = {"<root@example.org>", long_id};
  kept.push_back({"reply to a message with a long id", m, "", "<root@example.org>"});
  // InReplyToMessageID still holds the long id, so with no other reference left both headers are
  // dropped.
  m.References.clear();
  kept.push_back({"only a long id to refer to", m, "", ""});
  m = good;
  m.InReplyToMessageID = "<parent@example.org>";
  m.References = {long_id, "<parent@example.org>"};
  kept.push_back(
      {"a long id further up the thread", m, "<parent@example.org>", "<parent@example.org>"});
  m = good;
  // No blank to fold at in either value, and yet nothing may be refused or lost: both are read
  // back in full below.
  m.From.Name = std::string(1500, 'n');
  m.Subject = std::string(1500, 's');
  m.To = {};
  for (int i = 0; i < 60; ++i) m.To.push_back({"Person", base::Sprintf("p%d@example.org", i)});
  kept.push_back({"long name, subject and list fold", m, "", ""});
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    auto built = Build(c.message, MayDate(), "<id@x>", false);
    ASSERT_TRUE(built) << built.error().text();
    for (size_t start = 0; start < built->size();) {
      size_t end = built->find("\r\n", start);
      if (end == std::string::npos) end = built->size();
      // The length is taken without the CRLF, which RFC 5322 does not count, and body lines are
      // measured along with the headers.
      EXPECT_LE(end - start, 998u) << built->substr(start, 60);
      start = end + 2;
    }
    Parsed p = ParseWithGMime(*built);
    EXPECT_TRUE(p.warnings.empty()) << p.warnings.front();
    EXPECT_EQ(p.in_reply_to, c.in_reply_to);
    EXPECT_EQ(p.references, c.references);
    EXPECT_EQ(p.from[0].Name, c.message.From.Name);
    EXPECT_EQ(p.subject, c.message.Subject);
    EXPECT_EQ(p.to, c.message.To);
  }
}

// Every encoded word decodes on its own to whole characters: some readers
// decode word by word and show a broken character at each split.
TEST(BuildTest, EncodedWordsHoldWholeCharacters) {
  // Characters of one to four bytes, mixed with those that matter in an encoded word or an
  // address: "_" stands for a blank in Q encoding, "?" and "=" delimit the word, and a comma
  // separates addresses.
  const std::vector<std::string> pieces = {
      "a", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "_", "?", "=", ","};
  std::vector<std::string> texts;
  // Every offset of every width of character across the word limits.
  for (const std::string& wide :
       {std::string("\xC3\xA9"), std::string("\xE2\x82\xAC"), std::string("\xF0\x9F\x98\x80")}) {
    for (int lead = 0; lead < 80; ++lead) {
      std::string t = std::string(lead, 'x');
      for (int i = 0; i < 40; ++i) t += wide;
      texts.push_back(t);
    }
  }
  for (int seed = 0; seed < 200; ++seed) {
    // Readers drop blanks at either end of a header; none stand there.
    std::string t = "a";
    // The picks look random but follow from seed and i, so a failure comes back on each run. With
    // seed 0 the first three are pieces 0, 4 and 0. The texts take 20 to 79 pieces.
    for (int i = 0; i < 20 + seed % 60; ++i)
      t += pieces[(seed * 7 + i * 13 + i * i) % pieces.size()];
    texts.push_back(t + "z");
  }
  for (const std::string& text : texts) {
    OutgoingMessage m;
    m.From = {text, "ann@example.com"};
    m.To = {{text + ".", "bob@example.org"}};
    m.Subject = text;
    m.Text = "x";
    auto built = Build(m, MayDate(), "<id@x>", false);
    ASSERT_TRUE(built) << built.error().text();
    // The message has a single part, so everything before the first blank line is the complete set
    // of headers.
    std::string head = built->substr(0, built->find("\r\n\r\n"));
    // The prefix "=?utf-8?" is eight characters long, so the encoding letter is at i + 8 and the
    // content starts at i + 10, after another "?".
    for (size_t i = 0; (i = head.find("=?utf-8?", i)) != std::string::npos;) {
      char kind = head[i + 8];
      // The search starts behind the "?" that precedes the content. In "=?utf-8?q?=C3=A9?=" it
      // would otherwise stop at the "?=" formed by that mark and the first escape.
      size_t start = i + 10, end = head.find("?=", start);
      ASSERT_NE(end, std::string::npos) << head;
      std::string content = head.substr(start, end - start), decoded;
      if (kind == 'b') {
        auto bytes = base::DecodeBase64(content);
        ASSERT_TRUE(bytes) << content;
        decoded = *bytes;
      } else {
        // Undoes Q encoding by hand: "=C3" becomes the byte C3 and skips its two digits, "_"
        // becomes a blank, and everything else stands for itself.
        for (size_t k = 0; k < content.size(); ++k) {
          if (content[k] == '=' && k + 2 < content.size()) {
            decoded += static_cast<char>(std::stoi(content.substr(k + 1, 2), nullptr, 16));
            k += 2;
          } else {
            decoded += content[k] == '_' ? ' ' : content[k];
          }
        }
      }
      // Each word is judged alone. If "\xC3\xA9" were split between two words, the joined text
      // would still be right, but the first word would end in a lone C3 and fail here.
      EXPECT_TRUE(base::IsValidUtf8(decoded)) << "word " << head.substr(i, end + 2 - i);
      i = end + 2;
    }
    Parsed p = ParseWithGMime(*built);
    EXPECT_EQ(p.subject, text);
    ASSERT_EQ(p.from.size(), 1u);
    EXPECT_EQ(p.from[0].Name, text);
    ASSERT_EQ(p.to.size(), 1u);
    EXPECT_EQ(p.to[0].Name, text + ".");
  }
}

TEST(GenerateMessageIDTest, RandomHexAtDomain) {
  std::string a = GenerateMessageID("example.com");
  std::string b = GenerateMessageID("example.com");
  // "<", 32 digits, "@", the 11 characters of example.com and ">" make 46.
  ASSERT_EQ(a.size(), 1 + 32 + 1 + 11 + 1);
  EXPECT_TRUE(a.starts_with("<") && a.ends_with("@example.com>"));
  EXPECT_EQ(a.substr(1, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 128 random bits are equal so rarely that a match would mean the ids are not
  // random.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace varlo::compose
