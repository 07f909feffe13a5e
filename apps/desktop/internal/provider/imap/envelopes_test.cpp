// Envelope search and thread listing against Dovecot, with and without SORT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/provider/imap/peers_test.h"

namespace varlo::imapprovider {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Mail(int n, std::string_view date, std::string_view extra = "") {
  std::string date_line = date.empty() ? "" : base::Sprintf("Date: %s\r\n", date);
  return base::Sprintf(
      "From: Ann <ann@example.test>\r\nTo: tester@example.test\r\nSubject: topic %d\r\n%s"
      "Message-ID: <e%d@example.test>\r\n%s\r\nbody\r\n",
      n, date_line, n, extra);
}

std::vector<std::string> Subjects(const provider::EnvelopePage& page) {
  std::vector<std::string> out;
  for (const auto& e : page.Envelopes) out.push_back(e.Subject);
  return out;
}

// INBOX: topics 1, 3, 5; Archive: 2, 4; Trash: 6 (never searched unnamed).
// The Date header and the internal date agree; topic n is from March n.
void Fill(imapclient::Client& c) {
  for (auto [mailbox, n] : std::vector<std::pair<std::string, int>>{{"INBOX", 1},
                                                                    {"Archive", 2},
                                                                    {"INBOX", 3},
                                                                    {"Archive", 4},
                                                                    {"INBOX", 5},
                                                                    {"Trash", 6}}) {
    std::string date = base::Sprintf("%d Mar 2024 10:00:00 +0000", n);
    Append(c, mailbox, Mail(n, date), base::Sprintf("2024-03-0%dT10:00:00Z", n));
  }
}

TEST(SearchEnvelopes, PagesNewestFirstWithAndWithoutSORT) {
  for (bool sort : {true, false}) {
    SCOPED_TRACE(sort ? "SORT" : "no SORT");
    auto dovecot = dovecottest::Server::Start(
        {.capability = sort ? "" : "IMAP4rev1 LITERAL+ SPECIAL-USE NAMESPACE UIDPLUS"});
    SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
    auto direct = Direct(**dovecot);
    ASSERT_TRUE(direct);
    Fill(*direct);
    auto wire = std::make_shared<Wire>();
    auto adapter = AdapterFor(**dovecot, 1, wire);
    auto bg = base::Context::Background();
    provider::EnvelopeQuery q{.Query = "topic", .Limit = 2};

    auto p1 = adapter->SearchEnvelopes(bg, q, nullptr);
    ASSERT_TRUE(p1) << p1.error().text();
    EXPECT_THAT(Subjects(p1->Page), ElementsAre("topic 5", "topic 4"));
    EXPECT_FALSE(p1->Page.Done);
    // One search per mailbox but Trash and Junk: INBOX, Archive, Drafts, Sent.
    EXPECT_EQ(wire->Count("UID SORT"), sort ? 4u : 0u);
    EXPECT_THAT(wire->Text(), ::testing::Not(HasSubstr("EXAMINE Trash")));

    auto p2 = adapter->SearchEnvelopes(bg, q, p1->Next);
    ASSERT_TRUE(p2) << p2.error().text();
    EXPECT_THAT(Subjects(p2->Page), ElementsAre("topic 3", "topic 2"));
    // The old cursor is untouched: asking with it repeats the page.
    auto again = adapter->SearchEnvelopes(bg, q, p1->Next);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Page, p2->Page);

    // The last page empties every stream: Done although it is full.
    auto p3 = adapter->SearchEnvelopes(bg, {.Query = "topic", .Limit = 1}, p2->Next);
    ASSERT_TRUE(p3) << p3.error().text();
    EXPECT_THAT(Subjects(p3->Page), ElementsAre("topic 1"));
    EXPECT_TRUE(p3->Page.Done);
    // Searching never ran again after the first page.
    EXPECT_EQ(wire->Count(sort ? "UID SORT" : "UID SEARCH"), 4u);

    const provider::Envelope& e = p1->Page.Envelopes[0];
    EXPECT_THAT(e.ProviderID, HasSubstr("/INBOX/"));
    EXPECT_THAT(e.FolderProviderIDs, ElementsAre("INBOX"));
    EXPECT_EQ(e.MessageID, "e5@example.test");
    EXPECT_EQ(e.Date, "2024-03-05T10:00:00Z");
    EXPECT_TRUE(e.Unread);
    ASSERT_EQ(e.From.size(), 1u);
    EXPECT_EQ(e.From[0].Name, "Ann");
  }
}

