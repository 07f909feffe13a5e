/*
 * Checks the address JSON helpers and the Messages operations against the SQL database a MailWorld
 * holds. Each MessagesTest builds its own world, seeds the threads and folders before the messages
 * that refer to them, and calls Messages on w.db(). Results are compared twice where it matters:
 * the returned value, and the rows read back with w.Text and w.Int, which show what a call kept,
 * replaced or left undone. Some tests spoil or add rows with plain SQL to reach states the
 * operations themselves do not produce.
 */
#include "internal/repo/messages.h"
#include "internal/repo/search.h"

#include <gtest/gtest.h>

#include "internal/repo/mailworld_testutil.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::MailWorld;

// Account, Message-ID, sender and date are the same in each message, so two messages differ just
// in the arguments unless a test edits them. The sender's name holds <, & and > to make the
// escaping show in the stored column.
model::Message Msg(std::string id, std::string provider, std::vector<std::string> folders,
                   std::string thread = "t1") {
  return model::Message{.ID = std::move(id),
                        .AccountID = "a1",
                        .ThreadID = std::move(thread),
                        .ProviderID = std::move(provider),
                        .MessageID = "<x@example>",
                        .From = {{"Ann <A&B>", "ann@example.com"}},
                        .Subject = "Hello",
                        .Date = "2026-03-01T09:00:00Z",
                        .Snippet = "hi",
                        .Unread = true,
                        .FolderIDs = std::move(folders)};
}

TEST(AddressJSONTest, GoEscapingAndLenientReading) {
  EXPECT_EQ(addressesToJSON({}), "[]");
  EXPECT_EQ(addressesToJSON({{"A <b> & c", "a@x"}, {"", "b@x"}}),
            R"([{"name":"A \u003cb\u003e \u0026 c","email":"a@x"},{"name":"","email":"b@x"}])");
  EXPECT_EQ(addressesFromJSON(R"([{"name":"A \u003cb\u003e","email":"a@x"}])"),
            (std::vector<model::Address>{{"A <b>", "a@x"}}));
  // In turn: no text, no JSON, an object instead of a list, a list item that is no object, and a
  // name of the wrong type. Each gives an empty list, not an error.
  for (const char* bad : {"", "not json", "{}", "[1]", R"([{"name":5}])"}) {
    EXPECT_TRUE(addressesFromJSON(bad).empty()) << bad;
  }
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
}

TEST(MessagesTest, UpsertKeepsIdentityBodyAndAttachments) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Folder("f_ar", "archive");
  w.Thread("t1");
  w.Thread("t2");
  Messages messages(w.db());
  ASSERT_TRUE(messages.Upsert(Bg(), Msg("m_1", "P1", {"f_in"})));
  EXPECT_EQ(w.Text("SELECT from_json FROM messages WHERE id = 'm_1'"),
            R"([{"name":"Ann \u003cA\u0026B\u003e","email":"ann@example.com"}])");
  ASSERT_TRUE(messages.SetBody(Bg(), {"m_1", "<p>hi</p>", "hi"}));
  ASSERT_TRUE(messages.ReplaceAttachments(
      Bg(), "m_1", {{.ID = "at_1", .ProviderPartID = "2", .Filename = "a.pdf"}}));

  // Stored again under another local id, thread and folders.
  model::Message again = Msg("m_2", "P1", {"f_ar"}, "t2");
  again.Unread = false;
  // The pair (a1, P1) already exists, so this updates m_1; the id m_2 is dropped and never becomes
  // a row.
  ASSERT_TRUE(messages.Upsert(Bg(), again));
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(messages.IDByProvider(Bg(), "a1", "P1").value(), "m_1");
  EXPECT_EQ(w.FoldersOf("m_1"), "f_ar");
  // One string shows four columns: thread t2 and unread 0 come from the second call, body_state
  // "fetched" survives from SetBody, and bcc_json is "[]".
  EXPECT_EQ(w.Text("SELECT thread_id || body_state || unread || bcc_json FROM messages"),
            "t2fetched0[]");
  EXPECT_EQ(messages.GetBody(Bg(), "m_1").value().HTML, "<p>hi</p>");
  EXPECT_EQ(messages.ListAttachments(Bg(), "m_1").value().size(), 1u);

  // No folders: in no folder.
  ASSERT_TRUE(messages.Upsert(Bg(), Msg("m_1", "P1", {})));
  // The f_ar membership of the call before must be gone: an empty list replaces the memberships,
  // it does not mean "leave them".
  EXPECT_EQ(w.FoldersOf("m_1"), "");
}

