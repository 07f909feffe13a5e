// The Gmail adapter against the Gmail stand-in of imapfake: label edits
// against moves, archive through the virtual archive folder, change
// classification, throttling and the special mailboxes.
#include "internal/provider/imap/gmail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "dovecot/dovecot.h"
#include "imapfake/gmail.h"
#include "internal/base/format.h"
#include "smtp/smtptest.h"

namespace varlo::imapprovider {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// A function-local static, so the reference stays valid after the call and is shared by the tests.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A test calls Start first, sets up mail through `g_`, acts through `a_`, and then checks both the
// result and the commands the server saw. TearDown adds a check of the server's own failures to
// each test.
class GmailTest : public ::testing::Test {
 protected:
  // `smtp`: an SMTP server for sending, whose CA is trusted beside the
  // stand-in's.
  void Start(int connections = 1, const smtptest::FaultServer* smtp = nullptr) {
    // The ASSERT macros return from the enclosing function and so need a void one, which is why
    // Start hands nothing back and fills the members instead.
    auto ca = dovecottest::MakeTestCA();
    ASSERT_TRUE(ca) << ca.error().text();
    ca_ = std::move(*ca);
    auto server = imapfake::GmailServer::Start({ca_->cert_file, ca_->key_file}, connections);
    ASSERT_TRUE(server) << server.error().text();
    g_ = std::move(*server);
    std::string addr = g_->Address();
    model::IMAPSettings settings;
    settings.IMAP = {.Host = "127.0.0.1",
                     .Port = std::stoi(addr.substr(addr.rfind(':') + 1)),
                     .Security = "tls",
                     .Username = "me@gmail.com"};
    if (smtp)
      settings.SMTP = {
          .Host = "127.0.0.1", .Port = smtp->port(), .Security = "tls", .Username = "tester"};
    Options opts;
    // Both CA certificates go into one PEM text, since the adapter takes a single trust list for
    // IMAP and SMTP.
    opts.TLSConfig = netconn::TLSConfig{.ca_pem = ca_->ca_pem + (smtp ? smtp->ca_pem() : "")};
    a_ = newGmailAdapter(Adapter::New(settings, {.IMAPPassword = "app", .SMTPPassword = "secret"},
                                      "me@gmail.com", std::move(opts)));
  }

  // The adapter is closed before the failures are read, so its last commands are covered. The null
  // checks matter for tests that never start or that stop halfway through Start.
  void TearDown() override {
    if (a_) (void)a_->Close();
    if (g_) EXPECT_THAT(g_->Failures(), IsEmpty());
  }

  // The commands that start with one of these words, in order.
  std::vector<std::string> Sent(std::initializer_list<std::string_view> verbs) {
    // Results follow the order of the commands, not that of `verbs`. Matching is by prefix, so a
    // command that fits two of the words would be listed twice.
    std::vector<std::string> out;
    for (const auto& c : g_->Commands())
      for (auto v : verbs)
        if (c.starts_with(v)) out.push_back(c);
    return out;
  }

  base::Status Act(std::string kind, std::vector<uint64_t> ids, std::string add,
                   std::vector<std::string> remove) {
    provider::Action action{.Kind = std::move(kind),
                            .AddFolderProviderID = std::move(add),
                            .RemoveFolderProviderIDs = std::move(remove)};
    for (uint64_t id : ids) action.MessageProviderIDs.push_back(formatGmailID(id));
    return a_->ApplyAction(bg(), action);
  }

