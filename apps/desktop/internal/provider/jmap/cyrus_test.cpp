// The main paths against a real JMAP server: Cyrus IMAP 3.6 started on
// loopback by tests/cyrus, with bearer tokens and an SMTP sink behind
// EmailSubmission. Each test signs in as a user of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "cyrus/cyrus.h"
#include "internal/base/format.h"
#include "internal/base/jsonfield.h"
#include "internal/provider/jmap/adapter.h"

namespace varlo::jmap {
namespace {

// Each test that gets past the start check uses up one account, user0 to user11. SetUp fails a
// test that finds none left, so raise this before adding tests beyond that number.
constexpr int kUsers = 12;

// One server is started for the whole suite, while each test gets its own user, adapter and folder
// map. Messages of one test therefore don't show up in the counts, states and searches of another.
class CyrusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> users;
    for (int i = 0; i < kUsers; ++i) users.push_back(base::Sprintf("user%d", i));
    auto s = cyrustest::Server::Start(users);
    if (!s) {
      // The failure is only stored here; SetUp reads it and decides for each test whether to skip
      // or fail.
      startError_ = new std::string(s.error().text());
      return;
    }
    // Ownership leaves the result here, and TearDownTestSuite deletes the server.
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    // After a failed start server_ is still null, which delete accepts.
    delete server_;
    server_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }

  void SetUp() override {
    if (startError_ != nullptr) {
      // A machine without Cyrus skips the tests, and any other start error fails them. The choice
      // rests on this wording, so it has to stay in step with the message Server::Start gives.
      if (startError_->find("cyrus is not unpacked") != std::string::npos) {
        GTEST_SKIP() << *startError_;
      }
      FAIL() << *startError_;
    }
    // Taken only after the start check, so skipped tests use up no account.
    int n = next_++;
    ASSERT_LT(n, kUsers) << "more tests than users";
    user_ = base::Sprintf("user%d", n);
    auto a = Adapter::New(ctx_, server_->sessionURL(), server_->Token(user_), nullptr);
    ASSERT_TRUE(a) << a.error().text();
    adapter_ = std::move(*a);
    auto folders = adapter_->ListFolders(ctx_);
    ASSERT_TRUE(folders) << folders.error().text();
    // Keyed by role, so when several folders share one, such as "custom", the last one listed
    // stays.
    for (const provider::Folder& f : *folders) role_[f.Role] = f.ProviderID;
  }

  // Imports an RFC 5322 message into `mailbox` with the given arrival time.
  std::string Deliver(const std::string& mailbox, const std::string& message,
                      const std::string& receivedAt, bool seen = false) {
    // Importing takes two steps: the raw message is uploaded as a blob, then Email/import turns
    // that blob into an Email. Failures are reported with ADD_FAILURE and an empty id, because the
    // ASSERT macros can't be used in a function that returns a value.
    auto blob = adapter_->uploadBlob(ctx_, message);
    if (!blob) {
      ADD_FAILURE() << blob.error().text();
      return "";
    }
    // receivedAt is given explicitly because the order the tests expect depends on it and not on
    // the order of the imports.
    JSON email = {{"blobId", *blob}, {"mailboxIds", {{mailbox, true}}}, {"receivedAt", receivedAt}};
    // Without this keyword the message is unread.
    if (seen) email["keywords"] = {{"$seen", true}};
    auto answer = adapter_->call(
        ctx_, "Email/import",
        {{"Email/import", {{"accountId", adapter_->accountID()}, {"emails", {{"x", email}}}}}});
    if (!answer) {
      ADD_FAILURE() << answer.error().text();
      return "";
    }
    // "x" is the creation id chosen in the request, and the answer lists the new Email under it.
    auto id = firstEmailImport(*answer, "x");
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }

  static std::string Simple(const std::string& subject, const std::string& from = "ann@example.com",
                            const std::string& extra = "") {
    return "From: Ann <" + from + ">\r\nTo: " + "me@example.com\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.com>\r\n" + extra +
           "Date: Mon, 02 Mar 2026 10:00:00 +0000\r\n\r\nBody of " + subject + "\r\n";
  }