// Each refused write here would have changed something if its statements were not undone together.
TEST(MessagesTest, FailedWritesChangeNothing) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Thread("t1");
  Messages messages(w.db());
  ASSERT_TRUE(messages.Upsert(Bg(), Msg("m_1", "P1", {"f_in"})));
  model::Message changed = Msg("m_1", "P1", {"f_in", "f_missing"});
  changed.Subject = "changed";
  EXPECT_FALSE(messages.Upsert(Bg(), changed));
  // Both folders exist this time; the repeated id alone makes the call fail.
  changed.FolderIDs = {"f_in", "f_in"};
  EXPECT_FALSE(messages.Upsert(Bg(), changed));
  // Both failed calls carried the new subject and listed the valid f_in first, so the old subject
  // and the single membership show that the whole call was rolled back, not just its last
  // statement.
  EXPECT_EQ(w.Text("SELECT subject FROM messages"), "Hello");
  EXPECT_EQ(w.FoldersOf("m_1"), "f_in");

  // Insert refuses an existing id or provider id; a missing thread fails too.
  EXPECT_FALSE(messages.Insert(Bg(), Msg("m_1", "P2", {})));
  EXPECT_FALSE(messages.Insert(Bg(), Msg("m_2", "P1", {})));
  EXPECT_FALSE(messages.Upsert(Bg(), Msg("m_3", "P3", {}, "t_missing")));
  EXPECT_TRUE(messages.Insert(Bg(), Msg("m_4", "P4", {"f_in"})));
  // The two rows are m_1 and m_4; none of the three refused messages left a row behind.
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM messages"), 2);

  EXPECT_FALSE(messages.SetBody(Bg(), {"m_missing", "x", "x"}));
}

