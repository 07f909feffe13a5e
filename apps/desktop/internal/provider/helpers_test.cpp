/*
 * Checks the provider helpers with tables of inputs and wanted results, and then two things those
 * helpers do not define: Attachment's InlineOnly and the shared provider errors. The table loops
 * use EXPECT and print the input, so one failing row does not stop the others and can be told
 * apart. A new edge case for a table test needs only a new row.
 */
#include "internal/provider/helpers.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace varlo::provider {
namespace {

// The row with an empty "METHOD:" before "METHOD:CANCEL" fixes that the first match wins even when
// it has no value. "METHOD" alone has six characters, one short of the prefix.
TEST(MethodFromICSTest, FirstMethodLineDecides) {
  struct Case {
    std::string ics;
    std::string want;
  } cases[] = {
      {"BEGIN:VCALENDAR\r\nmethod: request\r\nEND:VCALENDAR\r\n", "REQUEST"},
      {"BEGIN:VCALENDAR\nVERSION:2.0\nEND:VCALENDAR", ""},
      {"BEGIN:VCALENDAR\r\nMETHOD:\r\nMETHOD:CANCEL\r\n", ""},
      {"  Method:Reply  ", "REPLY"},
      // A folded continuation is not joined to its line.
      {"METHOD:PUB\r\n LISH\r\n", "PUB"},
      {"", ""},
      {"METHOD", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MethodFromICS(c.ics), c.want) << c.ics;
  }
}

// "spam" is a result but not an accepted input, so the mapping must be applied once: "junk" gives
// "spam", and a second pass would give "custom".
TEST(NormalizeRoleTest, MapsServerRoles) {
  struct Case {
    std::string in, want;
  } cases[] = {{"junk", "spam"},       {"inbox", "inbox"}, {"Inbox", "custom"},  {"spam", "custom"},
               {"", "custom"},         {"sent", "sent"},   {"drafts", "drafts"}, {"trash", "trash"},
               {"archive", "archive"}, {"all", "custom"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeRole(c.in), c.want) << c.in;
}

// The wanted strings are UTF-8 bytes: the single byte E9 of ISO-8859-1 becomes C3 A9. In the row
// with "=? here" no further "?" follows, so the loop stops and the text comes out as it went in.
TEST(DecodeDisplayNameTest, DecodesOrLeavesUnchanged) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"=?UTF-8?Q?Andr=C3=A9?=", "Andr\xC3\xA9"},
      {"=?iso-8859-1?q?Andr=E9_Lef=E8vre?=", "Andr\xC3\xA9 Lef\xC3\xA8vre"},
      {"=?utf-8?B?SsO8cmdlbg==?= Smith", "J\xC3\xBCrgen Smith"},
      // White space between adjacent words disappears, other text stays.
      {"=?utf-8?q?Ann?= =?utf-8?q?_Lee?=", "Ann Lee"},
      {"Dr. =?utf-8?q?Ann?=", "Dr. Ann"},
      {"=?windows-1251?B?yOLg7Q==?=", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
      {"Plain \"name\" =? here", "Plain \"name\" =? here"},
      {"No words at all", "No words at all"},
      // An unknown character set leaves the whole name as it came.
      {"Ann =?x-unknown-cs?q?L=E9e?=", "Ann =?x-unknown-cs?q?L=E9e?="},
      {"=?../../tmp/evil?q?x?=", "=?../../tmp/evil?q?x?="},
      // A broken word is kept as written, the good one still decoded.
      {"=?utf-8?b?@@@?= =?utf-8?q?ok?=", "=?utf-8?b?@@@?= ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeDisplayName(c.in), c.want) << c.in;
}

// The id in the HTML has "%2D" for "-" and the attachment's id has angle brackets, so the first
// check passes only if both are normalized.
TEST(HasDownloadableAttachmentTest, InlineImagesDoNotCount) {
  const std::string html = R"(<p><img src="cid:logo%2Done@example.com"></p>)";
  Attachment logo{"2", "<logo-one@example.com>", "logo.png", "image/png", 100};
  EXPECT_FALSE(HasDownloadableAttachment(html, {logo}));
  // Upper-case "CID:" and single quotes must be recognised as well.
  EXPECT_FALSE(HasDownloadableAttachment("<IMG SRC='CID:logo-one@example.com'>", {logo}));

  // Only the type differs from the logo: a PDF counts although the HTML refers to its id.
  Attachment pdf = logo;
  pdf.MimeType = "application/pdf";
  EXPECT_TRUE(HasDownloadableAttachment(html, {pdf}));

  // An image counts when its id is not in the HTML, even beside one that is shown inline.
  Attachment other{"3", "<elsewhere@example.com>", "photo.png", "image/png", 100};
  EXPECT_TRUE(HasDownloadableAttachment(html, {logo, other}));

  // With no content id the HTML has no way to refer to the part, so it counts.
  Attachment no_cid{"4", "", "photo.png", "image/png", 100};
  EXPECT_TRUE(HasDownloadableAttachment(html, {no_cid}));

  // Parts without a file name never count, whatever they are.
  Attachment nameless{"5", "", "", "application/pdf", 100};
  EXPECT_FALSE(HasDownloadableAttachment("", {nameless}));
  EXPECT_FALSE(HasDownloadableAttachment("", {}));
}

// The cases differ only in file name and content id: adding a name or taking away the id turns the
// answer to false.
TEST(AttachmentTest, InlineOnly) {
  EXPECT_TRUE((Attachment{"1", "<a@b>", "", "image/png", 1}).InlineOnly());
  EXPECT_FALSE((Attachment{"1", "<a@b>", "a.png", "image/png", 1}).InlineOnly());
  EXPECT_FALSE((Attachment{"1", "", "", "image/png", 1}).InlineOnly());
}

// Wrapping with %w keeps the original error findable, while a new error with the very same text
// does not match. Callers must therefore test with base::Is and not compare texts.
TEST(SharedErrorsTest, RecognisedThroughWrapsOnlyByIdentity) {
  base::Error wrapped = base::Errorf("gmail: threads get: %w", ErrAuthenticationFailed);
  EXPECT_TRUE(base::Is(wrapped, ErrAuthenticationFailed));
  EXPECT_EQ(wrapped.text(), "gmail: threads get: provider: authentication failed");
  base::Error lookalike = base::Error::New("provider: authentication failed");
  EXPECT_FALSE(base::Is(lookalike, ErrAuthenticationFailed));

  EXPECT_EQ(ErrThreadNotFound.text(), "provider: thread not found");
  EXPECT_EQ(ErrMessageNotFound.text(), "provider: message not found");
  EXPECT_EQ(ErrSyncTokenExpired.text(), "provider: sync token expired");
  EXPECT_EQ(ErrDraftNotFound.text(), "provider: draft not found");
  EXPECT_EQ(ErrMessageRejected.text(), "provider: message rejected as composed");
  EXPECT_EQ(ErrThrottled.text(), "provider: throttled");
}

}  // namespace
}  // namespace varlo::provider