  // Properties of one Email as the server holds it.
  JSON Get(const std::string& id, const JSON& properties) {
    auto answer = adapter_->call(
        ctx_, "Email/get",
        {{"Email/get",
          {{"accountId", adapter_->accountID()}, {"ids", {id}}, {"properties", properties}}}});
    // A failed call, an unreadable answer and an id the server doesn't hold all give a null JSON,
    // which the draft tests use to see that a message is gone.
    if (!answer) return JSON();
    auto got = firstEmailGet(*answer);
    if (!got) return JSON();
    const JSON& list = base::ArrayField(*got, "list");
    return list.empty() ? JSON() : list[0];
  }

  static cyrustest::Server* server_;
  static std::string* startError_;
  // Shared by all tests of the suite, so numbers go on from one test to the next and no account is
  // used twice.
  static std::atomic<int> next_;
  base::Context ctx_ = base::Context::Background();
  std::string user_;
  std::unique_ptr<Adapter> adapter_;
  std::map<std::string, std::string> role_;
};

cyrustest::Server* CyrusTest::server_ = nullptr;
std::string* CyrusTest::startError_ = nullptr;
std::atomic<int> CyrusTest::next_ = 0;

TEST_F(CyrusTest, SessionFoldersAndFolderCreation) {
  EXPECT_EQ(adapter_->AccountEmail(), user_);
  for (const char* role : {"inbox", "archive", "drafts", "sent", "trash", "spam"}) {
    EXPECT_TRUE(role_.contains(role)) << role;
  }
  auto created = adapter_->CreateFolder(ctx_, "Snoozed");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->Name, "Snoozed");
  EXPECT_EQ(created->Role, "custom");
  // Only the case differs. Getting the same id back shows that an existing folder is found
  // regardless of case and no second one is made.
  auto again = adapter_->CreateFolder(ctx_, "snoozed");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ProviderID, created->ProviderID);

  // A bad token has to fail in New itself, with the authentication error, and not at some later
  // call.
  auto wrong = Adapter::New(ctx_, server_->sessionURL(), "not-a-token", nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), provider::ErrAuthenticationFailed)) << wrong.error().text();
}