// MailWorld forms the provider id from the local id, as in "p-ma" for ma, and puts a message in
// account a1 unless told otherwise. Here md belongs to a2 and must stay out of every a1 lookup.
TEST(MessagesTest, LookupsByProviderId) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Thread("t1");
  w.Thread("t2");
  w.Message({.id = "ma", .thread = "t1", .date = "09:00", .folders = {"f_in"}});
  w.Message({.id = "mb", .thread = "t2", .date = "08:00", .folders = {"f_in"}});
  w.Message({.id = "mc", .thread = "t1", .date = "10:00"});
  w.Message({.id = "md", .thread = "t2", .date = "11:00", .account = "a2"});
  // Gives mc a date that cannot be parsed, for the DatesByProviderIDs check below. As text it
  // sorts after dates that begin with a digit, so mc still follows ma in its thread.
  w.Exec("UPDATE messages SET date = 'yesterday' WHERE id = 'mc'");
  Messages messages(w.db());

  // The ids map to t1, nothing, t1 again and t2, which leaves t1, t2. Ordering by date would put
  // t2 first, since mb is the older message.
  EXPECT_EQ(messages.ThreadIDsByProviderIDs(Bg(), "a1", {"p-ma", "p-zz", "p-mc", "p-mb"}).value(),
            (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(messages.ThreadIDsByProviderIDs(Bg(), "a1", {}).value().empty());
  EXPECT_EQ(messages.ExistingProviderIDs(Bg(), "a1", {"p-ma", "p-md", "p-zz"}).value(),
            std::set<std::string>{"p-ma"});
  // Message ma was added first, but mb is dated 08:00 and so leads.
  EXPECT_EQ(messages.ProviderIDsInFolder(Bg(), "f_in").value(),
            (std::vector<std::string>{"p-mb", "p-ma"}));
  EXPECT_EQ(messages.GetProviderIDsByThread(Bg(), "t1").value(),
            (std::vector<std::string>{"p-ma", "p-mc"}));
  EXPECT_EQ(messages.ProviderAndAccount(Bg(), "md").value(),
            (std::pair<std::string, std::string>{"p-md", "a2"}));
  EXPECT_EQ(messages.ThreadAndAccount(Bg(), "ma").value(),
            (std::pair<std::string, std::string>{"t1", "a1"}));
  // The provider id exists, but under a2; the account is part of the key, so this counts as not
  // found.
  auto missing = messages.IDByProvider(Bg(), "a1", "p-md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));
  EXPECT_TRUE(base::Is(messages.ProviderAndAccount(Bg(), "m_none").error(), db::ErrNoRows));
  EXPECT_EQ(messages.RFCMessageID(Bg(), "m_none").value(), "");

  // Three ids give one entry: mc has the unreadable date and md is in the other account.
  auto dates = messages.DatesByProviderIDs(Bg(), "a1", {"p-ma", "p-mc", "p-md"});
  ASSERT_TRUE(dates);
  ASSERT_EQ(dates->size(), 1u);
  EXPECT_EQ(base::FormatRFC3339(dates->at("p-ma")), "2026-03-01T09:00:00Z");
  EXPECT_TRUE(messages.DatesByProviderIDs(Bg(), "a1", {}).value().empty());
}

TEST(MessagesTest, ListByThreadAndBodies) {
  MailWorld w;
  w.Folder("f_b", "inbox");
  w.Folder("f_a", "custom");
  w.Thread("t1");
  w.Message({.id = "m2", .thread = "t1", .date = "10:00", .folders = {"f_b", "f_a"}});
  w.Message({.id = "m1",
             .thread = "t1",
             .date = "09:00",
             .from_json = R"([{"name":"Ann","email":"ann@x"}])"});
  // Spoils one address column, to show that it reads as no recipients while the rest of the thread
  // still lists.
  w.Exec("UPDATE messages SET to_json = 'broken' WHERE id = 'm2'");
  Messages messages(w.db());
  auto list = messages.ListByThread(Bg(), "t1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Message m1 was added second but is an hour older, so it comes first.
  EXPECT_EQ((*list)[0].ID, "m1");
  EXPECT_TRUE((*list)[0].FolderIDs.empty());
  EXPECT_EQ((*list)[0].From, (std::vector<model::Address>{{"Ann", "ann@x"}}));
  // The folders were given as f_b, f_a and come back sorted by id.
  EXPECT_EQ((*list)[1].FolderIDs, (std::vector<std::string>{"f_a", "f_b"}));
  EXPECT_TRUE((*list)[1].To.empty());
  EXPECT_TRUE(messages.ListByThread(Bg(), "t_none").value().empty());

  auto body = messages.GetBody(Bg(), "m1");
  ASSERT_TRUE(body);
  // A message without a stored body still returns its own id, with both texts empty.
  EXPECT_EQ(*body, (model::MessageBody{"m1", "", ""}));
  ASSERT_TRUE(messages.SetBody(Bg(), {"m1", "<p>a</p>", "a"}));
  // A second SetBody overwrites the first instead of failing on the existing row.
  ASSERT_TRUE(messages.SetBody(Bg(), {"m1", "<p>b</p>", "b"}));
  EXPECT_EQ(messages.GetBody(Bg(), "m1").value(), (model::MessageBody{"m1", "<p>b</p>", "b"}));
  EXPECT_EQ(w.Text("SELECT body_state FROM messages WHERE id = 'm1'"), "fetched");
}

TEST(MessagesTest, ReplaceAttachmentsKeepsDownloadedParts) {
  MailWorld w;
  w.Thread("t1");
  w.Message({.id = "m1", .thread = "t1", .date = "09:00"});
  Messages messages(w.db());
  ASSERT_TRUE(messages.ReplaceAttachments(
      Bg(), "m1",
      {{.ID = "at_1", .ProviderPartID = "1", .Filename = "a.pdf", .MimeType = "application/pdf"},
       {.ID = "at_2", .ProviderPartID = "2", .Filename = "b.png"}}));
  ASSERT_TRUE(messages.SetAttachmentLocalPath(Bg(), "at_1", "/data/attachments/a.pdf"));
  EXPECT_TRUE(messages.SetAttachmentLocalPath(Bg(), "at_none", "/x"));

  // Part "1" comes back under a new id with new details, and part "2" is no longer listed.
  ASSERT_TRUE(messages.ReplaceAttachments(Bg(), "m1",
                                          {{.ID = "at_new",
                                            .ProviderPartID = "1",
                                            .ContentID = "c1",
                                            .Filename = "renamed.pdf",
                                            .MimeType = "application/x-pdf",
                                            .Size = 42}}));
  auto list = messages.ListAttachments(Bg(), "m1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The id at_1 and the local path are those of the old row; every other detail is taken from the
  // new list. Losing the path would orphan the downloaded file.
  EXPECT_EQ((*list)[0], (model::Attachment{"at_1", "m1", "1", "c1", "renamed.pdf",
                                           "application/x-pdf", 42, "/data/attachments/a.pdf"}));
  EXPECT_EQ(messages.GetAttachment(Bg(), "at_1").value(), (*list)[0]);
  EXPECT_TRUE(base::Is(messages.GetAttachment(Bg(), "at_2").error(), db::ErrNoRows));

  ASSERT_TRUE(messages.ReplaceAttachments(Bg(), "m1", {}));
  EXPECT_TRUE(messages.ListAttachments(Bg(), "m1").value().empty());
  // The list has to hold an attachment for this to fail, as it is the row pointing at the unknown
  // message that is refused.
  EXPECT_FALSE(
      messages.ReplaceAttachments(Bg(), "m_none", {{.ID = "at_9", .ProviderPartID = "1"}}));
}

TEST(MessagesTest, DeleteByProviderIDsLeavesFullTextRows) {
  MailWorld w;
  w.Folder("f_in", "inbox");
  w.Thread("t1");
  w.Message({.id = "m1", .thread = "t1", .date = "09:00", .folders = {"f_in"}});
  w.Message({.id = "m2", .thread = "t1", .date = "10:00", .folders = {"f_in"}});
  // Adds the body row directly, so that the count below can show it going away with its message.
  w.Exec("INSERT INTO message_bodies (message_id, html, text) VALUES ('m1', 'x', 'kiwi')");
  ASSERT_TRUE(indexMessage(Bg(), w.db(), "m1", "s", "p", "kiwi"));
  Messages messages(w.db());
  ASSERT_TRUE(messages.DeleteByProviderIDs(Bg(), "a1", {"p-m1", "p-unknown"}));
  // The provider id p-m2 exists in a1, not in a2, so this call succeeds and deletes nothing.
  ASSERT_TRUE(messages.DeleteByProviderIDs(Bg(), "a2", {"p-m2"}));
  EXPECT_EQ(w.Text("SELECT group_concat(id) FROM messages"), "m2");
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM message_bodies"), 0);
  // What remains is the membership of m2; that of m1 went with its message.
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM message_folders"), 1);
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM search_index"), 1);
  // The full-text row outlives the body it was read from, and still gives
  // back what it indexed (which removing it needs).
  EXPECT_EQ(w.Text("SELECT body FROM search_index WHERE search_index MATCH 'kiwi'"), "kiwi");
  ASSERT_TRUE(Search(w.db()).DeleteMessage(Bg(), "m1"));
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'kiwi'"), 0);
  // This is a command to SQLite's full-text engine, not a new row: the statement fails if the
  // index is inconsistent after the removal.
  w.Exec("INSERT INTO search_index (search_index) VALUES ('integrity-check')");
}

TEST(MessagesTest, ServerSearchLookups) {
  MailWorld w;
  w.Thread("t1");
  w.Thread("t2");
  w.Thread("t3");
  // Writes rows with plain SQL, so that each can have a provider id and Message-ID of its own
  // choosing.
  auto add = [&](std::string id, std::string thread, std::string provider, std::string rfc) {
    w.Exec(
        "INSERT INTO messages (id, account_id, thread_id, provider_id, date, message_id) "
        "VALUES (?, 'a1', ?, ?, '2026-03-01T09:00:00Z', ?)",
        id, thread, provider, rfc);
  };
  add("m1", "t1", "AAkept", "<one@x>");
  add("m2", "t1", "AQMkcopy1", "<one@x>");  // a search copy
  add("m3", "t1", "AQMkcopy2", "<two@x>");  // alone with its Message-ID
  add("m4", "t2", "AQMkcopy3", "<three@x>");
  add("m5", "t3", "kept3", "<three@x>");  // same id, other thread
  add("m6", "t2", "AQMkcopy4", "");
  add("m7", "t2", "plain", "");  // empty Message-IDs never pair
  add("m8", "t3", "AQMkA", "<four@x>");
  add("m9", "t3", "AQMkB", "<four@x>");        // both copies: neither is kept
  add("m10", "t3", "aqmkLower", "<three@x>");  // case matters: this one is kept
  add("m11", "t3", "AQMkcopy5", "<three@x>");
  Messages messages(w.db());

  // AQMkcopy1 pairs with AAkept in t1, and AQMkcopy5 with kept3 in t3. AQMkcopy3 has the same
  // Message-ID as kept3 but sits in t2, so it is not reported.
  EXPECT_EQ(messages.GraphSearchCopyProviderIDs(Bg(), "a1", std::nullopt).value(),
            (std::vector<std::string>{"AQMkcopy1", "AQMkcopy5"}));
  // An empty list means no threads, unlike nullopt, which means the whole account.
  EXPECT_TRUE(
      messages.GraphSearchCopyProviderIDs(Bg(), "a1", std::vector<std::string>{}).value().empty());
  EXPECT_TRUE(messages.GraphSearchCopyProviderIDs(Bg(), "a2", std::nullopt).value().empty());
  // Chunks of 500 ids; results follow chunk order.
  std::vector<std::string> ids(1200, "t_none");
  ids[10] = "t3";
  ids[1100] = "t1";
  // Index 10 falls in the first chunk and index 1100 in the third (1000 to 1199), so the copy from
  // t3 now comes before the one from t1.
  EXPECT_EQ(messages.GraphSearchCopyProviderIDs(Bg(), "a1", ids).value(),
            (std::vector<std::string>{"AQMkcopy5", "AQMkcopy1"}));

  // Rows m6 and m7 do have an empty Message-ID, yet the empty text asked for is not reported as
  // found.
  EXPECT_EQ(messages.ExistingMessageIDs(Bg(), "a1", {"<three@x>", "<nope@x>", ""}).value(),
            std::set<std::string>{"<three@x>"});
  EXPECT_TRUE(messages.ExistingMessageIDs(Bg(), "a1", {"", ""}).value().empty());
  EXPECT_TRUE(messages.ExistingMessageIDs(Bg(), "a2", {"<one@x>"}).value().empty());
}

}  // namespace
}  // namespace varlo::repo
