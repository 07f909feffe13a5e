/*
 * Exercises draft attachments against files in a temporary data directory, the test database and a
 * fake provider, checking both the stored rows and the bytes on disk. The base fixture starts a
 * draft on a Compose whose desktop hooks record what they are given. The derived fixture seeds a
 * received message's attachment rows together with the server's bytes, then calls the copying step
 * directly. The content id cases need neither, since they call pure string functions.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/localstorage/testdir.h"
#include "internal/service/attachments/attachments.h"
#include "internal/service/compose/composetest.h"

namespace varlo::service {
namespace {

namespace fs = std::filesystem;
using repo::testing::Bg;
using testing::ComposeWorld;

// Reads a whole file; the mode of a path (0 when it is missing).
constexpr auto ReadFile = localstorage::testing::TempDirTest::Read;
constexpr auto FileMode = localstorage::testing::TempDirTest::Mode;

class DraftAttachments : public ComposeWorld, public ::testing::Test {
 protected:
  // The hooks must be in env before Compose is built, because env is moved into it. The draft is
  // started on this same Compose, so every later call in a test runs with the recording hooks.
  void SetUp() override {
    fake = Account("a1", "imap", {{"drafts", "Drafts"}});
    BuildCompose();
    ComposeEnv env;
    env.clock = [this] { return h.clockNow(); };
    env.desktop.open = [this](const std::string& p) {
      opened.push_back(p);
      return base::Ok();
    };
    env.desktop.copyFileToClipboard = [this](const std::string& p) { copied.push_back(p); };
    // Only the dialog is scripted here: saveBytesAs still writes the bytes, so a test can read the
    // chosen destination back.
    env.desktop.saveBytesAs = [this](const base::Context& ctx, const std::string& name,
                                     std::string_view bytes) {
      return saveBytesAs(ctx, dialogs, name, bytes);
    };
    compose = std::make_unique<Compose>(h.t.db(), *h.runner, *settings, data.path(), CtxFn(),
                                        std::move(env));
    draft = compose->StartDraft({"a1"}).value();
  }

  // Takes plain bytes and encodes them, as AddAttachment accepts only base64.
  base::Result<model::DraftAttachment> Add(const std::string& name, const std::string& content) {
    return compose->AddAttachment({draft.ID, name, "text/plain", base::EncodeBase64(content)});
  }
  std::string Tree() { return data.path() + "/draft_attachments"; }

  std::shared_ptr<providertest::FakeProvider> fake;
  model::Draft draft;
  ScriptedDialogs dialogs;
  std::vector<std::string> opened, copied;
};

TEST_F(DraftAttachments, AddWritesEachFileIntoAFolderOfItsOwn) {
  // Both separators in the name become underscores on disk, while the row keeps the name as typed.
  // Adding the same name twice shows that the attachment id in the path keeps the files apart.
  auto first = Add("a/b\\c.txt", "hello");
  ASSERT_TRUE(first) << first.error().text();
  auto second = Add("a/b\\c.txt", "other");
  ASSERT_TRUE(second);

  EXPECT_TRUE(first->ID.starts_with("da_"));
  EXPECT_EQ(first->Filename, "a/b\\c.txt");
  EXPECT_EQ(first->Size, 5);
  EXPECT_EQ(first->LocalPath, Tree() + "/" + draft.ID + "/" + first->ID + "/a_b_c.txt");
  EXPECT_NE(second->LocalPath, first->LocalPath);
  EXPECT_EQ(ReadFile(first->LocalPath), "hello");
  EXPECT_EQ(ReadFile(second->LocalPath), "other");
  EXPECT_EQ(FileMode(first->LocalPath), 0600u);
  EXPECT_EQ(FileMode(fs::path(first->LocalPath).parent_path()), 0700u);
  EXPECT_EQ(Draft(draft.ID).Attachments.size(), 2u);
}

TEST_F(DraftAttachments, AddRefusesBadContentAndOversizedFiles) {
  // This is "hello" without its closing "=", so the decoder refuses it for the missing padding.
  auto bad = compose->AddAttachment({draft.ID, "a.txt", "text/plain", "aGVsbG8"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("illegal base64 data"), std::string::npos);

  // Both have the same encoded length; only the larger is over the limit.
  std::string limit(26'214'400, 'x');
  // 26,214,400 bytes fill 8,738,134 groups of three, the last one padded, which makes 34,952,536
  // characters. One byte more still fits the last group, so only the check on the decoded length
  // can tell the two apart.
  auto accepted = Add("big.bin", limit);
  ASSERT_TRUE(accepted) << accepted.error().text();
  limit.push_back('x');
  auto refused = Add("bigger.bin", limit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "compose: attachment is larger than 25 MB");
  // 40,000,000 characters exceed the 34,952,536 allowed, so this is refused on its encoded length,
  // before decoding.
  auto huge = compose->AddAttachment({draft.ID, "x", "", std::string(40'000'000, 'A')});
  EXPECT_EQ(huge.error().text(), "compose: attachment is larger than 25 MB");

  EXPECT_EQ(Draft(draft.ID).Attachments.size(), 1u);
  int files = 0;
  // Counts regular files only, since the walk also yields folders. One file means the refused
  // calls wrote nothing.
  for (auto it = fs::recursive_directory_iterator(Tree()); it != fs::end(it); ++it) {
    files += it->is_regular_file();
  }
  EXPECT_EQ(files, 1);

  auto unknown = compose->AddAttachment({"d_missing", "a.txt", "", "aGk="});
  EXPECT_TRUE(base::Is(unknown.error(), db::ErrNoRows));
}

TEST_F(DraftAttachments, RemoveTakesTheFileAndItsFolder) {
  auto a = Add("a.txt", "hello").value();
  auto b = Add("b.txt", "bye").value();
  // The row is looked up before anything is deleted, so an unknown id fails and leaves the other
  // files alone.
  EXPECT_TRUE(base::Is(compose->RemoveAttachment("da_missing").error(), db::ErrNoRows));
  EXPECT_TRUE(fs::exists(a.LocalPath));

  ASSERT_TRUE(compose->RemoveAttachment(a.ID));
  EXPECT_FALSE(fs::exists(fs::path(a.LocalPath).parent_path()));
  EXPECT_TRUE(fs::exists(b.LocalPath));
  EXPECT_EQ(Draft(draft.ID).Attachments, std::vector<model::DraftAttachment>{b});
}

TEST_F(DraftAttachments, OpenCopyAndSaveUseTheDraftsFile) {
  // The slash is replaced, so the name cannot climb out of the attachment's folder; the same
  // cleaned name is offered in the save dialog below.
  auto a = Add("../notes.txt", "hello").value();
  ASSERT_TRUE(compose->OpenAttachment(a.ID));
  ASSERT_TRUE(compose->CopyAttachmentToClipboard(a.ID));
  EXPECT_EQ(opened, std::vector<std::string>{a.LocalPath});
  EXPECT_EQ(copied, std::vector<std::string>{a.LocalPath});

  // An empty answer stands for a cancelled dialog, which gives an empty path and not an error.
  dialogs.AnswerSave("");
  EXPECT_EQ(compose->SaveAttachmentAs(a.ID).value(), "");
  std::string dest = data.path() + "/copy.txt";
  dialogs.AnswerSave(dest);
  EXPECT_EQ(compose->SaveAttachmentAs(a.ID).value(), dest);
  EXPECT_EQ(ReadFile(dest), "hello");
  EXPECT_EQ(dialogs.Saves()[0].DefaultFilename, ".._notes.txt");
  EXPECT_EQ(dialogs.Saves()[0].Title, "Save attachment");
}

TEST(ContentIDs, ReferencesAreFoundAndNormalised) {
  std::string html =
      "<img src=\"cid:logo.png\"><img src='CID:a%40b'>"
      "<div style=\"background:url(cid:bg)\">cid: x cid:<y@z> cid:%zz";
  // The prefix matches in any case, and "%40" decodes to "@". "cid: x" yields nothing because a
  // space follows at once. "<y@z>" is cut at ">", leaving "<y@z", which then loses its "<". "%zz"
  // is no valid escape, so it stays as written.
  std::set<std::string> want = {"logo.png", "a@b", "bg", "y@z", "%zz"};
  EXPECT_EQ(extractContentIDs(html), want);
  // Decoding comes before the brackets are stripped, so "%3Cx%3E" ends as "x". Just one bracket
  // goes from each end, letter case is kept, and a broken escape such as "100%" leaves the whole
  // id undecoded.
  struct Case {
    std::string in, want;
  } cases[] = {{" <logo.png> ", "logo.png"},
               {"logo%2Epng", "logo.png"},
               {"Logo.png", "Logo.png"},
               {"<<a>>", "<a>"},
               {"100%", "100%"},
               {"%3Cx%3E", "x"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeContentID(c.in), c.want) << c.in;
}

// A received message of a1 with the attachments given as (content id,
// name); the server holds "content of <name>" for each.
class ForwardedAttachments : public DraftAttachments {
 protected:
  // May be called repeatedly in a test: the thread is seeded once, and the attachment rows are
  // replaced each time. The returned message carries just the three ids that
  // downloadMessageAttachments reads.
  model::Message Message(const std::vector<std::pair<std::string, std::string>>& parts) {
    if (!h.t.Int("SELECT COUNT(*) FROM messages WHERE id = 'm-a1-p1'")) {
      Thread("a1", "p1", {{"p1", {"f-a1-inbox"}}});
      fake->PutMessage(testing::Msg("p1"));
    }
    model::Message m;
    m.ID = "m-a1-p1";
    m.AccountID = "a1";
    m.ProviderID = "p1";
    std::vector<model::Attachment> rows;
    int n = 0;
    for (const auto& [cid, name] : parts) {
      std::string part = std::to_string(++n);
      rows.push_back({.ID = "at_" + part,
                      .ProviderPartID = part,
                      .ContentID = cid,
                      .Filename = name,
                      .MimeType = "image/png"});
      fake->PutAttachmentContent("p1", part, "content of " + name);
    }
    EXPECT_TRUE(repo::Messages(h.t.db()).ReplaceAttachments(Bg(), m.ID, rows));
    return m;
  }
  // Also checks that each copied file holds the bytes the server gave for that name.
  std::vector<std::string> Names(const std::vector<model::DraftAttachment>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) {
      EXPECT_EQ(ReadFile(a.LocalPath), "content of " + a.Filename);
      out.push_back(a.Filename);
    }
    return out;
  }
};

TEST_F(ForwardedAttachments, InlineImagesAreLeftOut) {
  auto m = Message({{"logo.png", "logo.png"}, {"", "report.pdf"}});
  struct Case {
    std::string html;
    std::vector<std::string> copied;
  } cases[] = {
      {R"(<img src="cid:logo.png">)", {"report.pdf"}},
      {R"(<img src="CID:logo%2Epng">)", {"report.pdf"}},
      {R"(<img src="cid:Logo.png">)", {"logo.png", "report.pdf"}},
      {"", {"logo.png", "report.pdf"}},
  };
  // An attachment is skipped when the HTML refers to its normalised id. "logo%2Epng" therefore
  // matches "logo.png", but "Logo.png" does not, so that picture is copied along with the report.
  for (const auto& c : cases) {
    auto got = compose->downloadMessageAttachments(Bg(), {m.ID, c.html, ""}, m, "d_fwd");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(Names(*got), c.copied) << c.html;
    EXPECT_EQ((*got)[0].DraftID, "d_fwd");
  }
  EXPECT_EQ(h.t.Text("SELECT account_id FROM draft_attachment_owners WHERE draft_id = 'd_fwd'"),
            "a1");

  // Nothing to copy: no owner row and no server call.
  auto only_inline = Message({{"<x@y>", "x.png"}});
  // The cases above have already downloaded parts, so their calls are cleared before checking that
  // none follow.
  fake->ClearCalls();
  auto none = compose->downloadMessageAttachments(Bg(), {m.ID, "cid:x@y", ""}, only_inline, "d_2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fake->CallsOf("DownloadAttachment").empty());
  EXPECT_EQ(h.t.Int("SELECT COUNT(*) FROM draft_attachment_owners WHERE draft_id = 'd_2'"), 0);
}

TEST_F(ForwardedAttachments, AFailedDownloadLeavesNoFiles) {
  auto m = Message({{"", "a.pdf"}, {"", "b.pdf"}, {"", "c.pdf"}});
  // The first download succeeds and the second fails, so a file is already on disk when the copy
  // is abandoned.
  fake->Script<provider::DownloadedAttachment>(
      "DownloadAttachment", provider::DownloadedAttachment{{}, "content of a.pdf"});
  fake->Script<provider::DownloadedAttachment>("DownloadAttachment",
                                               base::Error::New("connection reset"));
  auto got = compose->downloadMessageAttachments(Bg(), {m.ID, "", ""}, m, "d_fail");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "connection reset");
  // The first file went, and with it the folders it needed.
  EXPECT_FALSE(fs::exists(Tree()));
  // The loop stops at the failure: "c.pdf" is never asked for.
  EXPECT_EQ(fake->CallsOf("DownloadAttachment").size(), 2u);
  ASSERT_EQ(h.tracker->Snapshot().Errors.size(), 1u);
  EXPECT_EQ(h.tracker->Snapshot().Errors[0].Label, "Downloading b.pdf");
}

}  // namespace
}  // namespace varlo::service