TEST_F(CyrusTest, WindowStateChangesAndActions) {
  // Taken before the deliveries, so the three messages count as changes since this state.
  auto start = adapter_->CurrentState(ctx_);
  ASSERT_TRUE(start) << start.error().text();
  std::string a = Deliver(role_["inbox"], Simple("a"), "2026-03-01T10:00:00Z");
  std::string b = Deliver(role_["inbox"], Simple("b"), "2026-03-02T10:00:00Z");
  std::string c = Deliver(role_["inbox"], Simple("c"), "2026-03-03T10:00:00Z");

  // The newest two of the inbox: c from 3 March, then b from 2 March. The limit of 2 leaves out a.
  auto window = adapter_->ListWindow(ctx_, {role_["inbox"], 2, ""});
  ASSERT_TRUE(window) << window.error().text();
  EXPECT_EQ(*window, (std::vector<std::string>{c, b}));
  // The third field is an upper bound in time: c arrived at 10:00, after the bound of 09:00, and
  // drops out. A limit of 0 cuts nothing, so b and a both come back.
  window = adapter_->ListWindow(ctx_, {role_["inbox"], 0, "2026-03-03T09:00:00+00:00"});
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, (std::vector<std::string>{b, a}));

  auto changes = adapter_->ChangedSince(ctx_, *start);
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_EQ(changes->Created.size(), 3u);
  EXPECT_NE(changes->NewState, *start);

  // The archive action names the folder to add and the folders to remove, so a and b leave the
  // inbox. The three actions give each message its own history: a is moved and deleted, b is
  // moved, c is marked read.
  ASSERT_TRUE(adapter_->ApplyAction(ctx_, {"archive", {a, b}, role_["archive"], {role_["inbox"]}}));
  ASSERT_TRUE(adapter_->ApplyAction(ctx_, {"mark_read", {c}, "", {}}));
  ASSERT_TRUE(adapter_->ApplyAction(ctx_, {"delete", {a}, "", {}}));
  // Deleting what is already gone succeeds.
  ASSERT_TRUE(adapter_->ApplyAction(ctx_, {"delete", {a}, "", {}}));
  // Starts from the state after the deliveries, so their creation isn't reported again, only what
  // the actions did.
  auto later = adapter_->ChangedSince(ctx_, changes->NewState);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->Destroyed, (std::vector<std::string>{a}));
  // Looks for the ids instead of comparing whole lists, so neither the order nor further ids
  // matter here.
  EXPECT_TRUE(std::find(later->Updated.begin(), later->Updated.end(), b) != later->Updated.end());
  EXPECT_TRUE(std::find(later->Updated.begin(), later->Updated.end(), c) != later->Updated.end());

  auto got = adapter_->FetchMessages(ctx_, {b, c, a});
  ASSERT_TRUE(got) << got.error().text();
  // The deleted a is left out without an error, and the others keep the order asked for: b at
  // index 0, c at index 1.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].FolderProviderIDs, (std::vector<std::string>{role_["archive"]}));
  EXPECT_FALSE((*got)[1].Unread);
  ASSERT_TRUE(adapter_->ApplyAction(ctx_, {"mark_unread", {c}, "", {}}));
  // Read was the only keyword c had, so taking it away leaves an empty set.
  EXPECT_TRUE(Get(c, {"keywords"})["keywords"].empty());

  // The mailbox doesn't exist, so the server refuses this one Email inside an otherwise successful
  // answer. The error has to name the method and the id.
  auto refused = adapter_->ApplyAction(ctx_, {"move", {c}, "no-such-mailbox", {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("jmap Email/set not updated " + c))
      << refused.error().text();
}

TEST_F(CyrusTest, FetchMappingThreadsAndDownloads) {
  // A mixed message holding an alternative of plain text and HTML, a calendar invitation and a
  // base64 PDF. This covers each place the adapter sorts a part into: Text, HTML, Calendar and
  // Attachments.
  std::string mime =
      "From: \"Ann Lee\" <ann@example.com>\r\nTo: me@example.com\r\nCc: Bob <bob@example.com>\r\n"
      "Subject: Plans\r\nMessage-ID: <plans@example.com>\r\n"
      "Date: Mon, 02 Mar 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: multipart/alternative; boundary=\"A\"\r\n\r\n"
      "--A\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain text\r\n"
      "--A\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--A--\r\n"
      "--B\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n"
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n"
      "--B\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"a.pdf\"\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\n"
      "JVBERi0xLjQK\r\n--B--\r\n";
  // Delivered as read, which the Unread check below relies on. The arrival time has half a second,
  // while the expected Date has whole seconds.
  std::string id = Deliver(role_["inbox"], mime, "2026-03-02T10:00:00.5Z", true);
  // In-Reply-To and References name the first message, which is what lets the server put both into
  // one thread.
  std::string reply = Deliver(role_["inbox"],
                              "From: bob@example.com\r\nTo: ann@example.com\r\n"
                              "Subject: Re: Plans\r\nMessage-ID: <re@example.com>\r\n"
                              "In-Reply-To: <plans@example.com>\r\n"
                              "References: <plans@example.com>\r\n\r\nyes\r\n",
                              "2026-03-03T10:00:00Z");
  // The second id doesn't exist; it must be dropped and not fail the fetch.
  auto got = adapter_->FetchMessages(ctx_, {id, "Mnosuchid"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  const provider::Message& m = (*got)[0];
  EXPECT_EQ(m.MessageID, "plans@example.com");
  EXPECT_EQ(m.From, (std::vector<model::Address>{{"Ann Lee", "ann@example.com"}}));
  EXPECT_EQ(m.Cc, (std::vector<model::Address>{{"Bob", "bob@example.com"}}));
  EXPECT_EQ(m.Subject, "Plans");
  EXPECT_EQ(m.Date, "2026-03-02T10:00:00Z");
  EXPECT_FALSE(m.Unread);
  // Compared exactly: the line break before a MIME boundary belongs to the boundary, so the text
  // has none at its end.
  EXPECT_EQ(m.Text, "plain text");
  EXPECT_EQ(m.HTML, "<p>html</p>");
  ASSERT_TRUE(m.Calendar);
  EXPECT_EQ(m.Calendar->Method, "REQUEST");
  EXPECT_NE(m.Calendar->Content.find("BEGIN:VCALENDAR"), std::string::npos);
  // Only the PDF counts. The calendar part goes to m.Calendar and the two bodies to Text and HTML.
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_EQ(m.Attachments[0].Filename, "a.pdf");
  EXPECT_EQ(m.Attachments[0].MimeType, "application/pdf");
  EXPECT_TRUE(m.HasAttachments);

  // The part id comes from the fetched message. The content is compared after decoding, so the
  // base64 transfer encoding must have been undone.
  auto bytes = adapter_->DownloadAttachment(ctx_, id, m.Attachments[0].ProviderPartID);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(bytes->Content, "%PDF-1.4\n");

  // Cyrus threads the reply with its parent; the thread lists oldest first.
  auto thread = adapter_->ListThread(ctx_, m.ThreadProviderID);
  ASSERT_TRUE(thread) << thread.error().text();
  EXPECT_EQ(*thread, (std::vector<std::string>{id, reply}));
  // Unlike an unknown message id, which is skipped, an unknown thread is an error of its own kind.
  auto unknown = adapter_->ListThread(ctx_, "Tnosuchthread");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), provider::ErrThreadNotFound)) << unknown.error().text();
}

