// A composed message taken all the way: the compose service queues it, the
// runner dispatches it through the IMAP provider to a real Postfix, which
// delivers it into Dovecot, where the recipient's copy is read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dovecot/dovecot.h"
#include "internal/base/base64.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/parse.h"
#include "internal/provider/imap/peers_test.h"
#include "internal/service/compose/composetest.h"
#include "smtp/smtptest.h"

namespace varlo::service::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A 2x2 PNG.
constexpr char kPNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAA"
    "BJRU5ErkJggg==";

// The servers are declared before the world, so they are destroyed after it, and the provider
// builder's reference to the Dovecot server stays valid while the runner exists.
TEST(ComposeDelivery, ArrivesInDovecotWithHeadersPartsAndInlineImage) {
  auto dovecot = dovecottest::Server::Start(
      {.users = {{"tester", "secret"}, {"bob", "secret"}}, .delivery = true});
  SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
  // Postfix is started on the running Dovecot, which it delivers into, so Dovecot has to come
  // first.
  auto postfix = smtptest::Postfix::Start(**dovecot);
  SKIP_IF_MISSING(postfix, smtptest::ErrPostfixNotInstalled);
  auto& d = **dovecot;

  ComposeWorld w;
  auto& h = w.h;
  h.t.Exec(
      "INSERT INTO accounts (id, kind, email, display_name) VALUES "
      "('a_1', 'imap', 'tester@example.test', 'Tess Ter')");
  model::IMAPSettings settings;
  settings.IMAP = {
      .Host = d.host(), .Port = d.imaps_port(), .Security = "tls", .Username = "tester"};
  settings.SMTP = {
      .Host = d.host(), .Port = (*postfix)->port(), .Security = "tls", .Username = "tester"};
  ASSERT_TRUE(repo::Accounts(h.t.db()).SetIMAPSettings(Bg(), "a_1", settings));
  // The secret is stored under the account id, and both passwords match the one Dovecot was given
  // for tester.
  ASSERT_TRUE(h.secrets.Set("a_1", R"({"imap_password":"secret","smtp_password":"secret"})"));
  h.customize = [&](SyncRunner::Deps& deps) {
    // Builds the real IMAP adapter, with the test's own CA file for checking the servers'
    // certificates.
    deps.builders.IMAP = [&](const model::Account& a, const model::IMAPSettings& st,
                             const model::IMAPCredentials& c) -> base::Result<ProviderPtr> {
      imapprovider::Options opts;
      opts.TLSConfig = netconn::TLSConfig{.ca_file = d.ca_file()};
      return ProviderPtr(imapprovider::Adapter::New(st, c, a.Email, opts));
    };
  };
  auto& compose = w.BuildCompose();
  h.SetNow("2030-01-01T00:00:00Z");
  h.runner->SyncNow("a_1");
  // The sync's result is awaited by polling the database: the test goes on once exactly one folder
  // holds the drafts role.
  ASSERT_TRUE(WaitUntil([&] {
    return h.Int("SELECT COUNT(*) FROM folders WHERE account_id = 'a_1' AND role = 'drafts'") == 1;
  }));

  // Set before StartDraft, because the new draft's HTML already carries the signature; it is
  // appended to the body below and looked for in the received copy.
  ASSERT_TRUE(w.settings->SetSignature("a_1", "Tess"));
  auto draft = compose.StartDraft({"a_1"});
  ASSERT_TRUE(draft) << draft.error().text();
  SaveDraftInput in;
  in.ID = draft->ID;
  in.To = {{"Bob", "bob@example.test"}};
  in.Cc = {{"", "tester@example.test"}};
  // The two escaped bytes are one UTF-8 letter, so the subject has to survive header encoding and
  // decoding.
  in.Subject = "Caf\xC3\xA9 plans";
  in.HTML = std::string("<p>Lunch at <b>noon</b>?</p><p><img src=\"data:image/png;base64,") + kPNG +
            "\" alt=\"dot\"></p>" + draft->HTML;
  ASSERT_TRUE(compose.SaveDraft(in));
  // The file and its row are put in place by hand, following the folder layout that AddAttachment
  // uses: draft id, then attachment id. The stream is a temporary, closed at the end of its
  // statement, so the content is on disk before the send.
  fs::path dir = fs::path(w.data.path()) / "draft_attachments" / draft->ID / "da1";
  fs::create_directories(dir);
  std::ofstream(dir / "menu.txt") << "soup\nbread\n";
  // The size must agree with the file: "soup" and "bread" with their two newlines make 4 + 1 + 5 +
  // 1 = 11 bytes.
  ASSERT_TRUE(repo::Drafts(h.t.db()).AddAttachment(
      Bg(), {"da1", draft->ID, "menu.txt", "text/plain", 11, (dir / "menu.txt").string()}));

  ASSERT_TRUE(compose.SendNow(draft->ID));
  // Sending runs in the background, so the draft's disappearance is what shows that the send went
  // through.
  ASSERT_TRUE(WaitUntil([&] { return !w.DraftExists(draft->ID); }, 60s));
  EXPECT_TRUE(WaitUntil([&] { return h.Int("SELECT COUNT(*) FROM outbox_actions") == 0; }));

  auto bob = imapprovider::Direct(d, "bob");
  ASSERT_TRUE(bob);
  std::vector<imapprovider::Stored> inbox;
  // Postfix delivers on its own schedule after accepting the message, so the inbox is polled, with
  // up to 600 pauses of 50 ms, or 30 seconds. If nothing arrives, the assertion prints Postfix's
  // log.
  for (int i = 0; i < 600 && inbox.empty(); ++i) {
    inbox = imapprovider::Messages(*bob, "INBOX");
    if (inbox.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(inbox.size(), 1u) << (*postfix)->Log();
  const std::string& raw = inbox[0].bytes;
  // The draft names no Bcc recipients, and no such header may appear, not even an empty one.
  EXPECT_THAT(raw, Not(HasSubstr("Bcc")));

  auto got = imapprovider::parseMessage(raw, "x");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->From, (std::vector<model::Address>{{"Tess Ter", "tester@example.test"}}));
  EXPECT_EQ(got->To, (std::vector<model::Address>{{"Bob", "bob@example.test"}}));
  EXPECT_EQ(got->Cc, (std::vector<model::Address>{{"", "tester@example.test"}}));
  EXPECT_EQ(got->Subject, "Caf\xC3\xA9 plans");
  // Mail lines end in CRLF, so the carriage returns are dropped before comparing. The draft was
  // given HTML alone; its text form loses the bold and the picture and keeps a blank line before
  // the signature.
  std::string text = got->Text;
  std::erase(text, '\r');
  EXPECT_EQ(text, "Lunch at noon?\n\nTess");
  // The pasted image travels as a part of its own that the HTML names.
  EXPECT_THAT(got->HTML, Not(HasSubstr("data:image")));
  EXPECT_THAT(got->HTML, HasSubstr("<p>Tess</p>"));
  ASSERT_EQ(got->Attachments.size(), 2u);
  EXPECT_FALSE(got->Attachments[0].ContentID.empty());
  EXPECT_THAT(got->HTML, HasSubstr("<img src=\"cid:" + got->Attachments[0].ContentID + "\""));
  // The part is cut out of the raw message by its id and encoded again, which must give the very
  // string that was pasted in.
  auto image = imapprovider::attachmentPartByIndex(raw, got->Attachments[0].ProviderPartID);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(base::EncodeBase64(image->content), kPNG);
  EXPECT_EQ(got->Attachments[1].Filename, "menu.txt");
  EXPECT_TRUE(got->HasAttachments);
  auto part = imapprovider::attachmentPartByIndex(raw, got->Attachments[1].ProviderPartID);
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_EQ(part->content, "soup\nbread\n");

  // The sender's copy is filed in Sent.
  auto tester = imapprovider::Direct(d, "tester");
  ASSERT_TRUE(tester);
  EXPECT_EQ(imapprovider::Messages(*tester, "Sent").size(), 1u);
  // The runner has to stop within the bound while both servers are still up.
  ASSERT_TRUE(h.runner->Close(30s));
}

// The submission server takes the message data and then stalls. Quitting
// then ends the send at once instead of waiting out the SMTP time limits:
// the draft and its queued send stay, marked as possibly sent, for the next
// run to settle, and the server has taken nothing.
TEST(ComposeDelivery, QuittingDuringAStalledSendKeepsItQueued) {
  // Dovecot serves only the IMAP side here; submission goes to a separate server that is told to
  // stall during the transfer.
  auto dovecot = dovecottest::Server::Start({.users = {{"tester", "secret"}}});
  SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
  auto smtp = smtptest::FaultServer::Start({.faults = {"stall-transfer"}});
  SKIP_IF_MISSING(smtp, smtptest::ErrNotInstalled);
  auto& d = **dovecot;

  ComposeWorld w;
  auto& h = w.h;
  h.t.Exec(
      "INSERT INTO accounts (id, kind, email, display_name) VALUES "
      "('a_1', 'imap', 'tester@example.test', 'Tess Ter')");
  model::IMAPSettings settings;
  settings.IMAP = {
      .Host = d.host(), .Port = d.imaps_port(), .Security = "tls", .Username = "tester"};
  settings.SMTP = {
      .Host = "127.0.0.1", .Port = (*smtp)->port(), .Security = "tls", .Username = "tester"};
  ASSERT_TRUE(repo::Accounts(h.t.db()).SetIMAPSettings(Bg(), "a_1", settings));
  ASSERT_TRUE(h.secrets.Set("a_1", R"({"imap_password":"secret","smtp_password":"secret"})"));
  h.customize = [&](SyncRunner::Deps& deps) {
    deps.builders.IMAP = [&](const model::Account& a, const model::IMAPSettings& st,
                             const model::IMAPCredentials& c) -> base::Result<ProviderPtr> {
      imapprovider::Options opts;
      // One adapter talks to both servers, and each has its own CA, so the two PEM texts are
      // joined into one set.
      opts.TLSConfig = netconn::TLSConfig{.ca_pem = (*smtp)->ca_pem() + d.ca_pem()};
      return ProviderPtr(imapprovider::Adapter::New(st, c, a.Email, opts));
    };
  };
  auto& compose = w.BuildCompose();
  h.SetNow("2030-01-01T00:00:00Z");
  auto draft = compose.StartDraft({"a_1"});
  ASSERT_TRUE(draft) << draft.error().text();
  SaveDraftInput in;
  in.ID = draft->ID;
  in.To = {{"Bob", "bob@example.test"}};
  in.Subject = "Stalled";
  // 2 << 20 is 2,097,152, so the body alone is over two million characters.
  in.HTML = "<p>" + std::string(2 << 20, 'x') + "</p>";
  ASSERT_TRUE(compose.SaveDraft(in));
  ASSERT_TRUE(compose.SendNow(draft->ID));
  // Waits until the server itself reports the stall. Closing any earlier could catch the send
  // before the transfer had begun, which is a different case.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto cmds = (*smtp)->Commands();
        return std::find(cmds.begin(), cmds.end(), "STALL transfer") != cmds.end();
      },
      60s));

  // The shell's bound for the runner at quit; the SMTP limits are minutes.
  EXPECT_TRUE(h.runner->Close(10s));
  EXPECT_TRUE(w.DraftExists(draft->ID));
  // The action must still be in the "sending" state: this row is what tells the next run that the
  // send had started.
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM outbox_actions WHERE kind = 'send' AND state = 'sending'"),
            1);
  EXPECT_TRUE((*smtp)->Messages().empty());
}

}  // namespace
}  // namespace varlo::service::testing
