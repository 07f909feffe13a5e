/*
 * Exercises the message operations of the Graph adapter against FakeGraph: batched fetching,
 * mapping JSON to provider messages, finding the calendar part in MIME text, listing a window of a
 * folder and downloading attachments. A typical test loads the fake with messages and scripted
 * failures, calls the adapter through GraphFixture, then checks both the result and the requests
 * the fake recorded. The throttling test also compares the waits collected in the fixture's
 * sleeps. Tests that need a fixture build their own, so scripted failures and recorded requests
 * don't carry over between them.
 */
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/provider/graph/adapter.h"
#include "internal/provider/graph/fake_graph_test.h"
#include "internal/provider/graph/mapping.h"

namespace varlo::graph {
namespace {

using std::chrono::seconds;
using Ids = std::vector<std::string>;

std::string ID(int i) { return "m" + std::to_string(i); }

// The ids run from m0 to m(n-1), all in one folder and with one timestamp, so a message's number
// is also its index in an id list built by the same loop.
void AddMessages(FakeGraph& fake, int n) {
  for (int i = 0; i < n; ++i) {
    fake.AddMessage(MessageJSON(ID(i), "inbox-id", "2025-03-01T08:00:00Z"));
  }
}

// Keeps the order of the messages, so comparing the result with an id list checks order as well as
// content.
Ids IDsOf(const std::vector<provider::Message>& msgs) {
  Ids out;
  for (const auto& m : msgs) out.push_back(m.ProviderID);
  return out;
}

TEST(MessagesTest, FetchMessagesBatchesInOrderAndSkipsGoneMessages) {
  GraphFixture f;
  AddMessages(f.fake, 45);
  // Pushes 19 down to 0. The condition compares before it decrements, so the body never sees a
  // wrapped unsigned index. Reversed answers make the test fail if results are taken in arrival
  // order instead of being matched to the ids asked for.
  for (size_t i = 20; i-- > 0;) f.fake.batchOrder.push_back(i);  // answers reversed
  Ids ids;
  for (int i = 0; i < 45; ++i) ids.push_back(ID(i));
  f.fake.RemoveMessage(ID(7));  // gone between listing and fetching
  auto msgs = f.adapter->FetchMessages(f.ctx, ids);
  ASSERT_TRUE(msgs) << msgs.error().text();
  Ids want = ids;
  // m7 sits at index 7, so removing that element leaves the 44 ids expected back, still in request
  // order.
  want.erase(want.begin() + 7);
  EXPECT_EQ(IDsOf(*msgs), want);

  auto batches = f.fake.RequestsTo("POST /$batch");
  ASSERT_EQ(batches.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& b : batches) {
    JSON body = base::ParseJSON(b.body).value_or(JSON());
    sizes.push_back(body["requests"].size());
    EXPECT_EQ(b.contentType, "application/json");
  }
  // 45 ids split into two full batches of 20 and a remainder of 5.
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  auto items = f.fake.RequestsTo("GET /me/messages/*");
  // The gone m7 is still asked for, so 45 item requests stand against 44 returned messages.
  ASSERT_EQ(items.size(), 45u);
  EXPECT_TRUE(items[0].inBatch);
  EXPECT_EQ(items[0].prefer, R"(IdType="ImmutableId")");
  // Only the start of $expand is pinned, so fields may be added after the name without breaking
  // this test.
  EXPECT_TRUE(QueryValue(items[0].query, "$expand").starts_with("attachments($select=id,name,"));
}

// Items throttled (429) or refused for the moment (503) are asked for
// again, alone, after the longest wait they named; the others' answers are
// kept and not fetched twice.
TEST(MessagesTest, ThrottledBatchItemsAreRetriedAlone) {
  GraphFixture f;
  AddMessages(f.fake, 20);
  Ids ids;
  for (int i = 0; i < 20; ++i) ids.push_back(ID(i));
  // m2 fails once and m9 twice. Round one sends 20 items and waits max(2, 3) = 3 s; round two
  // sends m2 and m9, of which only m9 fails, and waits 3 s again; round three sends m9 alone. That
  // gives the batch sizes 20, 2, 1 and the two sleeps checked below.
  f.fake.Fail("GET /me/messages/m2", {429, "TooManyRequests", "2"});
  f.fake.Fail("GET /me/messages/m9", {503, "ServiceUnavailable", "3"}, 2);
  auto msgs = f.adapter->FetchMessages(f.ctx, ids);
  ASSERT_TRUE(msgs) << msgs.error().text();
  EXPECT_EQ(IDsOf(*msgs), ids);
  EXPECT_EQ(f.sleeps, (std::vector<Duration>{seconds(3), seconds(3)}));
  auto batches = f.fake.RequestsTo("POST /$batch");
  ASSERT_EQ(batches.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& b : batches) sizes.push_back(JSON::parse(b.body)["requests"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 2, 1}));
  // m0 succeeded in the first round, so a second request for it would mean that good answers were
  // thrown away.
  EXPECT_EQ(f.fake.RequestsTo("GET /me/messages/m0").size(), 1u);