  // Members are destroyed in reverse order: the adapter goes first, then the server it talks to,
  // then the certificate files.
  std::unique_ptr<dovecottest::TestCA> ca_;
  std::unique_ptr<imapfake::GmailServer> g_;
  std::unique_ptr<GmailAdapter> a_;
};

TEST(GmailIDs, ParseAndMaps) {
  // The last value is 2 to the power of 64, one more than uint64_t holds; the largest valid id is
  // checked below. Zero is refused as well, because the adapter uses it for a missing id.
  for (std::string_view bad : {"0", "", "12a", "-1", "18446744073709551616"}) {
    auto id = parseGmailID(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().text(), base::Sprintf("gmail imap: invalid message id %q", bad));
  }
  EXPECT_EQ(parseGmailID("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  // One bad id refuses the whole list, and the error names "x", the first bad one.
  auto list = parseGmailIDs({"5", "x", "0"});
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().text(), HasSubstr("\"x\""));

  // The piece with the unreadable UID is dropped while its neighbours survive.
  EXPECT_THAT(decodeIDMap("5:9,x:1,7:8"), ElementsAre(std::pair<const uint32_t, uint64_t>(5, 9),
                                                      std::pair<const uint32_t, uint64_t>(7, 8)));
  EXPECT_EQ(encodeIDMap({{39, 76}, {31, 75}}), "31:75,39:76");

  // The values are UIDVALIDITY, UIDNEXT, message count, highest mod-sequence and the id map, in
  // that order. Only Trash has ids, so the text below shows both the written and the omitted form
  // of "ids".
  std::map<gmailBox, gmailBoxState> boxes{{gmailBox::kAll, {1, 120, 100, 900, ""}},
                                          {gmailBox::kTrash, {2, 40, 2, 5, "31:75,39:76"}},
                                          {gmailBox::kSpam, {3, 1, 0, 0, ""}},
                                          {gmailBox::kDrafts, {4, 1, 0, 0, ""}}};
  std::string token = encodeGmailToken(boxes);
  EXPECT_EQ(
      token,
      "{\"gmail\":1,\"boxes\":{\"all\":{\"v\":1,\"n\":120,\"c\":100,\"m\":900},"
      "\"drafts\":{\"v\":4,\"n\":1,\"c\":0,\"m\":0},\"spam\":{\"v\":3,\"n\":1,\"c\":0,\"m\":0},"
      "\"trash\":{\"v\":2,\"n\":40,\"c\":2,\"m\":5,\"ids\":\"31:75,39:76\"}}}");
  // The three boxes written without "ids" must come back equal, which shows that a missing field
  // reads as an empty one.
  EXPECT_EQ(decodeGmailToken(token).value(), boxes);
  // In turn: a token without "gmail", a version other than 1, an array, text that is not JSON, and
  // boxes with empty states and no drafts entry.
  for (std::string_view bad : {"{\"folders\":{}}", "{\"gmail\":2,\"boxes\":{}}", "[]", "nope",
                               "{\"gmail\":1,\"boxes\":{\"all\":{},\"trash\":{},\"spam\":{}}}"})
    EXPECT_FALSE(decodeGmailToken(bad)) << bad;
}

// \Important, \Starred and empty labels are no folders and disappear. The expected ids are in byte
// order, so "Receipts" comes before "\Inbox". Trash and Spam add their own id to the labels the
// message still carries, and the \Draft flag counts in All Mail but not in Trash.
TEST(GmailFolders, IDsOfAMessageAndLabelEdits) {
  struct Case {
    std::vector<std::string> labels;
    gmailBox box;
    std::vector<imap::Flag> flags;
    std::vector<std::string> want;
  } cases[] = {
      {{"\\Inbox", "\\Important", "Receipts"}, gmailBox::kAll, {}, {"Receipts", "\\Inbox"}},
      {{"\\Inbox", "Receipts"}, gmailBox::kTrash, {}, {"Receipts", "\\Inbox", "\\Trash"}},
      {{}, gmailBox::kAll, {"\\Draft"}, {"\\Draft"}},
      {{}, gmailBox::kTrash, {"\\Draft"}, {"\\Trash"}},
      {{"\\Sent", "\\Starred", ""}, gmailBox::kSpam, {}, {"\\Sent", "\\Spam"}},
      {{}, gmailBox::kAll, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gmailFolderIDs(c.labels, c.box, c.flags), c.want);
  // What is left is \Inbox and the user's own labels, in the order given. The system ids, the
  // virtual archive folder and the empty string are dropped.
  EXPECT_THAT(labelEdits({"\\Sent", "\\Draft", "\\Trash", "\\Spam", "__varlo_archive__", "",
                          "\\Inbox", "Work"}),
              ElementsAre("\\Inbox", "Work"));
}

// "[Gmail]/Chats" and the label "inbox" must not show up: the first is no user label, the second
// would stand beside the system Inbox. Nested labels stay flat, with the full path as name and no
// parent.
TEST_F(GmailTest, FoldersAreTheSystemFoldersAndTheUserLabels) {
  Start();
  g_->AddLabelMailbox("[Gmail]/Chats");
  g_->AddLabelMailbox("Work");
  g_->AddLabelMailbox("Work/Projects");
  g_->AddLabelMailbox("inbox");
  auto folders = a_->ListFolders(bg());
  ASSERT_TRUE(folders) << folders.error().text();
  std::vector<std::string> got;
  for (const auto& f : *folders) {
    got.push_back(f.ProviderID + "|" + f.Name + "|" + f.Role);
    EXPECT_EQ(f.ParentProviderID, "");
  }
  EXPECT_THAT(got, ElementsAre("\\Inbox|Inbox|inbox", "\\Sent|Sent|sent", "\\Draft|Drafts|drafts",
                               "\\Trash|Trash|trash", "\\Spam|Spam|spam", "Work|Work|custom",
                               "Work/Projects|Work/Projects|custom"));

  // An existing label in another letter case: nothing is created.
  auto work = a_->CreateFolder(bg(), "work");
  ASSERT_TRUE(work) << work.error().text();
  EXPECT_EQ(work->ProviderID, "Work");
  EXPECT_THAT(Sent({"CREATE"}), IsEmpty());

  // Made by another client since the listing: CREATE fails, the fresh
  // listing has it.
  g_->AddLabelMailbox("Later");
  auto later = a_->CreateFolder(bg(), "Later");
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->ProviderID, "Later");
  auto fresh = a_->CreateFolder(bg(), "Fresh");
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->Role, "custom");
  // The first CREATE is the one the server refused because the label existed by then; the adapter
  // still returned the folder. The earlier request for "work" sent none.
  EXPECT_THAT(Sent({"CREATE"}), ElementsAre("CREATE \"Later\"", "CREATE \"Fresh\""));
}

// A missing mailbox fails the call but not the connection. The second call lists again on the same
// one, hence two LIST commands and a single connection.
TEST_F(GmailTest, AHiddenTrashFailsUntilShownAndKeepsTheConnection) {
  Start();
  g_->Hide("trash", true);
  auto folders = a_->ListFolders(bg());
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error().text(),
            "gmail imap: no trash mailbox (is IMAP access on for this account?)");
  g_->Hide("trash", false);
  ASSERT_TRUE(a_->ListFolders(bg()));
  EXPECT_EQ(g_->Connections(), 1);
  EXPECT_EQ(Sent({"LIST"}).size(), 2u);
}

TEST_F(GmailTest, ThrottlingMatchesErrThrottledAndReconnects) {
  Start(2);
  uint64_t m = g_->Add("all", {"\\Inbox"});
  // The search that locates the message is the one throttled, so the error below names that step,
  // and no flag has been changed yet.
  g_->ThrottleNext("UID SEARCH");
  base::Status st = Act("mark_read", {m}, "", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), provider::ErrThrottled)) << st.error().text();
  EXPECT_THAT(st.error().text(), HasSubstr("gmail imap: search ids in all"));
  ASSERT_TRUE(Act("mark_read", {m}, "", {}));
  // The throttled connection was given up. The next action opened a second one, and the mailbox
  // listing was repeated there.
  EXPECT_EQ(g_->Connections(), 2);
  EXPECT_EQ(Sent({"LIST"}).size(), 2u);
  EXPECT_THAT(g_->Flags(m), ElementsAre("\\Seen"));

  // A NO without a response code is told apart by its text: the quota wording counts as
  // throttling, a plain "nope" does not.
  base::Error quota = classifyGmailError(imap::MakeError(
      {.Type = "NO", .Text = "Account exceeded command or bandwidth limits (overQuota)"}));
  EXPECT_TRUE(base::Is(quota, provider::ErrThrottled));
  EXPECT_FALSE(base::Is(classifyGmailError(imap::MakeError({.Type = "NO", .Text = "nope"})),
                        provider::ErrThrottled));
}

