// Attachment download against Dovecot: the part alone through the body
// structure, the whole message where that cannot work, and the failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/provider/imap/peers_test.h"

namespace varlo::imapprovider {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// multipart/mixed: an alternative of two text parts, then a mixed part
// holding a PDF. The PDF is the third leaf of the walk, at path 2.1.
const std::string kNested =
    "From: a@example.test\r\nTo: b@example.test\r\nSubject: nested\r\n"
    "Message-ID: <nested@example.test>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
    "--alt\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
    "--alt\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--alt--\r\n"
    "--outer\r\nContent-Type: multipart/mixed; boundary=\"inner\"\r\n\r\n"
    "--inner\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKcGRm\r\n--inner--\r\n--outer--\r\n";

const std::string kSinglePDF =
    "From: a@example.test\r\nTo: b@example.test\r\nSubject: only a pdf\r\n"
    "Message-ID: <single@example.test>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: application/pdf; name=\"only.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"only.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKcGRm\r\n";

TEST(DownloadAttachment, SectionOrWholeMessage) {
  auto dovecot = dovecottest::Server::Start();
  SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
  auto direct = Direct(**dovecot);
  ASSERT_TRUE(direct);
  uint32_t nested = Append(*direct, "INBOX", kNested);
  uint32_t single = Append(*direct, "INBOX", kSinglePDF);
  auto wire = std::make_shared<Wire>();
  auto adapter = AdapterFor(**dovecot, 1, wire);
  auto bg = base::Context::Background();
  ASSERT_TRUE(adapter->ListFolders(bg));  // the shared connection exists
  auto select = direct->Select("INBOX");
  ASSERT_TRUE(select->Wait());
  uint32_t v = select->Data().UIDValidity;

  // Nested: the part's own section, never the whole message.
  wire->Clear();
  auto pdf = adapter->DownloadAttachment(bg, encodeMessageID(v, "INBOX", nested), "3");
  ASSERT_TRUE(pdf) << pdf.error().text();
  EXPECT_EQ(pdf->Content, "%PDF-1.4\npdf");
  EXPECT_EQ(pdf->Part.ProviderPartID, "3");
  EXPECT_EQ(pdf->Part.Filename, "report.pdf");
  EXPECT_EQ(pdf->Part.MimeType, "application/pdf");
  EXPECT_THAT(wire->Text(), HasSubstr("BODY.PEEK[2.1.MIME] BODY.PEEK[2.1]"));
  EXPECT_THAT(wire->Text(), Not(HasSubstr("BODY.PEEK[]")));
  // It ran on a connection of its own beside the shared one.
  EXPECT_EQ(wire->Count("Logged in"), 1u);

  // Single part: the structure is not multipart, the whole message comes.
  wire->Clear();
  auto only = adapter->DownloadAttachment(bg, encodeMessageID(v, "INBOX", single), "1");
  ASSERT_TRUE(only) << only.error().text();
  EXPECT_EQ(only->Content, "%PDF-1.4\npdf");
  EXPECT_THAT(wire->Text(), HasSubstr("BODY.PEEK[]"));

  // The inline text body is no attachment: the section does not parse as
  // one, the whole message is read and says so.
  auto text = adapter->DownloadAttachment(bg, encodeMessageID(v, "INBOX", nested), "1");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "imap: part 1 of message is not an attachment");

  // Downloads never mark mail read.
  for (const Stored& m : Messages(*direct, "INBOX")) {
    EXPECT_THAT(m.flags, Not(::testing::Contains("\\Seen"))) << m.uid;
  }

  // An id from before a UIDVALIDITY reset names whatever now has its UID:
  // not found, though the UID exists.
  auto stale = adapter->DownloadAttachment(bg, encodeMessageID(v + 1, "INBOX", nested), "3");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), provider::ErrMessageNotFound)) << stale.error().text();

  // Gone from the server: not found; a bad id touches nothing.
  auto gone = adapter->DownloadAttachment(bg, encodeMessageID(v, "INBOX", 999), "1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), provider::ErrMessageNotFound)) << gone.error().text();
  auto bad = adapter->DownloadAttachment(bg, "INBOX/1", "1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "imap: bad provider id \"INBOX/1\"");

  // Later downloads reused that connection.
  EXPECT_EQ(wire->Count("Logged in"), 0u);
  EXPECT_TRUE(adapter->Close());
}

}  // namespace
}  // namespace varlo::imapprovider