  // Throttled past the bound: the fetch fails as throttled.
  f.sleeps.clear();
  // Four failures outlast the bound of three waits: the first three are each followed by a sleep,
  // the fourth ends the call.
  f.fake.Fail("GET /me/messages/m2", {429, "TooManyRequests", "2"}, 4);
  msgs = f.adapter->FetchMessages(f.ctx, ids);
  ASSERT_FALSE(msgs);
  EXPECT_TRUE(base::Is(msgs.error(), provider::ErrThrottled));
  EXPECT_EQ(f.sleeps.size(), 3u);
  // The fake's record is not reset between the two fetches: 3 batches from the first plus 4 from
  // the second.
  EXPECT_EQ(f.fake.RequestsTo("POST /$batch").size(), 7u);
}

TEST(MessagesTest, FailedBatchItemFailsTheCall) {
  struct Case {
    int status;
    // Null when the status has no sentinel of its own; the 500 case then checks only the text and
    // the status.
    const base::Error* sentinel;
  };
  for (const Case& c :
       std::vector<Case>{{500, nullptr}, {401, &provider::ErrAuthenticationFailed}}) {
    GraphFixture f;
    AddMessages(f.fake, 3);
    // The failure is scripted once, so a retry of the item would succeed. The call is expected to
    // fail all the same: unlike 429 and 503, these statuses are not asked for again.
    f.fake.Fail("GET /me/messages/m1", {c.status, "Broken"});
    auto msgs = f.adapter->FetchMessages(f.ctx, {ID(0), ID(1), ID(2)});
    ASSERT_FALSE(msgs);
    EXPECT_TRUE(msgs.error().text().starts_with("graph: batch item: ")) << msgs.error().text();
    EXPECT_EQ(asGraphError(msgs.error())->Status, c.status);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(msgs.error(), *c.sentinel));
    }
  }
  // The batch request itself failing goes through the read policy.
  GraphFixture f;
  AddMessages(f.fake, 1);
  // One 503 for the whole batch is followed by a second POST that succeeds, hence the two requests
  // counted below.
  f.fake.Fail("POST /$batch", {503, "Busy"});
  auto msgs = f.adapter->FetchMessages(f.ctx, {ID(0)});
  ASSERT_TRUE(msgs) << msgs.error().text();
  EXPECT_EQ(f.fake.RequestsTo("POST /$batch").size(), 2u);
}

