/*
 * Checks that the path and length recorded for a cached copy survive when the message's
 * attachments are stored again with newer figures.
 */
#include "internal/repo/attachment_copies.h"

#include <gtest/gtest.h>

#include "internal/repo/mailworld_testutil.h"
#include "internal/repo/messages.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::MailWorld;

TEST(AttachmentCopiesTest, TheRecordOutlivesANewerReportFromTheServer) {
  MailWorld w;
  w.Thread("t1");
  w.Message({.id = "m1", .thread = "t1", .date = "09:00"});
  Messages messages(w.db());
  AttachmentCopies copies(w.db());
  ASSERT_TRUE(messages.ReplaceAttachments(
      Bg(), "m1", {{.ID = "at_1", .ProviderPartID = "1", .Filename = "a.pdf", .Size = 700}}));
  EXPECT_EQ(copies.RecordedSize(Bg(), "at_1").value(), -1);

  // 512 differs from both reported sizes, 700 and 701, so reading the wrong column would show up.
  ASSERT_TRUE(copies.Record(Bg(), "at_1", "/data/attachments/a1/at_1/a.pdf", 512));
  EXPECT_TRUE(copies.Record(Bg(), "at_none", "/x", 1));
  // Sync stores the message again with the server's figure for the part.
  ASSERT_TRUE(messages.ReplaceAttachments(
      Bg(), "m1", {{.ID = "at_new", .ProviderPartID = "1", .Filename = "a.pdf", .Size = 701}}));
  // The second store offered the id at_new for the same part and filename, yet at_1 still answers:
  // the existing row kept its id and its copy.
  EXPECT_EQ(copies.RecordedSize(Bg(), "at_1").value(), 512);
  EXPECT_EQ(messages.GetAttachment(Bg(), "at_1").value().LocalPath,
            "/data/attachments/a1/at_1/a.pdf");
  EXPECT_TRUE(base::Is(copies.RecordedSize(Bg(), "at_none").error(), db::ErrNoRows));
}

}  // namespace
}  // namespace varlo::repo