// There are 121 different ids, the 120 added and one stray, searched for in batches of 50, 50 and
// 21. Trash and Spam are asked only about what All Mail did not have, which adds two searches and
// makes five.
TEST_F(GmailTest, LocatingSearchesFiftyIdsAtATimeOnlyWhereNeeded) {
  Start();
  std::vector<uint64_t> ids;
  for (int i = 0; i < 120; i++) ids.push_back(g_->Add("all", {"\\Inbox"}));
  ids.push_back(ids.front());       // twice: searched once
  ids.push_back(ids.back() + 999);  // nowhere: no error
  ASSERT_TRUE(Act("mark_read", ids, "", {}));
  auto searches = Sent({"UID SEARCH"});
  // 50, 50 and 21 (the stray id) in All Mail, then the stray one in Trash
  // and in Spam.
  ASSERT_EQ(searches.size(), 5u);
  // Each id in a search is its own X-GM-MSGID term, so counting the terms gives the size of the
  // batch.
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find("X-GM-MSGID"); at != std::string::npos;
         at = s.find("X-GM-MSGID", at + 1))
      n++;
    return n;
  };
  EXPECT_EQ(count(searches[0]), 50u);
  EXPECT_EQ(count(searches[1]), 50u);
  EXPECT_EQ(count(searches[2]), 21u);
  for (uint64_t id : {ids[0], ids[119]}) EXPECT_THAT(g_->Flags(id), ElementsAre("\\Seen"));
  // The 120 messages are marked with a single command, not one per message or per search batch.
  EXPECT_EQ(Sent({"UID STORE"}).size(), 1u);
}

TEST_F(GmailTest, ArchiveIsOneLabelEditAndUnarchiveAddsTheInboxBack) {
  Start();
  uint64_t a = g_->Add("all", {"\\Inbox", "Work"});
  uint64_t b = g_->Add("all", {"\\Inbox"});
  // Clears the setup traffic, so the exact lists below start at the action.
  g_->ClearCommands();
  // The added folder is virtual and has no label, so archiving comes down to removing \Inbox. Both
  // messages share one SELECT and one STORE on UIDs 1:2, and nothing is moved.
  ASSERT_TRUE(Act("archive", {a, b}, "__varlo_archive__", {"\\Inbox"}));
  EXPECT_THAT(Sent({"SELECT", "UID STORE", "UID MOVE"}),
              ElementsAre("SELECT \"[Gmail]/All Mail\" (CONDSTORE)",
                          "UID STORE 1:2 -X-GM-LABELS.SILENT (\\Inbox)"));
  EXPECT_THAT(g_->Labels(a), ElementsAre("Work"));
  EXPECT_EQ(g_->BoxOf(b), "all");

  // Ids that are no labels never reach a label command.
  g_->ClearCommands();
  ASSERT_TRUE(Act("move", {a}, "__varlo_archive__",
                  {"\\Sent", "\\Draft", "\\Trash", "\\Spam", "__varlo_archive__", ""}));
  EXPECT_THAT(Sent({"UID STORE", "UID MOVE"}), IsEmpty());

  // The reverse: \Inbox is added back, and removing the virtual archive folder sends no label
  // command. `a` still has "Work" because archiving left the other labels alone.
  ASSERT_TRUE(Act("unsnooze", {a, b}, "\\Inbox", {"__varlo_archive__"}));
  EXPECT_THAT(g_->Labels(a), UnorderedElementsAre("\\Inbox", "Work"));
  EXPECT_THAT(g_->Labels(b), ElementsAre("\\Inbox"));
}

TEST_F(GmailTest, TrashAndSpamAreRealMoves) {
  Start();
  uint64_t in_all = g_->Add("all", {"\\Inbox", "Work"});
  uint64_t in_trash = g_->Add("trash", {});
  uint64_t in_spam = g_->Add("spam", {});
  g_->ClearCommands();
  // One message per box. The one in All Mail loses its labels and is then moved, the one in Spam
  // is just moved, and the one already in Trash needs no command. UID 1 appears in both moves
  // because UIDs are counted per box.
  ASSERT_TRUE(Act("trash", {in_all, in_trash, in_spam}, "\\Trash", {"\\Inbox", "Work"}));
  EXPECT_THAT(Sent({"UID STORE", "UID MOVE"}),
              ElementsAre("UID STORE 1 -X-GM-LABELS.SILENT (\\Inbox \"Work\")",
                          "UID MOVE 1 \"[Gmail]/Trash\"", "UID MOVE 1 \"[Gmail]/Trash\""));
  for (uint64_t id : {in_all, in_trash, in_spam}) EXPECT_EQ(g_->BoxOf(id), "trash");
  // A later move out of Trash would otherwise bring the old labels back with it.
  EXPECT_THAT(g_->Labels(in_all), IsEmpty());

  // Out of Trash to a user label: back to the inbox, labelled, and off the
  // inbox again.
  g_->AddLabelMailbox("Receipts");
  ASSERT_TRUE(Act("move", {in_trash}, "Receipts", {"\\Trash"}));
  EXPECT_EQ(g_->BoxOf(in_trash), "all");
  EXPECT_THAT(g_->Labels(in_trash), ElementsAre("Receipts"));

  // Read state where the message sits.
  g_->MoveTo(in_spam, "spam");
  // Clears the commands after the server-side move back to Spam, so the SELECT seen next belongs
  // to marking the message read. It names Spam alone: flags are stored where the message lies.
  g_->ClearCommands();
  ASSERT_TRUE(Act("mark_read", {in_spam}, "", {}));
  EXPECT_THAT(Sent({"SELECT"}), ElementsAre("SELECT \"[Gmail]/Spam\" (CONDSTORE)"));
  EXPECT_THAT(g_->Flags(in_spam), ElementsAre("\\Seen"));
  ASSERT_TRUE(Act("mark_unread", {in_spam}, "", {}));
  EXPECT_THAT(g_->Flags(in_spam), IsEmpty());
}

TEST_F(GmailTest, RefusedActions) {
  Start();
  uint64_t m = g_->Add("all", {"\\Inbox"});
  // Neither of these connects.
  base::Status del = Act("delete", {m}, "", {});
  EXPECT_EQ(del.error().text(), "gmail imap: delete is not supported");
  provider::Action bad{.Kind = "archive", .MessageProviderIDs = {"0"}};
  EXPECT_EQ(a_->ApplyAction(bg(), bad).error().text(), "gmail imap: invalid message id \"0\"");
  // The kind "delete" and the id "0" were both refused before anything was sent.
  EXPECT_EQ(g_->Connections(), 0);

  // An unknown kind is an error of its own, and the check below shows that no message was changed
  // by it.
  base::Status odd = Act("explode", {m}, "", {});
  EXPECT_EQ(odd.error().text(), "gmail imap: unknown action kind \"explode\"");
  EXPECT_THAT(Sent({"UID STORE", "UID MOVE"}), IsEmpty());
  // No ids: the connection and listing, nothing else.
  g_->ClearCommands();
  // An empty id list is a success. The connection is already open at this point, so no command is
  // expected at all.
  ASSERT_TRUE(Act("archive", {}, "", {"\\Inbox"}));
  EXPECT_THAT(g_->Commands(), IsEmpty());
  EXPECT_THAT(g_->Labels(m), ElementsAre("\\Inbox"));
}