TEST(MessagesTest, MapMessage) {
  // In these initializer lists a list of string-and-value pairs becomes a JSON object and other
  // lists become arrays. The extra brace level around the recipient and the attachment is what
  // makes each a one-element array.
  JSON m = {
      {"id", "AAMk1"},
      {"conversationId", "conv"},
      {"internetMessageId", "<<abc@x>>"},
      {"parentFolderId", ""},
      {"subject", "Hi"},
      {"bodyPreview", "Hello"},
      {"receivedDateTime", "2025-03-01T08:15:00Z"},
      {"isRead", false},
      {"hasAttachments", false},
      {"flag", {{"flagStatus", "flagged"}}},
      {"toRecipients", {{{"emailAddress", {{"name", "Bo"}, {"address", "bo@x"}}}}}},
      {"body", {{"contentType", "HTML"}, {"content", "<p>x</p>"}}},
      {"attachments",
       {{{"id", "a1"},
         {"name", "logo.png"},
         {"contentType", "image/png"},
         {"size", 10},
         {"isInline", true},
         {"contentId", "logo"}}}},
  };
  provider::Message msg = mapMessage(m);
  // Doubled angle brackets are stripped completely, not just one pair.
  EXPECT_EQ(msg.MessageID, "abc@x");
  EXPECT_TRUE(msg.From.empty());
  EXPECT_EQ(msg.To, (std::vector<model::Address>{{"Bo", "bo@x"}}));
  // An empty folder id still yields a list with one empty entry, not an empty list.
  EXPECT_EQ(msg.FolderProviderIDs, Ids{""});
  EXPECT_TRUE(msg.Unread);
  EXPECT_TRUE(msg.Flagged);
  // The body type is given as "HTML" in capitals and must still be recognised.
  EXPECT_EQ(msg.HTML, "<p>x</p>");
  EXPECT_EQ(msg.Text, "");
  ASSERT_EQ(msg.Attachments.size(), 1u);
  // An inline part with a content id loses its file name and doesn't count as an attachment of the
  // message.
  EXPECT_EQ(msg.Attachments[0].Filename, "");
  EXPECT_TRUE(msg.Attachments[0].InlineOnly());
  EXPECT_FALSE(msg.HasAttachments);

  m["body"] = {{"contentType", "text"}, {"content", "plain"}};
  // The flag status, unlike the body type, is compared with its case: "Flagged" doesn't count as
  // flagged.
  m["flag"] = {{"flagStatus", "Flagged"}};
  // Without a content id nothing in the body can refer to the part, so it keeps its name and makes
  // HasAttachments true, although isInline is still true and the JSON's hasAttachments still
  // false.
  m["attachments"][0].erase("contentId");
  m["from"] = {{"emailAddress", {{"name", "Ann"}, {"address", "ann@x"}}}};
  msg = mapMessage(m);
  EXPECT_EQ(msg.Text, "plain");
  EXPECT_EQ(msg.HTML, "");
  EXPECT_FALSE(msg.Flagged);
  EXPECT_EQ(msg.Attachments[0].Filename, "logo.png");
  EXPECT_TRUE(msg.HasAttachments);
  EXPECT_EQ(msg.From, (std::vector<model::Address>{{"Ann", "ann@x"}}));
}

// A two-part MIME message with two "%s" slots: the first takes extra parameters for the calendar
// part's Content-Type, the second its base64 body.
constexpr std::string_view kInvitation =
    "From: a@x\r\nSubject: Meet\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nJoin us\r\n"
    "--b\r\nContent-Type: text/calendar; charset=utf-8%s\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n--b--\r\n";

// Each find hits the first slot still left, so the parameter must be filled in before the body and
// must not contain "%s" itself. "; method=request" turns the header into "charset=utf-8;
// method=request"; an empty string leaves it without a method.
std::string Invitation(std::string_view method_param, std::string_view ics) {
  std::string out(kInvitation);
  out.replace(out.find("%s"), 2, method_param);
  out.replace(out.find("%s"), 2, base::EncodeBase64(ics));
  return out;
}

