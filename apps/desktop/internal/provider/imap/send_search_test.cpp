// Sending through a real SMTP server into a real Dovecot, storing copies and
// drafts by APPEND, and server search, against Dovecot on loopback; SMTP
// faults from a scripted aiosmtpd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "dovecot/dovecot.h"
#include "internal/base/format.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/imap/imapclient/search.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/peers_test.h"
#include "smtp/smtptest.h"

namespace varlo::imapprovider {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Waits (a generous guard, not a timing) until `user`'s INBOX holds `n`
// messages; delivery through Postfix is asynchronous.
std::vector<Stored> WaitForInbox(const dovecottest::Server& d, const std::string& user, size_t n) {
  // With no direct connection the result is an empty list, which the caller's own size check then
  // turns into a failure.
  auto c = Direct(d, user);
  if (!c) return {};
  std::vector<Stored> got;
  // At most 600 rounds with a 50 ms pause each, about 30 seconds of waiting. When they run out,
  // the last listing is returned as it is, so a late or lost delivery shows up in the caller as a
  // wrong size.
  for (int i = 0; i < 600; i++) {
    got = Messages(*c, "INBOX");
    if (got.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

// Fixes the sender and body and leaves recipients, Message-ID and draft id to the test, so each
// test states just the fields it depends on.
provider::OutgoingMessage Outgoing(std::string subject) {
  provider::OutgoingMessage m;
  m.From = {"Tester", "tester@example.test"};
  m.Subject = std::move(subject);
  m.Text = "hello";
  return m;
}

// The message goes from the adapter to Postfix and from there into Dovecot, while the adapter
// stores its own copy in Sent. The test follows both ways: first through the adapter's lookup,
// then by reading the mailboxes without the adapter.
TEST(Send, DeliversAndKeepsABccFreeSentCopy) {
  auto dovecot = dovecottest::Server::Start(
      {.users = {{"tester", "secret"}, {"bob", "secret"}, {"carol", "secret"}}, .delivery = true});
  SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
  auto postfix = smtptest::Postfix::Start(**dovecot);
  SKIP_IF_MISSING(postfix, smtptest::ErrPostfixNotInstalled);
  auto adapter = AdapterFor(**dovecot, (*postfix)->port());

  provider::OutgoingMessage m = Outgoing("to bob");
  // Set without angle brackets. The stored header is expected to carry them, as checked further
  // down.
  m.MessageID = "send-1@example.test";
  m.To = {{"Bob", "bob@example.test"}};
  // The same address as in To, so this recipient would get two copies if the envelope were built
  // without removing duplicates.
  m.Cc = {{"Bob again", "bob@example.test"}};
  m.Bcc = {{"Carol", "carol@example.test"}};
  base::Status sent = adapter->SendMessage(base::Context::Background(), m);
  // The Postfix log goes into the failure text because a rejected send is mostly explained there
  // and not in the status.
  ASSERT_TRUE(sent) << sent.error().text() << "\n" << (*postfix)->Log();

  // Found again in Sent under the queued Message-ID, read, without Bcc.
  auto found = adapter->FindByMessageID(base::Context::Background(), m.MessageID, "sent");
  ASSERT_TRUE(found) << found.error().text();
  // Stops here unless there is exactly one hit, since this result is the baseline for each
  // spelling of the id below.
  ASSERT_EQ(found->size(), 1u);
  // However the id is written, as every provider reads it.
  for (const std::string& form :
       {std::string("<send-1@example.test>"), std::string("  <send-1@example.test>\r\n "),
        std::string("<send-1 @ example.test>"), std::string("<send-1@example.test> (varlo)"),
        std::string("<\"send-1\"@example.test>"), std::string("<SEND-1@Example.TEST>")}) {
    // The spellings vary surrounding white space, spaces around the at sign, a trailing comment, a
    // quoted local part and letter case. Each must give the same list as the bare id did.
    auto again = adapter->FindByMessageID(base::Context::Background(), form, "sent");
    ASSERT_TRUE(again) << form << ": " << again.error().text();
    EXPECT_EQ(*again, *found) << form;
  }
  // An id of 1015 characters with its brackets. The lookup has to succeed with no hits instead of
  // returning an error.
  auto too_long = adapter->FindByMessageID(base::Context::Background(),
                                           "<" + std::string(1000, 's') + "@example.test>", "sent");
  ASSERT_TRUE(too_long);
  EXPECT_TRUE(too_long->empty());
  // Reads Sent over a separate connection, so the flags and bytes checked are those the server
  // holds, independent of how the adapter searches.
  auto direct = Direct(**dovecot);
  auto sent_copy = Messages(*direct, "Sent");
  ASSERT_EQ(sent_copy.size(), 1u);
  EXPECT_THAT(sent_copy[0].flags, ::testing::Contains("\\Seen"));
  EXPECT_THAT(sent_copy[0].bytes, HasSubstr("Message-ID: <send-1@example.test>"));
  EXPECT_THAT(sent_copy[0].bytes, Not(HasSubstr("Bcc")));
  // Looks for the address anywhere in the copy, not just in a Bcc header, so a leak through
  // another header would fail too.
  EXPECT_THAT(sent_copy[0].bytes, Not(HasSubstr("carol")));

  // Bob got one copy although named twice; Carol got hers through the
  // envelope only.
  for (const char* user : {"bob", "carol"}) {
    SCOPED_TRACE(user);
    // Waits for the first message only. The exact count is asserted afterwards, because the wait
    // also ends when more than one has arrived.
    auto inbox = WaitForInbox(**dovecot, user, 1);
    ASSERT_EQ(inbox.size(), 1u) << (*postfix)->Log();
    EXPECT_THAT(inbox[0].bytes, HasSubstr("<send-1@example.test>"));
    // Holds for Carol's own copy as well: nothing in the delivered bytes may name her, although
    // the envelope did.
    EXPECT_THAT(inbox[0].bytes, Not(HasSubstr("carol@example.test")));
  }
}

// Checks the two halves of a send against each other: SMTP decides whether it succeeded, and
// storing the copy over IMAP must not change that answer.
TEST(Send, SMTPFailuresStoreNothingAndIMAPFailuresDoNotFailTheSend) {
  auto smtp = smtptest::FaultServer::Start({.faults = {"rcpt550"}});
  SKIP_IF_MISSING(smtp, smtptest::ErrNotInstalled);
  auto dovecot = dovecottest::Server::Start();
  SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
  // Only the IMAP port varies, so the two adapters below use the same SMTP server and differ just
  // in whether the Sent copy can be stored.
  auto make = [&](int imap_port) {
    model::IMAPSettings settings;
    settings.IMAP = {
        .Host = "127.0.0.1", .Port = imap_port, .Security = "tls", .Username = "tester"};
    settings.SMTP = {
        .Host = "127.0.0.1", .Port = (*smtp)->port(), .Security = "tls", .Username = "tester"};
    // The fault server has a CA of its own; trust both.
    Options opts;
    opts.TLSConfig = netconn::TLSConfig{.ca_pem = (*smtp)->ca_pem() + (*dovecot)->ca_pem()};
    return Adapter::New(settings, {.IMAPPassword = "secret", .SMTPPassword = "secret"},
                        "tester@example.test", opts);
  };

  // A refused recipient ends the send; nothing is stored in Sent.
  auto adapter = make((*dovecot)->imaps_port());
  provider::OutgoingMessage m = Outgoing("refused");
  m.To = {{"", "reject@example.test"}};
  base::Status st = adapter->SendMessage(base::Context::Background(), m);
  ASSERT_FALSE(st);
  // Searching backwards from position 0 makes this a test for a prefix. The reply code is pinned,
  // but the server's wording after it is not.
  EXPECT_EQ(st.error().text().rfind("smtp: send: 550 ", 0), 0u) << st.error().text();
  auto direct = Direct(**dovecot);
  EXPECT_TRUE(Messages(*direct, "Sent").empty());

  // Accepted by SMTP while IMAP cannot be reached: the send counts as done.
  auto unreachable = make(1);
  provider::OutgoingMessage ok = Outgoing("accepted");
  ok.To = {{"", "a@example.test"}};
  // Repeats the To address under another display name, so duplicates have to be recognised by
  // address and not by the whole entry.
  ok.Cc = {{"A", "a@example.test"}};
  ok.Bcc = {{"", "b@example.test"}};
  ASSERT_TRUE(unreachable->SendMessage(base::Context::Background(), ok));
  auto got = (*smtp)->Messages();
  // The refused message is not among the recorded ones, so the single entry is the second send.
  ASSERT_EQ(got.size(), 1u);
  // One RCPT per address; Bcc only in the envelope.
  EXPECT_THAT(got[0].rcpt_tos, ElementsAre("a@example.test", "b@example.test"));
  EXPECT_THAT(got[0].data, Not(HasSubstr("<b@example.test>")));
  EXPECT_THAT(got[0].data, Not(HasSubstr("Bcc")));
}

// Saves a draft and then an edited version of it, once for each way of learning the UID of an
// appended message: from the APPEND reply with UIDPLUS, or by searching for it afterwards.
TEST(SaveDraft, WithAndWithoutUIDPLUS) {
  for (bool uidplus : {true, false}) {
    SCOPED_TRACE(uidplus ? "UIDPLUS" : "no UIDPLUS");
    auto dovecot = dovecottest::Server::Start(
        {.capability = uidplus ? "" : "IMAP4rev1 LITERAL+ SPECIAL-USE NAMESPACE"});
    SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
    auto wire = std::make_shared<Wire>();
    // The second argument is the SMTP port. Saving drafts needs no SMTP connection, so an unusable
    // port does here.
    auto adapter = AdapterFor(**dovecot, 1, wire);
    provider::OutgoingMessage m = Outgoing("draft");
    m.To = {{"", "bob@example.test"}};
    m.Bcc = {{"", "carol@example.test"}};
    auto first = adapter->SaveDraft(base::Context::Background(), m);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->ProviderDraftID, first->ProviderMessageID);
    // Counted before the second save, so the number belongs to one append: no search when the
    // reply names the UID, exactly one when it does not.
    EXPECT_EQ(wire->Count("UID SEARCH"), uidplus ? 0u : 1u);

    // Handing back the earlier id is what makes the next call replace that draft instead of adding
    // another.
    m.ProviderDraftID = first->ProviderDraftID;
    m.Subject = "draft, edited";
    auto second = adapter->SaveDraft(base::Context::Background(), m);
    ASSERT_TRUE(second) << second.error().text();
    // A message stored in IMAP cannot be edited in place. The new text is a new message with its
    // own UID, hence a new id that callers must keep from then on.
    EXPECT_NE(second->ProviderDraftID, first->ProviderDraftID);

    auto direct = Direct(**dovecot);
    auto drafts = Messages(*direct, "Drafts");
    ASSERT_EQ(drafts.size(), 1u);  // the superseded draft is gone
    auto id = decodeMessageID(second->ProviderDraftID);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->mailbox, "Drafts");
    // Compares the id with the UID the server lists, which matters most without UIDPLUS, where the
    // adapter had to find it itself.
    EXPECT_EQ(id->uid, drafts[0].uid);
    EXPECT_THAT(drafts[0].flags, ::testing::UnorderedElementsAre("\\Draft", "\\Seen"));
    // Unlike the Sent copy, a draft keeps its Bcc line, or the blind recipients would be lost when
    // writing is resumed.
    EXPECT_THAT(drafts[0].bytes, HasSubstr("Bcc: <carol@example.test>"));
    EXPECT_THAT(drafts[0].bytes, HasSubstr("Subject: draft, edited"));
  }
}

// The text after the last at sign counts, with its letter case kept. A missing or empty domain
// gives localhost.
TEST(DomainOf, LastAt) {
  EXPECT_EQ(domainOf("a@b@Example.ORG"), "Example.ORG");
  EXPECT_EQ(domainOf("nobody"), "localhost");
  EXPECT_EQ(domainOf("nobody@"), "localhost");
}

std::string Mail(int n, std::string_view from, std::string_view to, std::string_view cc,
                 std::string_view subject, std::string_view body) {
  return base::Sprintf(
      "From: %s\r\nTo: %s\r\n%sSubject: %s\r\nMessage-ID: <s%d@example.test>\r\n"
      "Date: Tue, 5 Mar 2024 10:07:00 +0100\r\n\r\n%s\r\n",
      from, to, cc.empty() ? "" : base::Sprintf("Cc: %s\r\n", cc), subject, n, body);
}

// Keeps the order of the ids, so callers can check ranking. Ids from other mailboxes are dropped
// without a failure, which is why callers also compare the total size.
std::vector<uint32_t> UIDsOf(const std::vector<std::string>& ids, std::string_view mailbox) {
  std::vector<uint32_t> out;
  for (const auto& id : ids) {
    auto m = decodeMessageID(id);
    EXPECT_TRUE(m);
    if (m && m->mailbox == mailbox) out.push_back(m->uid);
  }
  return out;
}

TEST(SearchServer, FieldsFoldersAndLimits) {
  auto dovecot = dovecottest::Server::Start();
  SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
  auto direct = Direct(**dovecot);
  ASSERT_TRUE(direct);
  // Append gives back the UID of the stored message, which the expected lists below are built
  // from.
  uint32_t ann = Append(*direct, "INBOX",
                        Mail(1, "\"Ann Lee\" <ann@example.test>", "tester@example.test", "",
                             "quarterly report draft", "numbers inside"));
  uint32_t cc = Append(
      *direct, "INBOX",
      Mail(2, "bob@example.test", "x@example.test", "dana@example.test", "lunch", "report later"));
  uint32_t archived =
      Append(*direct, "Archive",
             Mail(3, "ann@example.test", "tester@example.test", "", "old report", "numbers"));
  // Its UID is not kept because it must not turn up in the searches without a folder. It matches
  // several of them, so a search that reached Trash would be noticed.
  Append(*direct, "Trash",
         Mail(4, "ann@example.test", "tester@example.test", "", "report", "numbers"));
  auto wire = std::make_shared<Wire>();
  auto adapter = AdapterFor(**dovecot, 1, wire);
  auto bg = base::Context::Background();
  struct Case {
    std::string query, field;
    std::vector<uint32_t> inbox, archive;
  };
  // Expected UIDs stand newest first, so cc, appended later, precedes ann. The quoted name finds
  // nothing in the archive because that sender has a bare address, and "draft report" finds
  // nothing because the subject has the words in the other order.
  std::vector<Case> cases = {
      // An address and one more word: FROM the address and TEXT the word.
      {"ann@example.test numbers", "from", {ann}, {archived}},
      {"\"Ann Lee\" numbers", "from", {ann}, {}},
      // To or Cc.
      {"dana@example.test", "to", {cc}, {}},
      // Both words as one value.
      {"quarterly report", "subject", {ann}, {}},
      {"draft report", "subject", {}, {}},
      // The whole message; Trash is never searched without a folder.
      {"report", "", {cc, ann}, {archived}},
      {"inside", "body", {ann}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + ": " + c.query);
    // A limit of 0 does not mean no results: "report" is expected to return all three of its hits.
    auto ids = adapter->SearchServer(bg, c.query, model::SearchField(c.field), "", 0);
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(UIDsOf(*ids, "INBOX"), c.inbox);
    EXPECT_EQ(UIDsOf(*ids, "Archive"), c.archive);
    // Catches hits from any folder other than the two compared above.
    EXPECT_EQ(ids->size(), c.inbox.size() + c.archive.size());
    // Inbox hits come before archive hits.
    if (!c.inbox.empty() && !c.archive.empty()) EXPECT_THAT(ids->front(), HasSubstr("/INBOX/"));
  }

  // One folder only.
  auto trash = adapter->SearchServer(bg, "report", "", "Trash", 0);
  ASSERT_TRUE(trash);
  EXPECT_EQ(trash->size(), 1u);

  // A limit reached in the inbox leaves the archive unselected.
  for (int i = 0; i < 25; i++)
    Append(*direct, "INBOX", Mail(100 + i, "z@example.test", "t@example.test", "", "many", "x"));
  // The searches above already opened the archive, so the record must be emptied for the counts
  // below to describe this search alone.
  wire->Clear();
  auto limited = adapter->SearchServer(bg, "many", "subject", "", 10);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 10u);
  auto uids = UIDsOf(*limited, "INBOX");
  // Ascending when read from the back means descending from the front: the limit keeps the newest
  // messages.
  EXPECT_TRUE(std::is_sorted(uids.rbegin(), uids.rend()));
  // The 25 messages were appended straight after cc, so the newest has UID cc + 25.
  EXPECT_EQ(uids.front(), cc + 25);
  // Both commands are counted because either one would open the mailbox.
  EXPECT_EQ(wire->Count("EXAMINE Archive"), 0u);
  EXPECT_EQ(wire->Count("SELECT Archive"), 0u);
}

}  // namespace
}  // namespace varlo::imapprovider