// Walks through the outcomes of a sync: no change, created, updated, destroyed and an expired
// token. The steps build on each other, since each starts from the state the previous one left.
TEST_F(GmailTest, ChangesAreClassifiedByUIDAndWhereIdsWereKnown) {
  Start();
  uint64_t old_inbox = g_->Add("all", {"\\Inbox"});
  uint64_t in_trash = g_->Add("trash", {});
  uint64_t doomed = g_->Add("trash", {});
  auto token = a_->CurrentState(bg());
  ASSERT_TRUE(token) << token.error().text();

  // Nothing in All Mail changed: the same token, even with Trash changed.
  g_->Delete(doomed);
  // The mod-sequence of All Mail is unchanged, so detection stops before it looks at Trash. The
  // deletion is not lost: the same token reports it below.
  auto same = a_->ChangedSince(bg(), *token);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->NewState, *token);
  EXPECT_THAT(same->Destroyed, IsEmpty());

  uint64_t fresh = g_->Add("all", {"\\Inbox"});
  // New in Spam and not in All Mail, so it is reported as updated; a message counts as created by
  // a new UID in All Mail.
  uint64_t spam = g_->Add("spam", {});
  g_->SetFlag(old_inbox, "\\Seen");
  g_->MoveTo(in_trash, "all");  // restored: a new UID in All Mail
  auto ch = a_->ChangedSince(bg(), *token);
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_THAT(ch->Created, ElementsAre(formatGmailID(fresh)));
  // `in_trash` has a UID in All Mail above the old UIDNEXT, yet it is not created, because the
  // token listed its id under Trash. `doomed` was listed there too, but it is found in no box any
  // more.
  EXPECT_THAT(ch->Updated, UnorderedElementsAre(formatGmailID(old_inbox), formatGmailID(in_trash),
                                                formatGmailID(spam)));
  EXPECT_THAT(ch->Destroyed, ElementsAre(formatGmailID(doomed)));

  // The next token starts from here.
  auto none = a_->ChangedSince(bg(), ch->NewState);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->NewState, ch->NewState);

  // Changes All Mail, without which detection would return early and not notice the new
  // UIDVALIDITY of Drafts.
  g_->SetFlag(fresh, "\\Flagged");
  g_->ResetUIDValidity("drafts");
  g_->Add("all", {"\\Draft"});
  auto expired = a_->ChangedSince(bg(), ch->NewState);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), provider::ErrSyncTokenExpired)) << expired.error().text();

  // A token in the generic adapter's form leads to a full resync in the same way as an expired
  // one.
  auto generic = a_->ChangedSince(bg(), "{\"folders\":{}}");
  ASSERT_FALSE(generic);
  EXPECT_TRUE(base::Is(generic.error(), provider::ErrSyncTokenExpired));
}

// Formats ids as the adapter returns them, keeping their order, so that a list can be compared as
// a whole.
std::vector<std::string> IDs(std::initializer_list<uint64_t> ids) {
  std::vector<std::string> out;
  for (uint64_t id : ids) out.push_back(formatGmailID(id));
  return out;
}

TEST_F(GmailTest, ListWindowGivesTheNewestIdsOfAFolder) {
  Start();
  // Inbox and Work messages alternate, so the inbox ones have the UIDs 1, 3, 5, 7 and 9. A limit
  // of 3 keeps 5, 7 and 9 and gives them newest first.
  std::vector<uint64_t> inbox;
  for (int i = 0; i < 5; i++) {
    inbox.push_back(g_->Add("all", {"\\Inbox"}));
    g_->Add("all", {"Work"});
  }
  uint64_t trashed = g_->Add("trash", {});
  auto three = a_->ListWindow(bg(), {.FolderProviderID = "\\Inbox", .Limit = 3});
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(*three, IDs({inbox[4], inbox[3], inbox[2]}));
  // A limit of zero means no limit.
  auto all = a_->ListWindow(bg(), {.FolderProviderID = "\\Inbox", .Limit = 0});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 5u);
  // Only the kept UIDs have their ids fetched.
  EXPECT_THAT(Sent({"UID FETCH"}), ElementsAre("UID FETCH 5,7,9 (UID X-GM-MSGID)",
                                               "UID FETCH 1,3,5,7,9 (UID X-GM-MSGID)"));

  g_->ClearCommands();
  // Trash is a mailbox and not a label, so the whole box is searched. It is opened with EXAMINE,
  // which cannot change flags.
  auto trash = a_->ListWindow(bg(), {.FolderProviderID = "\\Trash"});
  ASSERT_TRUE(trash) << trash.error().text();
  EXPECT_EQ(*trash, IDs({trashed}));
  EXPECT_THAT(Sent({"EXAMINE", "UID SEARCH"}),
              ElementsAre("EXAMINE \"[Gmail]/Trash\" (CONDSTORE)", "UID SEARCH ALL"));

  // Before bounds by arrival day, in the offset the text gives.
  g_->SetDate(inbox[0], 1709251200);  // 2024-03-01
  // The bound is 23:30 on 1 March in UTC but 2 March in its own offset. Taken in UTC it would read
  // BEFORE 1 March and miss the message that arrived that day.
  auto old = a_->ListWindow(
      bg(), {.FolderProviderID = "\\Inbox", .Before = "2024-03-02T01:30:00.5+02:00"});
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(*old, IDs({inbox[0]}));
  EXPECT_THAT(Sent({"UID SEARCH"}).back(), HasSubstr("BEFORE \"2-Mar-2024\""));

  g_->ClearCommands();
  // The date is checked before anything is sent, hence the empty command list.
  auto bad = a_->ListWindow(bg(), {.FolderProviderID = "\\Inbox", .Before = "yesterday"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("gmail imap: window before \"yesterday\": "));
  EXPECT_THAT(g_->Commands(), IsEmpty());
}