TEST_F(CyrusTest, DraftsAndSending) {
  provider::OutgoingMessage m;
  m.From = {"Me", user_ + "@example.com"};
  // One recipient in each field, so the envelope check further down can tell whether To, Cc and
  // Bcc all arrived.
  m.To = {{"A", "a@example.net"}};
  m.Cc = {{"", "b@example.net"}};
  m.Bcc = {{"", "c@example.net"}};
  m.Subject = "Draft one";
  m.Text = "hello";
  m.MessageID = "draft-one@example.com";
  auto first = adapter_->SaveDraft(ctx_, m);
  ASSERT_TRUE(first) << first.error().text();
  JSON draft = Get(first->ProviderDraftID, {"mailboxIds", "keywords", "bcc", "messageId"});
  EXPECT_EQ(draft["mailboxIds"], JSON({{role_["drafts"], true}}));
  EXPECT_TRUE(draft["keywords"].contains("$draft"));
  // A draft has to keep its Bcc, or reopening it would lose the recipient; only the message sent
  // out goes without.
  EXPECT_EQ(draft["bcc"][0]["email"], "c@example.net");
  auto found = adapter_->FindByMessageID(ctx_, "<draft-one@example.com>", "drafts");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, (std::vector<std::string>{first->ProviderDraftID}));

  // Passing the previous id makes this save a replacement. JMAP doesn't let the content of a
  // stored Email change, so the adapter has to create a new one, and the id differs while the old
  // draft is gone.
  m.ProviderDraftID = first->ProviderDraftID;
  m.Subject = "Draft two";
  auto second = adapter_->SaveDraft(ctx_, m);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->ProviderDraftID, first->ProviderDraftID);
  EXPECT_TRUE(Get(first->ProviderDraftID, {"id"}).is_null());

  m.ProviderDraftID = second->ProviderDraftID;
  // A Message-ID not used before, so the copy in the sink and in Sent can't be confused with the
  // saved drafts.
  m.MessageID = "sent-one@example.com";
  ASSERT_TRUE(adapter_->SendMessage(ctx_, m));
  // Sending with a draft id also removes that draft.
  EXPECT_TRUE(Get(second->ProviderDraftID, {"id"}).is_null());

  std::vector<cyrustest::Submitted> received;
  // The sink belongs to the shared server and may hold mail of other tests, so only messages with
  // this Message-ID are counted.
  for (const auto& s : server_->Received()) {
    if (s.data.find("Message-ID: <sent-one@example.com>") != std::string::npos)
      received.push_back(s);
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].mailFrom, user_ + "@example.com");
  // The Bcc recipient must be in the SMTP envelope, or the copy wouldn't be delivered. The next
  // check makes sure that no header shows the address to the others.
  EXPECT_EQ(received[0].rcptTo,
            (std::vector<std::string>{"a@example.net", "b@example.net", "c@example.net"}));
  EXPECT_EQ(received[0].data.find("Bcc:"), std::string::npos);

  // The sent Email moved from Drafts to Sent and lost its draft keyword.
  auto sent = adapter_->FindByMessageID(ctx_, "sent-one@example.com", "sent");
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(sent->size(), 1u);
  JSON email = Get((*sent)[0], {"mailboxIds", "keywords"});
  EXPECT_EQ(email["mailboxIds"], JSON({{role_["sent"], true}}));
  EXPECT_FALSE(email["keywords"].contains("$draft"));
  auto inDrafts = adapter_->FindByMessageID(ctx_, "sent-one@example.com", "drafts");
  ASSERT_TRUE(inDrafts);
  EXPECT_TRUE(inDrafts->empty());
}

