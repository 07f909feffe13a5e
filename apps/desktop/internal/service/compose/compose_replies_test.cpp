/*
 * Checks replies and forwards from the subject and date helpers up to the stored draft and the
 * message handed to the provider. The table tests call the free functions directly. The fixture
 * tests seed one account and one message, start a draft through `compose` and compare recipients,
 * threading fields and both bodies with exact text, so a change to the attribution, the header
 * block or the signature layout shows up here. Forward tests also give the fake provider the
 * attachment bytes, because those are downloaded while the draft is being made.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/compose/build.h"
#include "internal/service/compose/composetest.h"

namespace varlo::service::testing {
namespace {

TEST(ReplySubjects, ThePrefixIsAddedOnce) {
  struct Case {
    std::string subject, prefix, want;
  };
  // The near misses matter most: "Fw:" is not "Fwd:" and gets a second prefix, and a reply that is
  // forwarded keeps its "Re:" behind the new "Fwd:". The rows with odd case or leading spaces must
  // come back unchanged.
  const std::vector<Case> cases = {
      {"Meeting", "Re:", "Re: Meeting"},
      {"RE: Meeting", "Re:", "RE: Meeting"},
      {"  re:Meeting", "Re:", "  re:Meeting"},
      {"", "Re:", "Re: "},
      {"Re:x", "Re:", "Re:x"},
      {"Fwd: Plan", "Fwd:", "Fwd: Plan"},
      {"FWD:Plan", "Fwd:", "FWD:Plan"},
      {"Fw: x", "Fwd:", "Fwd: Fw: x"},
      {"Re: Plan", "Fwd:", "Fwd: Re: Plan"},
      {"Reply needed", "Re:", "Re: Reply needed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefixOnce(c.subject, c.prefix), c.want) << c.subject;
  }
}

TEST(ReplySubjects, QuoteDatesInTheLocalZoneAndHourCycle) {
  struct Case {
    std::string stored;
    bool hour12;
    int offset_hours;
    std::string want;
  };
  // 21:05+01:00 is 20:05 UTC, and the one hour offset brings it back to 21:05. The rows with
  // offsets 2 and -5 cross midnight in each direction, the second also crossing the year: 02:00 on
  // 1 January becomes 21:00 on Sunday 31 December 2023. The mail-style date is not RFC 3339 and
  // passes through.
  const std::vector<Case> cases = {
      {"2024-03-05T09:07:00Z", false, 0, "Tue 5 Mar 2024 at 09:07"},
      {"2024-03-05T09:07:00Z", true, 0, "Tue 5 Mar 2024 at 9:07 AM"},
      {"2024-03-05T21:05:00+01:00", true, 1, "Tue 5 Mar 2024 at 9:05 PM"},
      {"2024-03-05T21:05:00+01:00", false, 1, "Tue 5 Mar 2024 at 21:05"},
      {"2024-03-05T23:30:00Z", false, 2, "Wed 6 Mar 2024 at 01:30"},
      {"2024-03-05T00:15:00Z", true, 0, "Tue 5 Mar 2024 at 12:15 AM"},
      {"2024-03-05T12:00:00Z", true, 0, "Tue 5 Mar 2024 at 12:00 PM"},
      {"2024-01-01T02:00:00Z", false, -5, "Sun 31 Dec 2023 at 21:00"},
      {"Tue, 5 Mar 2024 09:07:00 +0000", false, 0, "Tue, 5 Mar 2024 09:07:00 +0000"},
      {"", true, 0, ""},
  };
  for (const Case& c : cases) {
    // The instant is ignored, so each row has one fixed offset whatever its date.
    auto offset = [&](base::Time) { return std::chrono::seconds(c.offset_hours * 3600); };
    EXPECT_EQ(formatQuoteDate(c.stored, c.hour12, offset), c.want) << c.stored;
  }
}

TEST(ReplySubjects, QuotedBodies) {
  // The aggregate order is message id, HTML, text. Here both bodies are filled, and the text must
  // not appear.
  EXPECT_EQ(bodyHTML({"", "<b>kept</b>", "text"}), "<b>kept</b>");
  // HTML made of white space counts as missing, so the text is used, with its CRLF turned into a
  // single break and the apostrophes escaped too.
  EXPECT_EQ(bodyHTML({"", " \n ", "a < b\r\nc & 'd'"}), "<p>a &lt; b<br>c &amp; &#39;d&#39;</p>");
  EXPECT_EQ(bodyHTML({"", "", " \r\n "}), "");
  EXPECT_EQ(quoteText("a\n\nb\n"), "> a\n> \n> b\n> ");
  EXPECT_EQ(quoteText(""), "> ");
}

// Holds one thread with one message, known to the provider as "p1" and in the local store as
// "m-a1-p1". Tests change that row or its attachments before they start a draft.
class RepliesTest : public ::testing::Test, public ComposeWorld {
 protected:
  void SetUp() override {
    fake = Account("a1", "imap", {{"drafts", "Drafts"}});
    thread = Thread("a1", "th", {{"p1", {"f-a1-inbox"}}});
    // The server holds the message, so its parts can be downloaded.
    fake->PutMessage(testing::Msg("p1"));
    // The user's address is "a1@example.com".
    h.t.Exec(
        "UPDATE messages SET message_id = '<p1@example.com>', date = '2024-03-05T21:05:00Z', "
        "subject = 'Meeting', from_json = ?, to_json = ?, cc_json = ? WHERE id = 'm-a1-p1'",
        R"([{"name":"Ann","email":"ann@example.com"},{"name":"","email":"bob@example.com"},)"
        R"({"name":"Cy","email":"cy@example.com"}])",
        R"([{"name":"Me","email":"A1@Example.COM"},{"name":"","email":"dee@example.com"}])",
        R"([{"name":"","email":"dee@example.com"},{"name":"Ann","email":"ann@example.com"}])");
    BuildCompose();
    // The 24 hour clock is fixed here so that expected texts can say 21:05; a test that wants the
    // other cycle sets it again.
    ASSERT_TRUE(settings->SetTimeFormat("24"));
  }

  // Tests that skip this call run with no stored body for the message.
  void Body(const std::string& html, const std::string& text) {
    ASSERT_TRUE(repo::Messages(h.t.db()).SetBody(Bg(), {"m-a1-p1", html, text}));
  }

  // Order and duplicates are kept, since both are part of what the recipient checks compare.
  static std::vector<std::string> Emails(const std::vector<model::Address>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.Email);
    return out;
  }

  std::shared_ptr<providertest::FakeProvider> fake;
  std::string thread;
};

TEST_F(RepliesTest, ReplyAndReplyAllRecipientsThreadingAndQuote) {
  Body("<p>See you</p>", "See you\nthere");
  auto one = compose->StartReply({thread, "m-a1-p1", false});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(Emails(one->To),
            (std::vector<std::string>{"ann@example.com", "bob@example.com", "cy@example.com"}));
  EXPECT_TRUE(one->Cc.empty());
  EXPECT_EQ(one->Subject, "Re: Meeting");
  EXPECT_EQ(one->InReplyToMessageID, "<p1@example.com>");
  EXPECT_EQ(one->References, std::vector<std::string>{"<p1@example.com>"});
  EXPECT_EQ(one->ThreadProviderID, "th");
  EXPECT_EQ(one->ReplyToMessageID, "m-a1-p1");
  // StartReply builds the part from "<p>On" onwards; the empty paragraph in front, and the two
  // newlines in the text version, are added after that when the signature step runs without a
  // signature.
  EXPECT_EQ(one->HTML,
            "<p></p><p>On Tue 5 Mar 2024 at 21:05, Ann &lt;ann@example.com&gt;, bob@example.com, "
            "Cy &lt;cy@example.com&gt; wrote:</p><blockquote><p>See you</p></blockquote>");
  // The text version shows the addresses with plain angle brackets and marks both lines of the
  // body, while the HTML version above quotes the message's own HTML.
  EXPECT_EQ(one->Text,
            "\n\nOn Tue 5 Mar 2024 at 21:05, Ann <ann@example.com>, bob@example.com, Cy "
            "<cy@example.com> wrote:\n> See you\n> there");
  EXPECT_TRUE(one->Dirty());

  // Everyone: "to" then "cc", the user's own address (any letter case) left
  // out, duplicates and the sender kept.
  auto all = compose->StartReply({thread, "m-a1-p1", true});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(Emails(all->Cc),
            (std::vector<std::string>{"dee@example.com", "dee@example.com", "ann@example.com"}));
  // Starting twice from the same message makes two separate drafts.
  EXPECT_NE(all->ID, one->ID);
}

TEST_F(RepliesTest, ASignatureStandsAboveTheQuoteAndAMissingBodyQuotesNothing) {
  ASSERT_TRUE(settings->SetSignature("a1", "Me"));
  ASSERT_TRUE(settings->SetTimeFormat("12"));
  // Clears the id the threading fields are built from, so the checks at the end can tell an empty
  // References list from a list with one empty string.
  h.t.Exec("UPDATE messages SET message_id = '' WHERE id = 'm-a1-p1'");
  auto d = compose->StartReply({thread, "m-a1-p1", false});
  ASSERT_TRUE(d) << d.error().text();
  // The order is empty paragraph, signature, attribution. No body was stored, which leaves an
  // empty blockquote here and a lone "> " at the end of the text.
  EXPECT_TRUE(d->HTML.starts_with("<p></p><p>Me</p><p>On Tue"));
  EXPECT_TRUE(d->HTML.ends_with("wrote:</p><blockquote></blockquote>"));
  EXPECT_TRUE(d->Text.starts_with("\n\nMe\n\nOn Tue"));
  EXPECT_TRUE(
      d->Text.ends_with("at 9:05 PM, Ann <ann@example.com>, bob@example.com, Cy "
                        "<cy@example.com> wrote:\n> "));
  EXPECT_EQ(d->InReplyToMessageID, "");
  EXPECT_TRUE(d->References.empty());
}

TEST_F(RepliesTest, AForwardCarriesTheHeaderBlockTheBodyAndTheRealAttachments) {
  Body("", "Line one\nLine <two>");
  // Both files have to arrive. The image carries a content id, but with blank HTML nothing refers
  // to it.
  ASSERT_TRUE(repo::Messages(h.t.db()).ReplaceAttachments(
      Bg(), "m-a1-p1",
      {{"at_2", "m-a1-p1", "2", "", "agenda.pdf", "application/pdf", 3, ""},
       {"at_3", "m-a1-p1", "3", "img@x", "logo.png", "image/png", 4, ""}}));
  fake->PutAttachmentContent("p1", "2", "pdf");
  fake->PutAttachmentContent("p1", "3", "png!");
  // Only the part the HTML shows by content id is left behind, and the body
  // here has no HTML: the image is copied too.
  auto d = compose->StartForward({thread, "m-a1-p1"});
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Subject, "Fwd: Meeting");
  // A forward has no recipients yet and takes over neither the reply id nor the provider's thread
  // id, although the source has both.
  EXPECT_TRUE(d->To.empty());
  EXPECT_EQ(d->InReplyToMessageID, "");
  EXPECT_EQ(d->ThreadProviderID, "");
  EXPECT_EQ(d->HTML,
            "<p></p><p>---------- Forwarded message ----------<br>From: Ann "
            "&lt;ann@example.com&gt;, bob@example.com, Cy &lt;cy@example.com&gt;<br>Date: Tue 5 "
            "Mar 2024 at 21:05<br>Subject: Meeting<br>To: Me &lt;A1@Example.COM&gt;, "
            "dee@example.com</p><p>Line one<br>Line &lt;two&gt;</p>");
  EXPECT_EQ(d->Text,
            "\n\n---------- Forwarded message ----------\nFrom: Ann <ann@example.com>, "
            "bob@example.com, Cy <cy@example.com>\nDate: Tue 5 Mar 2024 at 21:05\nSubject: "
            "Meeting\nTo: Me <A1@Example.COM>, dee@example.com\n\nLine one\nLine <two>");
  ASSERT_EQ(d->Attachments.size(), 2u);
  EXPECT_EQ(d->Attachments[0].Filename, "agenda.pdf");
  // Reading the copied file shows that the bytes from the provider reached the disk, not just that
  // a record was written.
  std::ifstream in(d->Attachments[0].LocalPath);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "pdf");
}

// A picture the message shows by content id is no attachment of the
// forward: it rides in the HTML, and leaves as a related part, so the
// recipient sees it.
TEST_F(RepliesTest, AForwardCarriesItsInlinePicturesAndFailsWholeOnADownloadError) {
  Body("<p>hi <img src=\"cid:img@x\"></p>", "hi");
  // The explicit length is needed because the data contains zero bytes; without it the string
  // would end at the first one. Eight signature bytes, four length bytes and "IHDR" make 16.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The content id is stored in angle brackets while the HTML link names it bare, so the two forms
  // have to be matched for the picture to be found.
  ASSERT_TRUE(repo::Messages(h.t.db()).ReplaceAttachments(
      Bg(), "m-a1-p1", {{"at_3", "m-a1-p1", "3", "<img@x>", "logo.png", "image/png", 16, ""}}));
  fake->PutAttachmentContent("p1", "3", png);
  auto d = compose->StartForward({thread, "m-a1-p1"});
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->Attachments.empty());
  EXPECT_TRUE(d->HTML.ends_with("<p>hi <img src=\"data:image/png;base64," +
                                base::EncodeBase64(png) + "\"></p>"))
      << d->HTML;

  // The forward starts without a recipient, so one is saved before sending. SendNow skips the undo
  // window, and the test need not move the clock.
  ASSERT_TRUE(compose->SaveDraft({d->ID, {{"", "bo@example.com"}}, {}, {}, d->Subject, d->HTML}));
  ASSERT_TRUE(compose->SendNow(d->ID));
  ASSERT_TRUE(WaitUntil([&] { return fake->CallCount("SendMessage") == 1; }));
  // The sent draft goes only after the provider's answer: wait for that too,
  // or its removal lands in the draft count taken below.
  ASSERT_TRUE(WaitUntil([&] { return !DraftExists(d->ID); }));
  provider::OutgoingMessage sent = *fake->CallsOf("SendMessage").at(0).Message;
  // Builds the mail from what the provider was given. The picture's bytes must be there as a
  // related part, while neither the data: URL nor the source's own content id may remain.
  auto mime = compose::Build(sent, base::ZonedTime{h.clockNow(), {}}, "fwd@varlo", false);
  ASSERT_TRUE(mime) << mime.error().text();
  EXPECT_NE(mime->find("Content-Type: multipart/related;"), std::string::npos);
  EXPECT_NE(mime->find(base::EncodeBase64(png)), std::string::npos);
  EXPECT_EQ(mime->find("data:image/"), std::string::npos);
  EXPECT_EQ(mime->find("cid:img@x"), std::string::npos);

  ASSERT_TRUE(repo::Messages(h.t.db()).ReplaceAttachments(
      Bg(), "m-a1-p1", {{"at_2", "m-a1-p1", "2", "", "agenda.pdf", "application/pdf", 3, ""}}));
  fake->PutAttachmentContent("p1", "2", "pdf");
  // The picture's record is replaced here, so the message now has two ordinary files and the
  // second download is the second file.
  ASSERT_TRUE(repo::Messages(h.t.db()).ReplaceAttachments(
      Bg(), "m-a1-p1",
      {{"at_2", "m-a1-p1", "2", "", "agenda.pdf", "application/pdf", 3, ""},
       {"at_4", "m-a1-p1", "4", "", "notes.txt", "text/plain", 3, ""}}));
  // The second download fails: the first file goes again and no draft is
  // made.
  int downloads = 0;
  // The hook lets the first download through and fails the second; its error text must reach the
  // caller unchanged.
  fake->OnCall("DownloadAttachment", [&](const auto&) -> base::Status {
    if (++downloads == 2) return base::Error::New("connection reset");
    return base::Ok();
  });
  int64_t before = h.t.Int("SELECT COUNT(*) FROM drafts");
  auto failed = compose->StartForward({thread, "m-a1-p1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection reset");
  EXPECT_EQ(h.t.Int("SELECT COUNT(*) FROM drafts"), before);
  // The whole directory is gone, which covers the first file of the failed forward and shows that
  // nothing is left from the earlier one.
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/draft_attachments"));
}

TEST_F(RepliesTest, UnknownSourcesCreateNothing) {
  // "m-a1-p2" is a real message, but in another thread, so the lookup inside the named thread must
  // miss it. The forward below fails earlier, at the thread itself. Both report the same error,
  // and both stop before a draft is created.
  std::string other = Thread("a1", "other", {{"p2", {"f-a1-inbox"}}});
  auto outside = compose->StartReply({thread, "m-a1-p2", false});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(base::Is(outside.error(), db::ErrNoRows));
  auto missing = compose->StartForward({"t-nope", "m-a1-p1"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));
  EXPECT_EQ(h.t.Int("SELECT COUNT(*) FROM drafts"), 0);
  (void)other;
}

}  // namespace
}  // namespace varlo::service::testing