// The query word is widened to its plural-like forms, so "two invoices" matches "invoice". The
// folder then decides how the search is narrowed.
TEST_F(GmailTest, SearchServerRunsGmailSearchTextInTheFoldersBox) {
  Start();
  auto text = [](std::string subject) {
    return "Subject: " + subject + "\r\nFrom: Ann <ann@example.com>\r\n\r\nbody\r\n";
  };
  uint64_t in_inbox = g_->Add("all", {"\\Inbox"}, {}, text("two invoices"));
  uint64_t labelled = g_->Add("all", {"Work"}, {}, text("an invoice"));
  uint64_t lunch = g_->Add("all", {"\\Inbox"}, {}, text("lunch"));
  uint64_t spam = g_->Add("spam", {}, {}, text("cheap invoice"));

  // No folder searches All Mail and so leaves out the hit in Spam. The inbox is narrowed with
  // "in:inbox", a user label with X-GM-LABELS, and Spam is searched in its own box. Hits come
  // newest first: `labelled` was added after `in_inbox`.
  struct Case {
    std::string folder;
    std::vector<std::string> want;
    std::string search;
  } cases[] = {
      {"", IDs({labelled, in_inbox}), "UID SEARCH X-GM-RAW \"(invoice OR invoices OR invoicees)\""},
      {"\\Inbox", IDs({in_inbox}),
       "UID SEARCH X-GM-RAW \"in:inbox\" X-GM-RAW \"(invoice OR invoices OR invoicees)\""},
      {"Work", IDs({labelled}),
       "UID SEARCH X-GM-RAW \"(invoice OR invoices OR invoicees)\" X-GM-LABELS \"Work\""},
      {"\\Spam", IDs({spam}), "UID SEARCH X-GM-RAW \"in:spam (invoice OR invoices OR invoicees)\""},
  };
  for (const auto& c : cases) {
    g_->ClearCommands();
    auto ids = a_->SearchServer(bg(), "invoice", "", c.folder, 0);
    ASSERT_TRUE(ids) << c.folder << ": " << ids.error().text();
    EXPECT_EQ(*ids, c.want) << c.folder;
    EXPECT_THAT(Sent({"UID SEARCH"}), ElementsAre(c.search)) << c.folder;
  }
  // Ann sent all of these messages. The limit of 1 keeps the newest in All Mail, which is `lunch`;
  // the later one in Spam is not searched.
  auto from = a_->SearchServer(bg(), "ann", "from", "", 1);
  ASSERT_TRUE(from) << from.error().text();
  EXPECT_EQ(*from, IDs({lunch}));
}

TEST_F(GmailTest, FetchMessagesLocatesReadsAndOrders) {
  Start(2);
  uint64_t read = g_->Add("all", {"\\Inbox", "\\Important", "Work"}, {"\\Seen", "\\Flagged"},
                          "Subject: hello\r\nMessage-ID: <a@x>\r\n\r\nhi\r\n");
  uint64_t moved = g_->Add("all", {"\\Inbox"});
  // The transfer encoding is unknown, so this message can be fetched but not read.
  uint64_t broken = g_->Add("all", {"\\Inbox"}, {},
                            "Subject: b\r\nContent-Transfer-Encoding: x-bogus\r\n\r\nzz\r\n");
  // An empty request still connects and lists.
  auto none = a_->FetchMessages(bg(), {});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(Sent({"LIST"}).size(), 1u);
  // Cache the locations, then another client moves one to Trash.
  ASSERT_TRUE(a_->ListWindow(bg(), {.FolderProviderID = "\\Inbox"}));
  g_->MoveTo(moved, "trash");
  g_->ClearCommands();

  // Five ids, two results: the repeated one is given once, the unreadable one and the unknown 4242
  // are left out without an error. The rest keep the order of the request, although one is now in
  // Trash.
  auto got = a_->FetchMessages(bg(), IDs({moved, read, broken, read, 4242}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  const provider::Message& m0 = (*got)[0];
  EXPECT_EQ(m0.ProviderID, formatGmailID(moved));
  // The message kept its inbox label when it was moved, and Trash is added for the box it lies in.
  EXPECT_THAT(m0.FolderProviderIDs, ElementsAre("\\Inbox", "\\Trash"));
  EXPECT_TRUE(m0.Unread);
  EXPECT_EQ(m0.Date, "2024-03-05T09:00:00Z");
  EXPECT_EQ(m0.ThreadProviderID, formatGmailID(g_->ThreadOf(moved)));
  const provider::Message& m1 = (*got)[1];
  EXPECT_EQ(m1.ProviderID, formatGmailID(read));
  EXPECT_EQ(m1.Subject, "hello");
  // \Important is set on the message but is no folder, so it is missing here.
  EXPECT_THAT(m1.FolderProviderIDs, ElementsAre("Work", "\\Inbox"));
  EXPECT_FALSE(m1.Unread);
  EXPECT_TRUE(m1.Flagged);
  // First pass: one fetch in All Mail; second: the stale and the unreadable
  // one located again (the moved one now in Trash) and fetched box by box.
  EXPECT_THAT(
      Sent({"UID FETCH"}),
      ElementsAre(HasSubstr("UID FETCH 1:3 (UID FLAGS INTERNALDATE"),
                  "UID FETCH 3 (UID X-GM-MSGID)", "UID FETCH 1 (UID X-GM-MSGID)",
                  HasSubstr("UID FETCH 3 (UID FLAGS"), HasSubstr("UID FETCH 1 (UID FLAGS")));

  // States follow the same rules as full messages: request order, with a repeated id given once.
  auto states = a_->FetchStates(bg(), IDs({read, moved, read}));
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].ProviderID, formatGmailID(read));
  EXPECT_FALSE((*states)[0].Unread);
  EXPECT_THAT((*states)[1].FolderProviderIDs, ElementsAre("\\Inbox", "\\Trash"));

  // Throttled fetch: ErrThrottled, the connection closed, the next call
  // reconnects.
  g_->ThrottleNext("UID FETCH");
  auto throttled = a_->FetchStates(bg(), IDs({read}));
  ASSERT_FALSE(throttled);
  EXPECT_TRUE(base::Is(throttled.error(), provider::ErrThrottled));
  EXPECT_THAT(throttled.error().text(), HasSubstr("gmail imap: fetch all: "));
  ASSERT_TRUE(a_->FetchStates(bg(), IDs({read})));
  // One connection up to the throttled fetch and one after it.
  EXPECT_EQ(g_->Connections(), 2);

  // The valid "12" does not help; one malformed id refuses the whole request.
  auto bad = a_->FetchMessages(bg(), {"12", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "gmail imap: invalid message id \"x\"");
}

TEST_F(GmailTest, ArrivalDatesAndLookupsByMessageID) {
  Start();
  uint64_t m = g_->Add("all", {"\\Sent"}, {}, "Message-ID: <s1@example.com>\r\n\r\nx\r\n");
  uint64_t d = g_->Add("all", {"\\Draft"}, {}, "Message-ID: <d1@example.com>\r\n\r\nx\r\n");
  g_->SetDate(m, 1709629200 + 7);
  auto at = a_->ArrivalDate(bg(), formatGmailID(m));
  ASSERT_TRUE(at) << at.error().text();
  EXPECT_EQ(base::FormatRFC3339(*at), "2024-03-05T09:00:07Z");
  // A stale location is dropped and the message found where it now lies.
  g_->MoveTo(m, "trash");
  at = a_->ArrivalDate(bg(), formatGmailID(m));
  ASSERT_TRUE(at) << at.error().text();
  g_->Delete(m);
  // The cached location is stale once more, but now the message is in no box, so the result is
  // ErrMessageNotFound and not an empty date.
  auto gone = a_->ArrivalDate(bg(), formatGmailID(m));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), provider::ErrMessageNotFound)) << gone.error().text();

  // The angle brackets are stripped for the search text, and the role becomes an "in:" term.
  auto sent = a_->FindByMessageID(bg(), "<d1@example.com>", "drafts");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, IDs({d}));
  EXPECT_THAT(Sent({"UID SEARCH"}).back(),
              "UID SEARCH X-GM-RAW \"rfc822msgid:d1@example.com in:drafts\"");
  // The id exists, but as a draft. A role that does not fit gives an empty list, not an error.
  EXPECT_THAT(a_->FindByMessageID(bg(), "d1@example.com", "sent").value(), IsEmpty());
  EXPECT_THAT(a_->FindByMessageID(bg(), "d1@example.com", "inbox").value(), IsEmpty());
}