TEST(MessagesTest, EventMessagesGetTheirCalendarPart) {
  GraphFixture f;
  const std::string ics = "BEGIN:VCALENDAR\r\nMETHOD:CANCEL\r\nEND:VCALENDAR\r\n";
  for (std::string id : {"ev1", "ev2", "ev3", "plain"}) {
    JSON m = MessageJSON(id, "inbox-id", "2025-03-01T08:00:00Z");
    // The type annotation alone marks a message as an event message; "plain" goes without it.
    if (id != "plain") m["@odata.type"] = "#microsoft.graph.eventMessageRequest";
    f.fake.AddMessage(m);
  }
  // The header says request while the calendar text says CANCEL, so ev1 shows that the header
  // parameter wins and is upper-cased. ev2 has no parameter and falls back to the METHOD line.
  f.fake.mime["ev1"] = Invitation("; method=request", ics);
  f.fake.mime["ev2"] = Invitation("", ics);
  // Has a usable calendar part on purpose: the zero $value requests checked below show that the
  // type, not the content, decides whether MIME text is downloaded.
  f.fake.mime["plain"] = Invitation("", ics);
  // ev3 has no MIME text: its download fails and the message stays.
  auto msgs = f.adapter->FetchMessages(f.ctx, {"ev1", "ev2", "ev3", "plain"});
  ASSERT_TRUE(msgs) << msgs.error().text();
  ASSERT_EQ(msgs->size(), 4u);
  ASSERT_TRUE((*msgs)[0].Calendar);
  EXPECT_EQ((*msgs)[0].Calendar->Method, "REQUEST");
  EXPECT_EQ((*msgs)[0].Calendar->Content, ics);
  ASSERT_TRUE((*msgs)[1].Calendar);
  EXPECT_EQ((*msgs)[1].Calendar->Method, "CANCEL");
  EXPECT_FALSE((*msgs)[2].Calendar);
  EXPECT_FALSE((*msgs)[3].Calendar);
  EXPECT_EQ(f.fake.RequestsTo("GET /me/messages/ev1/$value").size(), 1u);
  EXPECT_EQ(f.fake.RequestsTo("GET /me/messages/plain/$value").size(), 0u);

  EXPECT_FALSE(extractCalendarPart("not mime at all"));
}

TEST(MessagesTest, ListWindow) {
  GraphFixture f;
  f.fake.AddMessage(MessageJSON("old", "inbox-id", "2025-03-01T07:00:00Z"));
  f.fake.AddMessage(MessageJSON("new", "inbox-id", "2025-03-01T09:00:00Z"));
  // Added out of time order, so the newest-first result can't come from insertion order.
  f.fake.AddMessage(MessageJSON("mid", "inbox-id", "2025-03-01T08:00:00Z"));
  f.fake.AddMessage(MessageJSON("elsewhere", "sent-id", "2025-03-01T08:30:00Z"));
  auto ids = f.adapter->ListWindow(f.ctx, {"inbox-id", 0, ""});
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (Ids{"new", "mid", "old"}));
  auto req = f.fake.RequestsTo("GET /me/mailFolders/inbox-id/messages").back();
  // Compares the whole query: a limit of 0 and an empty time must send neither $top nor $filter.
  EXPECT_EQ(req.query, (httpx::Params{{"$orderby", "receivedDateTime desc"}, {"$select", "id"}}));

  // The bound is exclusive, so "new", received at exactly 09:00, drops out. "mid" and "old" remain
  // and the limit of 1 keeps "mid".
  ids = f.adapter->ListWindow(f.ctx, {"inbox-id", 1, "2025-03-01T09:00:00Z"});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Ids{"mid"});
  req = f.fake.RequestsTo("GET /me/mailFolders/inbox-id/messages").back();
  EXPECT_EQ(QueryValue(req.query, "$top"), "1");
  EXPECT_EQ(QueryValue(req.query, "$filter"), "receivedDateTime lt 2025-03-01T09:00:00Z");
}

TEST(MessagesTest, DownloadAttachment) {
  GraphFixture f;
  f.fake.AddMessage(MessageJSON("m", "inbox-id", "2025-03-01T08:00:00Z"));
  // The fake keys attachments by message id and attachment id, joined with a slash.
  f.fake.attachments["m/a1"] = {{"id", "a1"},
                                {"name", "r.pdf"},
                                {"contentType", "application/pdf"},
                                {"size", 3},
                                {"contentBytes", base::EncodeBase64("pdf")}};
  // "!" is outside the base64 alphabet, so the download itself succeeds and the decoding fails.
  f.fake.attachments["m/bad"] = {{"id", "bad"}, {"contentBytes", "!!!"}};
  auto got = f.adapter->DownloadAttachment(f.ctx, "m", "a1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Part, (provider::Attachment{"a1", "", "r.pdf", "application/pdf", 3}));
  EXPECT_EQ(got->Content, "pdf");
  auto bad = f.adapter->DownloadAttachment(f.ctx, "m", "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("graph: decode attachment bad: "))
      << bad.error().text();
  // This id was never added to the fake; the error must match the same sentinel that checkStatus
  // wraps around a 404.
  auto gone = f.adapter->DownloadAttachment(f.ctx, "m", "nope");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), errNotFound));
}

}  // namespace
}  // namespace varlo::graph