TEST_F(CyrusTest, Search) {
  std::vector<std::string> ids;
  // report0 arrives on 1 March and report4 on 5 March, so newest first means the highest index
  // first.
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Deliver(role_["inbox"], Simple(base::Sprintf("report%d", i)),
                          base::Sprintf("2026-03-0%dT10:00:00Z", i + 1)));
  }
  std::string other =
      Deliver(role_["inbox"], Simple("lunch", "zed@example.org"), "2026-03-07T10:00:00Z");
  // The newest message of all, on 8 March. If Trash were searched, it would head the first page
  // and the checks there would fail.
  std::string trashed = Deliver(role_["trash"], Simple("report-trash"), "2026-03-08T10:00:00Z");

  // Cyrus indexes new mail in the background; wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  base::Result<std::vector<std::string>> byFrom;
  // Asks again every 50 ms for up to 30 seconds. If the index never catches up, the loop ends with
  // an empty result and the comparison after it fails, so the test can't hang. An error from the
  // search stops it at once.
  do {
    byFrom = adapter_->SearchServer(ctx_, "zed@example.org", "from", "", 0);
    ASSERT_TRUE(byFrom) << byFrom.error().text();
    if (!byFrom->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(*byFrom, (std::vector<std::string>{other}));
  // The same message by another field, now limited to one folder and ten results.
  auto bySubject = adapter_->SearchServer(ctx_, "lunch", "subject", role_["inbox"], 10);
  ASSERT_TRUE(bySubject);
  EXPECT_EQ(*bySubject, (std::vector<std::string>{other}));

  // Pages of two over everything but Trash and Junk, newest first; the last
  // message of the first page is deleted before the second is asked for.
  provider::EnvelopeQuery q{.Query = "", .Limit = 2};
  // A null cursor asks for the first page: lunch from 7 March, then report4 from 5 March.
  auto p1 = adapter_->SearchEnvelopes(ctx_, q, nullptr);
  ASSERT_TRUE(p1) << p1.error().text();
  ASSERT_EQ(p1->Page.Envelopes.size(), 2u);
  EXPECT_EQ(p1->Page.Envelopes[0].ProviderID, other);
  EXPECT_EQ(p1->Page.Envelopes[1].ProviderID, ids[4]);
  EXPECT_EQ(p1->Page.Envelopes[0].From, (std::vector<model::Address>{{"Ann", "zed@example.org"}}));
  // Shows that paging doesn't count positions. With report4 gone the list is lunch, report3,
  // report2, report1, report0, so going on from position 2 would start at report2 and lose
  // report3.
  ASSERT_TRUE(adapter_->ApplyAction(ctx_, {"delete", {ids[4]}, "", {}}));
  std::vector<std::string> rest;
  provider::EnvelopeCursor cur = p1->Next;
  // Four messages in pages of two need few rounds; the bound of ten ends the test even if Done
  // never comes.
  for (int i = 0; i < 10; ++i) {
    auto p = adapter_->SearchEnvelopes(ctx_, q, cur);
    ASSERT_TRUE(p) << p.error().text();
    for (const auto& e : p->Page.Envelopes) rest.push_back(e.ProviderID);
    cur = p->Next;
    if (p->Page.Done) break;
  }
  // Compared as a whole list, so a message that is skipped, repeated or out of order fails the
  // test.
  EXPECT_EQ(rest, (std::vector<std::string>{ids[3], ids[2], ids[1], ids[0]}));
  (void)trashed;
}

// Imports `n` distinct messages into `mailbox`, in calls of 100; the new
// ids.
std::vector<std::string> ImportMany(Adapter& a, const base::Context& ctx,
                                    const std::string& mailbox, int n,
                                    const std::function<std::string(int)>& message) {
  std::vector<std::string> ids;
  for (int done = 0; done < n;) {
    JSON emails = JSON::object();
    // For n = 130 the batches are 100 and 30.
    int batch = std::min(100, n - done);
    for (int i = 0; i < batch; ++i) {
      // Numbered across batches, while the creation ids below start again at e0 in each call. In
      // the second batch e0 is message 100.
      auto blob = a.uploadBlob(ctx, message(done + i));
      if (!blob) {
        ADD_FAILURE() << blob.error().text();
        return ids;
      }
      emails[base::Sprintf("e%d", i)] = {{"blobId", *blob},
                                         {"mailboxIds", {{mailbox, true}}},
                                         {"receivedAt", "2026-03-01T10:00:00Z"}};
    }
    auto answer = a.call(ctx, "Email/import",
                         {{"Email/import", {{"accountId", a.accountID()}, {"emails", emails}}}});
    if (!answer) {
      ADD_FAILURE() << answer.error().text();
      return ids;
    }
    // Read in the order of creation, so ids[i] belongs to message(i), which callers rely on when
    // they pick single messages.
    for (int i = 0; i < batch; ++i) {
      auto id = firstEmailImport(*answer, base::Sprintf("e%d", i));
      if (!id) {
        ADD_FAILURE() << id.error().text();
        return ids;
      }
      ids.push_back(*id);
    }
    done += batch;
  }
  return ids;
}

// A burst of more changes than one Email/changes answer carries arrives in
// one call, merged: every id once, as created or updated (Cyrus reports a
// message created before a page's state and changed after it as updated),
// and one destroyed within the burst only as destroyed.
TEST_F(CyrusTest, ChangesOfABurstArriveInOneCall) {
  // The 129 messages that survive need at least four pages of 40, so the merging across pages is
  // really used.
  adapter_->maxChanges = 40;  // pages of 40 rather than 500 keep the burst small
  auto start = adapter_->CurrentState(ctx_);
  ASSERT_TRUE(start) << start.error().text();
  std::vector<std::string> ids = ImportMany(*adapter_, ctx_, role_["inbox"], 130,
                                            [](int i) { return Simple(base::Sprintf("b%d", i)); });
  ASSERT_EQ(ids.size(), 130u);
  // Changes two messages and removes a third after their creation, so the burst has ids with more
  // than one change to merge.
  ASSERT_TRUE(adapter_->ApplyAction(ctx_, {"mark_read", {ids[0], ids[1]}, "", {}}));
  ASSERT_TRUE(adapter_->ApplyAction(ctx_, {"delete", {ids[2]}, "", {}}));

  auto changes = adapter_->ChangedSince(ctx_, *start);
  ASSERT_TRUE(changes) << changes.error().text();
  // A multiset keeps duplicates, so an id reported twice, or both as created and as updated, makes
  // the comparison fail. A plain set would hide that.
  std::multiset<std::string> seen(changes->Created.begin(), changes->Created.end());
  seen.insert(changes->Updated.begin(), changes->Updated.end());
  std::multiset<std::string> want(ids.begin(), ids.end());
  want.erase(ids[2]);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(changes->Destroyed, (std::vector<std::string>{ids[2]}));

  // The state it ends on is the server's current one.
  auto later = adapter_->ChangedSince(ctx_, changes->NewState);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_TRUE(later->Created.empty() && later->Updated.empty() && later->Destroyed.empty());
}

// Answers over the HTTP client's cap: batches are halved, a message too
// large for an answer with its body values arrives through its parts'
// blobs, and one whose part alone is over the cap is named as a failure
// while the others arrive.
TEST_F(CyrusTest, FetchStaysUnderTheAnswerCap) {
  // 262,144 bytes. Six texts of 60,000 exceed it together but three of them fit; two parts of
  // 150,000 exceed it only together; one part of 400,000 exceeds it alone.
  constexpr size_t kCap = 256 << 10;
  // Only this second adapter has the small cap. Deliver goes on using the fixture's adapter_.
  auto capped = std::make_shared<httpx::Client>(httpx::Options{.max_body_bytes = kCap});
  auto a = Adapter::New(ctx_, server_->sessionURL(), server_->Token(user_), capped);
  ASSERT_TRUE(a) << a.error().text();
  Adapter& small = **a;

  auto text = [](char c, size_t n) {
    // With CRLF a line has 77 bytes. For n = 60,000 that makes 780 lines or 60,060 bytes, and with
    // LF alone 59,280, which is why the check below asks for 59,000.
    std::string line(75, c);
    std::string out;
    while (out.size() < n) out += line + "\r\n";
    return out;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {  // 6 × 60 KB: too much for one answer together
    ids.push_back(
        Deliver(role_["inbox"],
                Simple(base::Sprintf("mid%d", i), "ann@example.com") + text('a' + i, 60'000),
                "2026-03-01T10:00:00Z"));
  }
  // The HTML part is in ISO-8859-1 and holds the single byte E9 for é, so reading it through its
  // blob also means converting the charset.
  std::string both =
      "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: both\r\n"
      "Message-ID: <both@example.com>\r\nDate: Mon, 02 Mar 2026 10:00:00 +0000\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      text('t', 150'000) +
      "--b\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n<p>caf\xe9</p>" +
      text('h', 150'000) + "--b--\r\n";
  std::string by_parts = Deliver(role_["inbox"], both, "2026-03-01T10:00:00Z");
  std::string huge =
      Deliver(role_["inbox"], Simple("huge") + text('x', 400'000), "2026-03-01T10:00:00Z");

  std::vector<std::string> want = ids;
  want.push_back(by_parts);
  want.push_back(huge);
  auto got = small.FetchMessagesPartial(ctx_, want);
  ASSERT_TRUE(got) << got.error().text();
  // The six middle messages and the two-part one, in the order asked for; only the huge one is
  // missing.
  ASSERT_EQ(got->Messages.size(), 7u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(got->Messages[i].ProviderID, ids[i]);
    EXPECT_GE(got->Messages[i].Text.size(), 59'000u);  // CRLF read as LF
  }
  const provider::Message& parts = got->Messages[6];
  EXPECT_EQ(parts.ProviderID, by_parts);
  EXPECT_EQ(parts.MessageID, "both@example.com");
  EXPECT_TRUE(parts.Text.starts_with("ttt")) << parts.Text.substr(0, 20);
  // Here the line ends remain CRLF: 1,949 lines of 77 bytes make 150,073. With LF they would be
  // 148,124, and this check would fail.
  EXPECT_GE(parts.Text.size(), 150'000u);
  // The byte E9 has become C3 A9, its form in UTF-8.
  EXPECT_TRUE(parts.HTML.starts_with("<p>caf\xc3\xa9</p>")) << parts.HTML.substr(0, 20);
  ASSERT_EQ(got->Failed.size(), 1u);
  EXPECT_EQ(got->Failed[0].ProviderID, huge);
  EXPECT_TRUE(base::Is(got->Failed[0].Err, httpx::ErrResponseTooLarge))
      << got->Failed[0].Err.text();

  // The contract's fetch leaves the one out and delivers the rest.
  auto plain = small.FetchMessages(ctx_, want);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->size(), 7u);
}

// One Message-ID written every way a caller or server may write it is found
// by each; an id over the header line's length is found by none, without a
// request.
TEST_F(CyrusTest, FindByMessageIDReadsEveryFormOfTheId) {
  provider::OutgoingMessage m;
  m.From = {"", user_ + "@example.com"};
  m.To = {{"", "you@example.com"}};
  m.Subject = "find me";
  m.Text = "hello";
  // Mixed case, a dot and a hyphen, so the forms below can differ in case and quoting and still
  // mean the same id.
  m.MessageID = "Abc.Def-42@Example.COM";
  auto saved = adapter_->SaveDraft(ctx_, m);
  ASSERT_TRUE(saved) << saved.error().text();
  // In order: bare, in brackets, with blanks and a line end around it, with spaces at the @,
  // followed by a comment, with a quoted left part, and in lower case.
  for (const std::string& form :
       {std::string("Abc.Def-42@Example.COM"), std::string("<Abc.Def-42@Example.COM>"),
        std::string("  <Abc.Def-42@Example.COM>\r\n "), std::string("<Abc.Def-42 @ Example.COM>"),
        std::string("<Abc.Def-42@Example.COM> (sent by varlo)"),
        std::string("<\"Abc.Def-42\"@Example.COM>"), std::string("<abc.def-42@example.com>")}) {
    auto found = adapter_->FindByMessageID(ctx_, form, "drafts");
    ASSERT_TRUE(found) << form << ": " << found.error().text();
    EXPECT_EQ(*found, std::vector<std::string>{saved->ProviderDraftID}) << form;
  }
  // One digit shorter than the saved id; a near match must not count as found.
  auto other = adapter_->FindByMessageID(ctx_, "<Abc.Def-4@Example.COM>", "drafts");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  // With brackets and domain this is 1,014 characters. The answer is an empty list and not an
  // error, the same as for an id that no message has.
  auto too_long =
      adapter_->FindByMessageID(ctx_, "<" + std::string(1000, 'a') + "@example.com>", "drafts");
  ASSERT_TRUE(too_long);
  EXPECT_TRUE(too_long->empty());
}

}  // namespace
}  // namespace varlo::jmap