std::string Headers(std::string subject) {
  return "Subject: " + subject + "\r\nFrom: Ann <ann@example.com>\r\n\r\nbody\r\n";
}

// A cursor of another type, to check that the adapter tests the type before it uses one.
struct ForeignCursor : provider::EnvelopeCursorState {};

// Four of the five hits share one arrival time, so most of the order comes from the tie rules.
// `labelled` is in two of the searched folders and must appear once.
TEST_F(GmailTest, EnvelopeSearchDatesEveryFoldersHitsInOneList) {
  Start();
  const int64_t t = 1717200000;  // 2024-06-01T00:00:00Z
  uint64_t labelled = g_->Add("all", {"\\Inbox", "Work"}, {}, Headers("hello a"));
  uint64_t trashed = g_->Add("trash", {}, {}, Headers("hello b"));
  uint64_t spam = g_->Add("spam", {}, {}, Headers("hello c"));
  uint64_t newest = g_->Add("all", {"\\Inbox"}, {"\\Seen"}, Headers("hello d"));
  uint64_t higher = g_->Add("all", {"\\Inbox"}, {}, Headers("hello e"));
  g_->Add("all", {"\\Inbox"}, {}, Headers("bye"));
  // In All Mail `labelled` has UID 1, `newest` UID 2 and `higher` UID 3. `newest` leads by its
  // later date, then `higher` goes before `labelled` by UID, and Trash and Spam are left for the
  // second page.
  for (uint64_t id : {labelled, trashed, spam, higher}) g_->SetDate(id, t - 10);
  g_->SetDate(newest, t - 5);

  provider::EnvelopeQuery q{
      .Query = "hello", .FolderProviderIDs = {"\\Inbox", "Work", "\\Trash", "\\Spam"}, .Limit = 3};
  auto first = a_->SearchEnvelopes(bg(), q, nullptr);
  ASSERT_TRUE(first) << first.error().text();
  auto ids = [](const provider::EnvelopePage& p) {
    std::vector<std::string> out;
    for (const auto& e : p.Envelopes) out.push_back(e.ProviderID);
    return out;
  };
  // One instant: All Mail before Trash before Spam, the higher UID first;
  // the message in two searched folders once.
  EXPECT_EQ(ids(first->Page), IDs({newest, higher, labelled}));
  EXPECT_FALSE(first->Page.Done);
  const provider::Envelope& e = first->Page.Envelopes[2];
  EXPECT_THAT(e.FolderProviderIDs, ElementsAre("Work", "\\Inbox"));
  EXPECT_EQ(e.ThreadProviderID, formatGmailID(g_->ThreadOf(labelled)));
  EXPECT_EQ(e.Subject, "hello a");
  EXPECT_EQ(e.Date, "2024-05-31T23:59:50Z");
  EXPECT_TRUE(e.Unread);
  EXPECT_FALSE(first->Page.Envelopes[0].Unread);

  auto second = a_->SearchEnvelopes(bg(), q, first->Next);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(ids(second->Page), IDs({trashed, spam}));
  EXPECT_THAT(second->Page.Envelopes[0].FolderProviderIDs, ElementsAre("\\Trash"));
  EXPECT_TRUE(second->Page.Done);
  // The same cursor gives the same page.
  auto again = a_->SearchEnvelopes(bg(), q, first->Next);
  // Using a cursor does not change it, so a page can be asked for again.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Page, second->Page);
  // An exhausted cursor sends nothing.
  g_->ClearCommands();
  auto done = a_->SearchEnvelopes(bg(), q, second->Next);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_THAT(done->Page.Envelopes, IsEmpty());
  EXPECT_TRUE(done->Page.Done);
  EXPECT_THAT(g_->Commands(), IsEmpty());

  // No folders: All Mail only, pages of 50.
  auto all = a_->SearchEnvelopes(bg(), {.Query = "hello"}, nullptr);
  // Without folders the hits in Trash and Spam are not searched, and the remaining three fit on
  // one page.
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(ids(all->Page), IDs({newest, higher, labelled}));
  EXPECT_TRUE(all->Page.Done);

  // Refused with an error that names the foreign type.
  auto foreign = a_->SearchEnvelopes(bg(), q, std::make_shared<ForeignCursor>());
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().text(), HasSubstr("gmail imap: foreign envelope cursor "));
  EXPECT_THAT(foreign.error().text(), HasSubstr("ForeignCursor"));
}

