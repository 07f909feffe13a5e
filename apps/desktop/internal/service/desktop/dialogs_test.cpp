/*
 * Runs ScriptedDialogs through the calls a service would make, with answers pushed by hand or read
 * from JSON. Besides the results, the tests check Pending, which tells whether a failed call used
 * up its answer.
 */
#include "internal/service/desktop/dialogs.h"

#include <gtest/gtest.h>

#include "internal/repo/testdb.h"

namespace varlo::service {
namespace {

using repo::testing::Bg;

TEST(ScriptedDialogsTest, AnswersInOrderAndRecordsWhatWasAsked) {
  ScriptedDialogs d;
  d.AnswerSave("/tmp/a.pdf");
  d.AnswerFolder("");
  d.Fail("save", "gtk: no display");
  d.AnswerMessage();

  SaveDialogOptions save{.Title = "Export as PDF",
                         .DefaultFilename = "Email.pdf",
                         .Filters = {{"PDF document", "*.pdf"}}};
  EXPECT_EQ(d.SaveFile(Bg(), save).value(), "/tmp/a.pdf");
  EXPECT_EQ(d.ChooseFolder(Bg(), {.Title = "Save attachments"}).value(), "");
  // The second save takes the third answer, since the folder dialog used the second. Its error
  // text comes back without a prefix.
  auto failed = d.SaveFile(Bg(), save);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "gtk: no display");
  EXPECT_TRUE(d.ShowMessage(Bg(), {MessageKind::kError, "Couldn't export PDF", "x"}));

  ASSERT_EQ(d.Saves().size(), 2u);
  EXPECT_EQ(d.Saves()[0], save);
  EXPECT_EQ(d.Folders()[0].Title, "Save attachments");
  EXPECT_EQ(d.Messages()[0].Title, "Couldn't export PDF");
  EXPECT_EQ(d.Pending(), 0u);
}

TEST(ScriptedDialogsTest, AnAnswerForAnotherDialogIsNotUsed) {
  ScriptedDialogs d;
  d.AnswerFolder("/tmp");
  auto r = d.SaveFile(Bg(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dialogs: no scripted answer for save dialog");
  EXPECT_EQ(d.Pending(), 1u);
  // The folder answer is still at the front, so a message dialog fails as well.
  EXPECT_FALSE(d.ShowMessage(Bg(), {}));
}

TEST(ScriptedDialogsTest, AnEndedContextEndsTheDialog) {
  ScriptedDialogs d;
  d.AnswerSave("/tmp/a");
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  cancel();
  EXPECT_FALSE(d.SaveFile(ctx, {}));
  // The context had ended before the call, so "/tmp/a" was never taken from the queue.
  EXPECT_EQ(d.Pending(), 1u);
}

TEST(ScriptedDialogsTest, ReadsAScript) {
  auto d = ScriptedDialogsFromJSON(
      R"([{"kind":"save","path":"/tmp/x.zip"},{"kind":"folder"},{"kind":"message","error":"boom"}])");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)->SaveFile(Bg(), {}).value(), "/tmp/x.zip");
  EXPECT_EQ((*d)->ChooseFolder(Bg(), {}).value(), "");
  EXPECT_EQ((*d)->ShowMessage(Bg(), {}).error().text(), "boom");

  // In turn: an object instead of an array, an entry that is no object, an unknown kind, a number
  // as path, cut-off text and empty text.
  for (const char* bad :
       {"{}", "[1]", R"([{"kind":"open"}])", R"([{"kind":"save","path":3}])", "[", ""}) {
    auto r = ScriptedDialogsFromJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("dialogs: script: ")) << r.error().text();
  }
}

}  // namespace
}  // namespace varlo::service