TEST(SearchEnvelopes, EdgesOfTheHitList) {
  auto dovecot = dovecottest::Server::Start(
      {.capability = "IMAP4rev1 LITERAL+ SPECIAL-USE NAMESPACE UIDPLUS"});
  SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
  auto direct = Direct(**dovecot);
  ASSERT_TRUE(direct);
  // Same internal date: in one mailbox the higher UID first, across
  // mailboxes the earlier mailbox of the search order first.
  const char* same = "2024-03-05T10:00:00Z";
  uint32_t a1 = Append(*direct, "INBOX", Mail(1, "5 Mar 2024 10:00:00 +0000"), same);
  uint32_t a2 = Append(*direct, "INBOX", Mail(2, "5 Mar 2024 10:00:00 +0000"), same);
  Append(*direct, "Archive", Mail(3, "5 Mar 2024 10:00:00 +0000"), same);
  // No Date header: the internal date stands in. An attachment counts.
  Append(*direct, "Archive",
         Mail(4, "",
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
              "Content-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: application/pdf\r\n"
              "Content-Disposition: attachment; filename=a.pdf\r\n\r\n%PDF\r\n--b--"),
         "2024-03-01T08:30:00+01:00");
  auto wire = std::make_shared<Wire>();
  auto adapter = AdapterFor(**dovecot, 1, wire);
  auto bg = base::Context::Background();

  auto page = adapter->SearchEnvelopes(
      bg, {.Query = "topic", .FolderProviderIDs = {"INBOX", "Archive"}}, nullptr);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_THAT(Subjects(page->Page), ElementsAre("topic 2", "topic 1", "topic 3", "topic 4"));
  const provider::Envelope& undated = page->Page.Envelopes[3];
  EXPECT_EQ(undated.Date, "2024-03-01T07:30:00Z");
  EXPECT_TRUE(undated.HasAttachments);
  EXPECT_FALSE(page->Page.Envelopes[0].HasAttachments);
  EXPECT_TRUE(page->Page.Done);

  // Before 23:30 on 5 March at -05:00 is 6 March in UTC: BEFORE 7 March.
  wire->Clear();
  provider::EnvelopeQuery before{.Query = "topic", .FolderProviderIDs = {"INBOX"}};
  before.Before = base::ParseRFC3339Zoned("2024-03-05T23:30:00-05:00")->time;
  ASSERT_TRUE(adapter->SearchEnvelopes(bg, before, nullptr));
  EXPECT_THAT(wire->Text(), HasSubstr("BEFORE \"7-Mar-2024\""));

  // A folder that does not exist is skipped.
  auto none =
      adapter->SearchEnvelopes(bg, {.Query = "topic", .FolderProviderIDs = {"Nope"}}, nullptr);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_THAT(none->Page.Envelopes, IsEmpty());
  EXPECT_TRUE(none->Page.Done);

  // A message deleted between pages is left out without error.
  auto first = adapter->SearchEnvelopes(
      bg, {.Query = "topic", .FolderProviderIDs = {"INBOX"}, .Limit = 1}, nullptr);
  ASSERT_TRUE(first);
  ASSERT_TRUE(direct->Select("INBOX")->Wait());
  ASSERT_TRUE(direct
                  ->Store(imap::UIDSetNum({a1}),
                          {.Op = imap::StoreFlagsOp::kAdd, .Silent = true, .Flags = {"\\Deleted"}})
                  ->Close());
  ASSERT_TRUE(direct->Expunge()->Close());
  // Another mailbox in between, so the adapter's session opens INBOX afresh.
  ASSERT_TRUE(adapter->SearchServer(bg, "x", model::SearchField(), "Archive", 0));
  auto rest = adapter->SearchEnvelopes(
      bg, {.Query = "topic", .FolderProviderIDs = {"INBOX"}, .Limit = 1}, first->Next);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_THAT(rest->Page.Envelopes, IsEmpty());
  EXPECT_TRUE(rest->Page.Done);
  (void)a2;
}