TEST_F(GmailTest, EnvelopeSearchWalksDenseMailInAdaptiveDateWindows) {
  Start();
  const int64_t t0 = 1717200000;
  // 5001 hits a minute apart, the newest a minute before `Before`.
  std::vector<uint64_t> ids;
  // Hit number i lies i + 1 minutes before `t0`, so the number of hits in a window equals its
  // length in minutes.
  for (int i = 0; i < 5001; i++) {
    ids.push_back(g_->Add("all", {"\\Inbox"}, {}, Headers("hello")));
    g_->SetDate(ids.back(), t0 - 60 * (i + 1));
  }
  provider::EnvelopeQuery q{
      .Query = "hello", .Before = base::Time(std::chrono::seconds(t0)), .Limit = 3000};
  // Gives null for a missing cursor or one of another type, which the ASSERT_TRUE after each use
  // catches.
  auto cursorOf = [](const provider::EnvelopeSearch& s) {
    return std::dynamic_pointer_cast<const gmailEnvelopeCursor>(s.Next);
  };
  using std::chrono::hours;
  const base::Time upper0{std::chrono::seconds(t0)};

  // 5001 hits: windows from Before with 168 hours; the first window is too
  // dense (quartered to 42 hours); its 2520 hits are under a page (span
  // times 4); the next window fills the page.
  auto p1 = a_->SearchEnvelopes(bg(), q, nullptr);
  ASSERT_TRUE(p1) << p1.error().text();
  ASSERT_EQ(p1->Page.Envelopes.size(), 3000u);
  EXPECT_FALSE(p1->Page.Done);
  auto c1 = cursorOf(*p1);
  ASSERT_TRUE(c1);
  EXPECT_TRUE(c1->windowed);
  // 168 hours hold 10080 minutes and so all 5001 hits, too many. 42 hours hold 2520, fewer than
  // the 3000 wanted, so the next window is 168 hours long and ends 210 hours before `t0`. It
  // brings the other 2481, and the span grows to 672.
  EXPECT_EQ(c1->upper, upper0 - hours(210));
  EXPECT_EQ(c1->span, hours(672));
  // 2520 and 2481 hits are read and 3000 of them given out, which leaves 2001 in the cursor.
  EXPECT_EQ(c1->entriesLeft(), 2001u);
  auto searches = Sent({"UID SEARCH"});
  // The first search has no lower bound and finds too many hits. The 168-hour window, the 42-hour
  // window and the one after it make the other three.
  ASSERT_EQ(searches.size(), 4u);
  EXPECT_THAT(searches[0], HasSubstr(base::Sprintf(" before:%d\"", t0)));
  // The server is asked for a day more on both sides of the window: 168 + 24 = 192 hours back, and
  // 24 hours past the upper end. The 42-hour window becomes 66 in the same way.
  EXPECT_THAT(searches[1],
              HasSubstr(base::Sprintf("after:%d before:%d\"", t0 - 192 * 3600, t0 + 24 * 3600)));
  EXPECT_THAT(searches[2],
              HasSubstr(base::Sprintf("after:%d before:%d\"", t0 - 66 * 3600, t0 + 24 * 3600)));

  // The rest, and an empty window with nothing left finishes at once.
  auto p2 = a_->SearchEnvelopes(bg(), q, p1->Next);
  ASSERT_TRUE(p2) << p2.error().text();
  ASSERT_EQ(p2->Page.Envelopes.size(), 2001u);
  EXPECT_TRUE(p2->Page.Done);
  std::vector<std::string> got;
  // Both pages joined must give the 5001 ids newest first, without a gap or a repeat where the
  // windows meet.
  for (const auto* p : {&p1->Page, &p2->Page})
    for (const auto& e : p->Envelopes) got.push_back(e.ProviderID);
  std::vector<std::string> want;
  for (uint64_t id : ids) want.push_back(formatGmailID(id));
  EXPECT_EQ(got, want);

  // Exactly 5000 hits are dated at once.
  g_->Delete(ids.back());
  auto flat = a_->SearchEnvelopes(bg(), q, nullptr);
  ASSERT_TRUE(flat) << flat.error().text();
  auto cf = cursorOf(*flat);
  ASSERT_TRUE(cf);
  EXPECT_FALSE(cf->windowed);
  EXPECT_EQ(cf->entriesLeft(), 2000u);
  EXPECT_EQ(flat->Page.Envelopes.front().ProviderID, formatGmailID(ids.front()));
}

TEST_F(GmailTest, ListThreadGivesAllMailThenTrashThenSpam) {
  Start();
  // A malformed thread id gives ErrThreadNotFound, not the "invalid message id" error of the
  // message calls, and it is refused before a connection is made.
  for (std::string_view bad : {"0", "-1", "x", ""}) {
    auto r = a_->ListThread(bg(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), provider::ErrThreadNotFound)) << bad;
  }
  EXPECT_EQ(g_->Connections(), 0);
  // The Trash messages are added before the one in All Mail, so the expected order can come only
  // from the order of the boxes. Within Trash the lower UID comes first.
  uint64_t t1 = g_->Add("trash", {});
  uint64_t t2 = g_->Add("trash", {});
  uint64_t a1 = g_->Add("all", {"\\Sent"});
  uint64_t other = g_->Add("all", {"\\Inbox"});
  uint64_t thread = g_->ThreadOf(t1);
  for (uint64_t id : {t2, a1}) g_->SetThread(id, thread);
  auto ids = a_->ListThread(bg(), formatGmailID(thread));
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, IDs({a1, t1, t2}));
  // One past the last thread in use, so it is well-formed but matches nothing.
  auto none = a_->ListThread(bg(), formatGmailID(g_->ThreadOf(other) + 1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "provider: thread not found");
}

// The Bcc recipient is there to tell the two forms apart: a stored draft must show it, a sent
// message must not.
provider::OutgoingMessage Draft(std::string subject) {
  provider::OutgoingMessage m;
  m.From = {"Me", "me@gmail.com"};
  m.To = {{"", "a@example.test"}};
  m.Bcc = {{"", "hidden@example.test"}};
  m.Subject = std::move(subject);
  m.Text = "text";
  return m;
}

