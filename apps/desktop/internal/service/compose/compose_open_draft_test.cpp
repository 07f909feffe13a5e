#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/compose/build.h"
#include "internal/service/compose/composetest.h"

namespace varlo::service::testing {
namespace {

class ServerDraftsTest : public ::testing::Test, public ComposeWorld {
 protected:
  void SetUp() override {
    fake = Account("a1", "imap", {{"drafts", "Drafts"}});
    Account("a2", "imap", {});
    BuildCompose();
  }

  // Gives the stored message recipients, a body, a date and two parts: a
  // real attachment and an image its HTML shows by content id; the server
  // holds the message and both parts.
  void Fill(const std::string& pid, const std::string& date = "") {
    std::string id = "m-a1-" + pid;
    h.t.Exec("UPDATE messages SET to_json = ?, cc_json = ?, subject = ? WHERE id = ?",
             R"([{"name":"Bo","email":"bo@example.com"}])",
             R"([{"name":"","email":"cy@example.com"}])", "Plan " + pid, id);
    if (!date.empty()) h.t.Exec("UPDATE messages SET date = ? WHERE id = ?", date, id);
    ASSERT_TRUE(repo::Messages(h.t.db()).SetBody(
        Bg(), {id, "<p>server " + pid + "</p><img src=\"cid:logo@x\">", "server " + pid}));
    ASSERT_TRUE(repo::Messages(h.t.db()).ReplaceAttachments(
        Bg(), id,
        {{"at_2" + pid, id, "2", "", "report.pdf", "application/pdf", 3, ""},
         {"at_3" + pid, id, "3", "logo@x", "logo.png", "image/png", 4, ""}}));
    fake->PutMessage(testing::Msg(pid));
    fake->PutAttachmentContent(pid, "2", "pdf-" + pid);
    fake->PutAttachmentContent(pid, "3", "png!");
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::shared_ptr<providertest::FakeProvider> fake;
};

// One server draft through its states: adopted, found again by its message
// id, rebound after the server gave it a new message id while local edits
// were newer, and overwritten by a server copy newer than the local edits.
TEST_F(ServerDraftsTest, AServerDraftIsAdoptedRefreshedOrKeptByWhichSideIsNewer) {
  ASSERT_TRUE(settings->SetSignature("a1", "Sig"));
  std::string t = Thread("a1", "th", {{"srv1", {"f-a1-drafts"}}});
  Fill("srv1");
  fake->PutDraft("sd-1", "srv1");

  // Adopted: the server's content and real attachments, no signature, clean.
  auto adopted = compose->OpenDraftThread(t);
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_EQ(adopted->Subject, "Plan srv1");
  EXPECT_EQ(adopted->HTML, "<p>server srv1</p><img src=\"data:image/png;base64,cG5nIQ==\">");
  EXPECT_EQ(adopted->Text, "server srv1");
  ASSERT_EQ(adopted->To.size(), 1u);
  EXPECT_EQ(adopted->To[0].Email, "bo@example.com");
  ASSERT_EQ(adopted->Cc.size(), 1u);
  EXPECT_EQ(adopted->ProviderDraftID, "sd-1");
  EXPECT_EQ(adopted->ProviderMessageID, "srv1");
  EXPECT_EQ(adopted->ThreadProviderID, "th");
  EXPECT_EQ(adopted->PushedAt, adopted->UpdatedAt);
  EXPECT_FALSE(adopted->Dirty());
  ASSERT_EQ(adopted->Attachments.size(), 1u);
  EXPECT_EQ(adopted->Attachments[0].Filename, "report.pdf");
  EXPECT_EQ(Read(adopted->Attachments[0].LocalPath), "pdf-srv1");
  std::string old_file = adopted->Attachments[0].LocalPath;

  // Found again by its message id: the server is not asked.
  size_t asked = fake->CallCount("DraftIDForMessage");
  auto again = compose->OpenDraftMessage(t, "m-a1-srv1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ID, adopted->ID);
  EXPECT_EQ(fake->CallCount("DraftIDForMessage"), asked);

  // Local edits newer than a server copy with a new message id: the edits
  // stay, only the ids follow the server.
  ASSERT_TRUE(compose->SaveDraft({adopted->ID, adopted->To, {}, {}, "Mine", "<p>mine</p>"}));
  std::string t2 = Thread("a1", "th2", {{"srv2", {"f-a1-drafts"}}});
  Fill("srv2");
  fake->PutDraft("sd-1", "srv2");
  auto kept = compose->OpenDraftThread(t2);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->ID, adopted->ID);
  EXPECT_EQ(kept->Subject, "Mine");
  EXPECT_EQ(kept->ProviderDraftID, "sd-1");
  EXPECT_EQ(kept->ProviderMessageID, "srv2");
  EXPECT_TRUE(kept->Dirty());
  EXPECT_EQ(kept->Attachments, adopted->Attachments);

  // A server copy newer than the local edits overwrites them, attachments
  // included, and leaves the draft clean.
  std::string t3 = Thread("a1", "th3", {{"srv3", {"f-a1-drafts"}}});
  Fill("srv3", "2099-01-01T00:00:00Z");
  fake->PutDraft("sd-1", "srv3");
  auto refreshed = compose->OpenDraftMessage(t3, "m-a1-srv3");
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->ID, adopted->ID);
  EXPECT_EQ(refreshed->Subject, "Plan srv3");
  EXPECT_EQ(refreshed->Text, "server srv3");
  EXPECT_EQ(refreshed->HTML, "<p>server srv3</p><img src=\"data:image/png;base64,cG5nIQ==\">");
  EXPECT_EQ(refreshed->ProviderMessageID, "srv3");
  EXPECT_EQ(refreshed->ThreadProviderID, "th3");
  EXPECT_FALSE(refreshed->Dirty());
  ASSERT_EQ(refreshed->Attachments.size(), 1u);
  EXPECT_EQ(Read(refreshed->Attachments[0].LocalPath), "pdf-srv3");
  EXPECT_FALSE(std::filesystem::exists(old_file));
}

// A failed download changes nothing: a half-adopted draft would be dirty
// and its next upload would replace the server's draft without (or with
// older) attachments.
TEST_F(ServerDraftsTest, AFailedDownloadLeavesNoHalfAdoptedDraft) {
  std::string t = Thread("a1", "th", {{"srv1", {"f-a1-drafts"}}});
  Fill("srv1", "2099-01-01T00:00:00Z");
  fake->PutDraft("sd-1", "srv1");
  fake->FailNext("DownloadAttachment", base::Error::New("connection reset"));
  auto failed = compose->OpenDraftThread(t);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection reset");
  EXPECT_EQ(h.t.Int("SELECT COUNT(*) FROM drafts"), 0);
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/draft_attachments"));

  // The next open adopts it whole.
  auto adopted = compose->OpenDraftThread(t);
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_EQ(adopted->Attachments.size(), 1u);

  // A newer server copy whose download fails leaves the local draft as it
  // was: content, attachments, binding and clean state.
  std::string t2 = Thread("a1", "th2", {{"srv2", {"f-a1-drafts"}}});
  Fill("srv2", "2099-01-02T00:00:00Z");
  fake->PutDraft("sd-1", "srv2");
  fake->FailNext("DownloadAttachment", base::Error::New("connection reset"));
  auto refreshed = compose->OpenDraftThread(t2);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().text(), "connection reset");
  model::Draft d = Draft(adopted->ID);
  EXPECT_EQ(d.Attachments, adopted->Attachments);
  EXPECT_EQ(Read(d.Attachments[0].LocalPath), "pdf-srv1");
  EXPECT_EQ(d.Subject, "Plan srv1");
  EXPECT_EQ(d.ProviderMessageID, "srv1");
  EXPECT_FALSE(d.Dirty());
}

// The server's draft shows its pictures from inline parts, which a draft
// does not keep as attachments: each becomes a data: URI of its part's
// bytes, so the composer shows it and the next upload sends it as a related
// part again. A link that cannot be filled stays as it was.
TEST_F(ServerDraftsTest, AnAdoptedDraftCarriesItsInlinePicturesInItsHTML) {
  std::string t = Thread("a1", "th", {{"srv1", {"f-a1-drafts"}}});
  Fill("srv1");
  const std::string id = "m-a1-srv1";
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string uri = "data:image/png;base64," + base::EncodeBase64(png);
  ASSERT_TRUE(repo::Messages(h.t.db()).SetBody(
      Bg(), {id,
             "<p>hi</p><img src=\"cid:logo@x\" alt=\"Logo\"><IMG SRC=' CID:%3Clogo@x%3E '>"
             "<img src=\"cid:nobody@x\"><img src=\"cid:scan@x\"><img src=\"cid:huge@x\">",
             "hi"}));
  ASSERT_TRUE(repo::Messages(h.t.db()).ReplaceAttachments(
      Bg(), id,
      {{"at_2", id, "2", "", "report.pdf", "application/pdf", 3, ""},
       {"at_3", id, "3", "<logo@x>", "", "image/PNG; name=logo.png", 16, ""},
       {"at_4", id, "4", "scan@x", "", "image/tiff", 4, ""},
       {"at_5", id, "5", "huge@x", "", "image/jpeg", 30'000'000, ""}}));
  fake->PutAttachmentContent("srv1", "3", png);
  fake->PutAttachmentContent("srv1", "4", "tiff");
  fake->PutAttachmentContent("srv1", "5", "jpeg");
  fake->PutDraft("sd-1", "srv1");

  auto adopted = compose->OpenDraftThread(t);
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_EQ(adopted->HTML, "<p>hi</p><img src=\"" + uri + "\" alt=\"Logo\"><img src=\"" + uri +
                               "\"><img src=\"cid:nobody@x\"><img src=\"cid:scan@x\">"
                               "<img src=\"cid:huge@x\">");
  ASSERT_EQ(adopted->Attachments.size(), 1u);
  EXPECT_EQ(adopted->Attachments[0].Filename, "report.pdf");
  EXPECT_FALSE(adopted->Dirty());
  // Neither the type the builder would not send inline nor the part over
  // the limit is fetched.
  std::set<std::string> fetched;
  for (const auto& call : fake->CallsOf("DownloadAttachment")) fetched.insert(call.Args.at(1));
  EXPECT_EQ(fetched, (std::set<std::string>{"2", "3"}));

  // Edited and uploaded, the picture goes out as a related part again.
  ASSERT_TRUE(compose->SaveDraft({adopted->ID, adopted->To, {}, {}, "Edited", adopted->HTML}));
  ASSERT_TRUE(compose->PushDraft(adopted->ID));
  ASSERT_TRUE(WaitUntil([&] { return fake->CallCount("SaveDraft") == 1; }));
  provider::OutgoingMessage up = *fake->CallsOf("SaveDraft").at(0).Message;
  EXPECT_EQ(up.ProviderDraftID, "sd-1");
  auto mime = compose::Build(up, base::ZonedTime{h.clockNow(), {}}, "up@varlo", false);
  ASSERT_TRUE(mime) << mime.error().text();
  EXPECT_NE(mime->find("Content-Type: multipart/related;"), std::string::npos);
  EXPECT_NE(mime->find(base::EncodeBase64(png)), std::string::npos);
  EXPECT_EQ(mime->find("data:image/"), std::string::npos);
}

TEST_F(ServerDraftsTest, LookupFailuresNameWhatIsMissing) {
  std::string t = Thread("a1", "th", {{"in1", {"f-a1-inbox"}}, {"srv1", {"f-a1-drafts"}}});
  std::string none = Thread("a1", "none", {{"in2", {"f-a1-inbox"}}});
  std::string other = Thread("a2", "o", {{"x1", {"f-a2-inbox"}}});
  std::string orphan = Thread("a1", "orphan", {{"varlo-local:draft:d_gone", {"f-a1-drafts"}}});
  struct Case {
    std::string name;
    std::function<base::Result<model::Draft>()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not in drafts", [&] { return compose->OpenDraftMessage(t, "m-a1-in1"); },
       "message m-a1-in1 is not a draft in thread " + t},
      {"not in thread", [&] { return compose->OpenDraftMessage(t, "m-a1-in2"); },
       "message m-a1-in2 is not a draft in thread " + t},
      {"no draft message", [&] { return compose->OpenDraftThread(none); },
       "thread " + none + " has no draft message"},
      {"no drafts folder (thread)", [&] { return compose->OpenDraftThread(other); },
       "account a2 has no drafts folder"},
      {"no drafts folder (message)", [&] { return compose->OpenDraftMessage(other, "m-a2-x1"); },
       "account a2 has no drafts folder"},
      {"gone from the server", [&] { return compose->OpenDraftMessage(t, "m-a1-srv1"); },
       "draft no longer exists on the server (sent or deleted elsewhere)"},
      {"mirror of a gone draft", [&] { return compose->OpenDraftThread(orphan); },
       "draft no longer exists (sent or discarded)"},
  };
  for (const Case& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(h.t.Int("SELECT COUNT(*) FROM drafts"), 0);
  // A local-only id is never sent to the server.
  for (const auto& call : fake->CallsOf("DraftIDForMessage")) {
    EXPECT_FALSE(call.Args.at(0).starts_with("varlo-local:"));
  }
}

TEST_F(ServerDraftsTest, TheThreadOpensItsNewestDraft) {
  std::string t = Thread(
      "a1", "th", {{"old", {"f-a1-drafts"}}, {"new", {"f-a1-drafts"}}, {"reply", {"f-a1-inbox"}}});
  fake->PutDraft("sd-old", "old");
  fake->PutDraft("sd-new", "new");
  auto d = compose->OpenDraftThread(t);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->ProviderDraftID, "sd-new");
  EXPECT_EQ(d->ProviderMessageID, "new");
}

}  // namespace
}  // namespace varlo::service::testing