TEST(SearchEnvelopes, ForeignCursorSendsNothing) {
  struct Other : provider::EnvelopeCursorState {};
  auto adapter = Adapter::New({}, {}, "x@example.test");
  auto got =
      adapter->SearchEnvelopes(base::Context::Background(), {}, std::make_shared<const Other>());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr("imap: foreign envelope cursor *"));
  EXPECT_THAT(got.error().text(), HasSubstr("Other"));
}

TEST(ListThread, FindsTheThreadAcrossMailboxes) {
  auto dovecot = dovecottest::Server::Start();
  SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
  auto direct = Direct(**dovecot);
  ASSERT_TRUE(direct);
  uint32_t root = Append(*direct, "INBOX", Mail(1, "1 Mar 2024 10:00:00 +0000"));
  // The reply, kept in Sent.
  uint32_t reply =
      Append(*direct, "Sent",
             "Subject: Re\r\nMessage-ID: <r@example.test>\r\nIn-Reply-To: <e1@example.test>\r\n"
             "References: <e1@example.test>\r\n\r\nok\r\n");
  // Names the root only as its second References entry: another thread.
  Append(*direct, "INBOX",
         "Subject: other\r\nMessage-ID: <o@example.test>\r\n"
         "References: <first@example.test> <e1@example.test>\r\n\r\nx\r\n");
  // Has no id header at all: its thread id is its own provider id.
  uint32_t bare = Append(*direct, "Archive", "Subject: bare\r\n\r\nno ids\r\n");
  auto select = direct->Select("INBOX");
  ASSERT_TRUE(select->Wait());
  uint32_t inbox_v = select->Data().UIDValidity;
  select = direct->Select("Sent");
  ASSERT_TRUE(select->Wait());
  uint32_t sent_v = select->Data().UIDValidity;
  select = direct->Select("Archive");
  ASSERT_TRUE(select->Wait());
  uint32_t archive_v = select->Data().UIDValidity;

  auto wire = std::make_shared<Wire>();
  auto adapter = AdapterFor(**dovecot, 1, wire);
  auto bg = base::Context::Background();
  auto ids = adapter->ListThread(bg, "e1@example.test");
  ASSERT_TRUE(ids) << ids.error().text();
  // In the server's list order of the mailboxes.
  auto folders = adapter->ListFolders(bg);
  ASSERT_TRUE(folders);
  auto at = [&](std::string_view name) {
    return std::find_if(folders->begin(), folders->end(),
                        [&](const provider::Folder& f) { return f.ProviderID == name; });
  };
  std::vector<std::string> want = {encodeMessageID(inbox_v, "INBOX", root),
                                   encodeMessageID(sent_v, "Sent", reply)};
  if (at("Sent") < at("INBOX")) std::swap(want[0], want[1]);
  EXPECT_EQ(*ids, want);

  std::string own = encodeMessageID(archive_v, "Archive", bare);
  auto alone = adapter->ListThread(bg, own);
  ASSERT_TRUE(alone) << alone.error().text();
  EXPECT_THAT(*alone, ElementsAre(own));
  // The same id under another UIDVALIDITY names nothing.
  auto stale = adapter->ListThread(bg, encodeMessageID(archive_v + 1, "Archive", bare));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), provider::ErrThreadNotFound));

  wire->Clear();
  auto empty = adapter->ListThread(bg, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), provider::ErrThreadNotFound));
  EXPECT_EQ(wire->Text(), "");
}

}  // namespace
}  // namespace varlo::imapprovider