TEST_F(GmailTest, DraftsAreAppendedAndTheSupersededOneExpunged) {
  Start();
  uint64_t mail = g_->Add("all", {"\\Inbox"});
  // Refused ids touch no connection.
  for (std::string_view bad : {"abc", "0"}) {
    EXPECT_EQ(a_->DeleteDraft(bg(), bad).error().text(),
              base::Sprintf("gmail imap: invalid message id %q", bad));
    EXPECT_EQ(a_->DraftIDForMessage(bg(), bad).error().text(),
              base::Sprintf("gmail imap: invalid message id %q", bad));
  }
  EXPECT_EQ(g_->Connections(), 0);

  auto first = a_->SaveDraft(bg(), Draft("one"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->ProviderDraftID, first->ProviderMessageID);
  uint64_t first_id = parseGmailID(first->ProviderDraftID).value();
  EXPECT_THAT(g_->Drafts(), ElementsAre(first_id));
  // Losing the Bcc here would lose the recipient when the draft is opened again.
  EXPECT_THAT(g_->Text(first_id), HasSubstr("Bcc: <hidden@example.test>"));
  EXPECT_THAT(g_->Flags(first_id), UnorderedElementsAre("\\Draft", "\\Seen"));
  EXPECT_THAT(Sent({"APPEND"}),
              ElementsAre(HasSubstr("APPEND \"[Gmail]/Drafts\" (\\Draft \\Seen)")));
  EXPECT_EQ(a_->DraftIDForMessage(bg(), first->ProviderDraftID).value(), first->ProviderDraftID);
  // The message exists, but in All Mail; being in Drafts is what counts.
  auto not_draft = a_->DraftIDForMessage(bg(), formatGmailID(mail));
  ASSERT_FALSE(not_draft);
  EXPECT_TRUE(base::Is(not_draft.error(), provider::ErrDraftNotFound));

  // A new save replaces the old draft only once it has its own id.
  provider::OutgoingMessage edit = Draft("two");
  edit.ProviderDraftID = first->ProviderDraftID;
  auto second = a_->SaveDraft(bg(), edit);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->ProviderDraftID, first->ProviderDraftID);
  EXPECT_THAT(g_->Drafts(), ElementsAre(parseGmailID(second->ProviderDraftID).value()));
  // UID 1 is the first draft. The expunge names that UID, so the new draft beside it is not
  // touched.
  EXPECT_THAT(Sent({"UID STORE", "UID EXPUNGE"}),
              ElementsAre("UID STORE 1 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 1"));

  // Already gone: success, nothing sent.
  g_->ClearCommands();
  ASSERT_TRUE(a_->DeleteDraft(bg(), first->ProviderDraftID));
  EXPECT_THAT(Sent({"UID STORE", "UID EXPUNGE"}), IsEmpty());

  // Without a UID in the reply the new draft cannot be identified, so the save fails instead of
  // returning an empty id.
  g_->OmitAppendUID(true);
  auto no_uid = a_->SaveDraft(bg(), Draft("three"));
  ASSERT_FALSE(no_uid);
  EXPECT_EQ(no_uid.error().text(), "gmail imap: draft append returned no UID");
}

TEST_F(GmailTest, SendingSubmitsOverSMTPAndDeletesTheSentDraft) {
  auto smtp = smtptest::FaultServer::Start({.faults = {"rcpt550"}});
  // Without the SMTP server installed the test is skipped; other start errors still fail it.
  if (!smtp && base::Is(smtp.error(), smtptest::ErrNotInstalled))
    GTEST_SKIP() << smtp.error().text();
  ASSERT_TRUE(smtp) << smtp.error().text();
  Start(1, smtp->get());
  auto saved = a_->SaveDraft(bg(), Draft("to send"));
  ASSERT_TRUE(saved) << saved.error().text();

  provider::OutgoingMessage m = Draft("to send");
  m.MessageID = "queued@gmail.com";
  // The same address as in To, under another name. The envelope below must list it once.
  m.Cc = {{"A", "a@example.test"}};
  m.ProviderDraftID = saved->ProviderDraftID;
  base::Status sent = a_->SendMessage(bg(), m);
  ASSERT_TRUE(sent) << sent.error().text();
  auto got = (*smtp)->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].rcpt_tos, ElementsAre("a@example.test", "hidden@example.test"));
  EXPECT_THAT(got[0].data, Not(HasSubstr("hidden@example.test")));
  // Under the outbox's Message-ID, so an interrupted send is found again.
  EXPECT_THAT(got[0].data, HasSubstr("Message-ID: <queued@gmail.com>"));
  // Sent mail is filed by Gmail itself: nothing appended; the draft is gone.
  EXPECT_THAT(Sent({"APPEND"}).size(), 1u);
  EXPECT_THAT(g_->Drafts(), IsEmpty());

  // A refused recipient fails the send and leaves the draft alone.
  auto again = a_->SaveDraft(bg(), Draft("again"));
  ASSERT_TRUE(again) << again.error().text();
  m.ProviderDraftID = again->ProviderDraftID;
  m.To = {{"", "reject@example.test"}};
  // The submit fails, so SendMessage returns before it reaches the deletion.
  EXPECT_FALSE(a_->SendMessage(bg(), m));
  EXPECT_EQ(g_->Drafts().size(), 1u);
}

TEST_F(GmailTest, AttachmentsComeFromTheLocatedMessage) {
  Start(2);
  std::string raw =
      "Subject: files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n";
  uint64_t m = g_->Add("all", {"\\Inbox"}, {}, raw);
  // A cached location gone stale: dropped and the message found in Trash.
  ASSERT_TRUE(a_->FetchStates(bg(), IDs({m})));
  g_->MoveTo(m, "trash");
  // "2" is the second part of the multipart message, the PDF. Its base64 text JVBERi0= decodes to
  // "%PDF-".
  auto part = a_->DownloadAttachment(bg(), formatGmailID(m), "2");
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_EQ(part->Content, "%PDF-");
  EXPECT_EQ(part->Part.Filename, "a.pdf");
  // Downloading must not mark the message as read.
  EXPECT_THAT(g_->Flags(m), IsEmpty());
  // The download had a connection of its own.
  EXPECT_EQ(g_->Connections(), 2);

  g_->Delete(m);
  auto gone = a_->DownloadAttachment(bg(), formatGmailID(m), "2");
  ASSERT_FALSE(gone);
  // The message is in no box any more, which is reported as a missing message and not as a failed
  // download.
  EXPECT_TRUE(base::Is(gone.error(), provider::ErrMessageNotFound)) << gone.error().text();
  EXPECT_EQ(a_->DownloadAttachment(bg(), "x", "2").error().text(),
            "gmail imap: invalid message id \"x\"");
}
}  // namespace
}  // namespace varlo::imapprovider
