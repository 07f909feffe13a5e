// The mapping of Email objects and the calendar download, on fixtures; the
// real server's Emails are checked in cyrus_test.cpp.
#include <gtest/gtest.h>

#include "internal/provider/jmap/fake_jmap_test.h"

namespace varlo::jmap {
namespace {

// One fixture sets a usable value beside an unusable one for several fields, so the test shows
// which of the two the mapping picks as well as what it copies.
TEST(MapEmail, Fields) {
  JSON email = {
      {"id", "e1"},
      {"threadId", "t1"},
      {"messageId", {"<<a@b>>", "second@b"}},
      {"mailboxIds", {{"b", true}, {"a", true}, {"c", false}}},
      {"keywords", {{"$seen", false}, {"$flagged", true}}},
      {"from", {{{"name", "Ann"}, {"email", "ann@x"}}, nullptr}},
      {"to", nullptr},
      {"subject", "Hi"},
      {"receivedAt", "2026-03-04T05:06:07.890+02:00"},
      {"preview", "p"},
      {"hasAttachment", true},
      {"bodyValues",
       {{"1", {{"value", "plain"}}},
        {"2", {{"value", "<p>html</p>"}}},
        {"4", {{"value", "BEGIN:VCALENDAR\nMETHOD:request\n"}}}}},
      {"textBody",
       {{{"partId", "9"}, {"type", "text/plain"}}, {{"partId", "1"}, {"type", "text/plain"}}}},
      {"htmlBody",
       {{{"partId", "1"}, {"type", "text/plain"}}, {{"partId", "2"}, {"type", "TEXT/HTML"}}}},
      {"attachments",
       {{{"partId", "3"},
         {"blobId", "b3"},
         {"type", "image/png"},
         {"cid", " <img1> "},
         {"size", 10}},
        {{"partId", "4"}, {"blobId", "b4"}, {"type", "text/Calendar"}},
        {{"partId", "5"},
         {"blobId", "b5"},
         {"type", "text/calendar"},
         {"name", "second.ics"},
         {"size", 7}}}},
  };
  provider::Message m = mapEmail(email);
  EXPECT_EQ(m.ProviderID, "e1");
  EXPECT_EQ(m.ThreadProviderID, "t1");
  // The first of the two ids wins, and both pairs of angle brackets are stripped from "<<a@b>>".
  EXPECT_EQ(m.MessageID, "a@b");
  // "c" is left out because its value is false, and the ids come out as a, b although the fixture
  // names b first.
  EXPECT_EQ(m.FolderProviderIDs, (std::vector<std::string>{"a", "b"}));
  // The null entry after Ann is skipped; it neither fails the mapping nor leaves an empty address.
  EXPECT_EQ(m.From, (std::vector<model::Address>{{"Ann", "ann@x"}}));
  EXPECT_TRUE(m.To.empty());
  // 05:06:07.890 at +02:00 is 03:06:07 in UTC, and the fraction of a second is dropped.
  EXPECT_EQ(m.Date, "2026-03-04T03:06:07Z");
  // Only the presence of a keyword counts.
  EXPECT_FALSE(m.Unread);
  EXPECT_TRUE(m.Flagged);
  EXPECT_TRUE(m.HasAttachments);
  // textBody names part 9 first, but bodyValues has no entry for it, so the text comes from part
  // 1.
  EXPECT_EQ(m.Text, "plain");
  // htmlBody starts with a text/plain part, which must not end up as HTML. Part 2 is taken
  // although its type is written in capitals, so types compare without regard to case.
  EXPECT_EQ(m.HTML, "<p>html</p>");
  // Part 4 becomes the invitation: its type matches in any case and its value is already in
  // bodyValues. The method is read from the content and put in capitals, so "request" gives
  // "REQUEST", while the content itself stays as it came.
  ASSERT_TRUE(m.Calendar);
  EXPECT_EQ(*m.Calendar,
            (provider::CalendarPart{"REQUEST", "BEGIN:VCALENDAR\nMETHOD:request\n", ""}));
  // Part 4 is missing here because it was taken as the calendar; the second calendar part stays an
  // ordinary attachment. The cid " <img1> " loses its spaces and brackets, and an absent cid or
  // name gives an empty string.
  EXPECT_EQ(m.Attachments,
            (std::vector<provider::Attachment>{{"b3", "img1", "", "image/png", 10},
                                               {"b5", "", "second.ics", "text/calendar", 7}}));

  // An email with hardly any properties still maps: without "$seen" it is unread, and the absent
  // Message-ID and date become empty strings.
  provider::Message bare = mapEmail({{"id", "e2"}, {"keywords", JSON::object()}});
  EXPECT_TRUE(bare.Unread);
  EXPECT_FALSE(bare.Flagged);
  EXPECT_EQ(bare.MessageID, "");
  EXPECT_EQ(bare.Date, "");
}

// Neither calendar part has a body value, so the content has to come from the blob. "cal" is a
// stored blob and "lost" is not, which gives one download that works and one that fails.
TEST(Fetch, CalendarWithoutValueIsDownloadedOrDropped) {
  FakeFixture f;
  f.fake.blobs["cal"] = "BEGIN:VCALENDAR\r\nMETHOD:CANCEL\r\nEND:VCALENDAR\r\n";
  f.fake.methods["Email/get"] = [](const JSON& args) {
    JSON list = JSON::array();
    for (const JSON& id : args["ids"]) {
      // An unknown id is left out of the list and named in notFound.
      if (id == "gone") continue;
      list.push_back({{"id", id},
                      {"attachments",
                       {{{"partId", "2"},
                         {"blobId", id == "e1" ? "cal" : "lost"},
                         {"type", "text/calendar"}}}}});
    }
    return JSON{{"list", list}, {"notFound", {"gone"}}};
  };
  // Three ids go in and two messages come back, e1 before e2. The failed download costs e2 its
  // Calendar, not the message, and does not fail the whole fetch.
  auto got = f.adapter->FetchMessages(f.ctx, {"e1", "gone", "e2"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_TRUE((*got)[0].Calendar);
  // The method is taken from the downloaded text, since the part itself carries none.
  EXPECT_EQ((*got)[0].Calendar->Method, "CANCEL");
  EXPECT_EQ((*got)[0].Calendar->Content, f.fake.blobs["cal"]);
  EXPECT_FALSE((*got)[1].Calendar);
  // Sizes first; ids the server does not know are not asked for again.
  EXPECT_EQ(
      f.fake.Calls("Email/get")[0],
      JSON({{"accountId", "A1"}, {"ids", {"e1", "gone", "e2"}}, {"properties", {"id", "size"}}}));
  // The second call brings the bodies. 2097152 is 2 * 1024 * 1024, so a body value is cut at 2
  // MiB.
  EXPECT_EQ(f.fake.Calls("Email/get")[1], JSON({{"accountId", "A1"},
                                                {"ids", {"e1", "e2"}},
                                                {"fetchTextBodyValues", true},
                                                {"fetchHTMLBodyValues", true},
                                                {"fetchAllBodyValues", true},
                                                {"maxBodyValueBytes", 2097152}}));
  EXPECT_EQ(f.fake.downloadPaths[0], "/download/A1/cal/filename?type=application%2Foctet-stream");

  // An empty id list must end before any request is made, so the count is taken first and compared
  // afterwards.
  size_t requests = f.fake.Requests().size();
  auto none = f.adapter->FetchMessages(f.ctx, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(f.fake.Requests().size(), requests);
}

// Batches follow the session's maxObjectsInGet and the byte budget: a
// message larger than the budget is asked for alone.
TEST(Fetch, BatchesByObjectCountAndBytes) {
  // The fake is built by hand here because the limit must be in the session before Adapter::New
  // fetches it.
  FakeJMAP fake;
  fake.session = StandardSession();
  fake.session["capabilities"]["urn:ietf:params:jmap:core"]["maxObjectsInGet"] = 3;
  fake.methods["Mailbox/get"] = [](const JSON&) { return StandardMailboxes(); };
  // The same handler answers the size call and the body calls, so its entries carry a size in
  // both.
  fake.methods["Email/get"] = [](const JSON& args) {
    JSON list = JSON::array();
    for (const JSON& id : args["ids"]) {
      // 20 << 20 is 20971520 bytes, against 1000 for the others, so "big" is the one message that
      // the byte budget sets apart.
      list.push_back({{"id", id}, {"size", id == "big" ? 20 << 20 : 1000}});
    }
    return JSON{{"list", list}};
  };
  auto a = Adapter::New(base::Context::Background(), fake.SessionURL(), "secret-token", nullptr);
  ASSERT_TRUE(a) << a.error().text();
  auto got =
      (*a)->FetchMessages(base::Context::Background(), {"e1", "e2", "e3", "e4", "big", "e5", "e6"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 7u);
  std::vector<JSON> batches;
  for (const JSON& call : fake.Calls("Email/get")) {
    // The call for sizes names its properties and the calls for bodies do not, so this keeps the
    // body batches.
    if (!call.contains("properties")) batches.push_back(call["ids"]);
  }
  // The order of the ids is kept. The limit of 3 closes the first batch after e3; e4 goes alone
  // because "big" does not fit beside it; "big" fills a batch of its own, and e5 and e6 share the
  // last one.
  EXPECT_EQ(batches, (std::vector<JSON>{{"e1", "e2", "e3"}, {"e4"}, {"big"}, {"e5", "e6"}}));
}

// A blob the server lacks and a refused token must give different errors, because the first
// concerns one message and the second the whole account.
TEST(Download, FailuresAndHostileIDs) {
  FakeFixture f;
  auto missing = f.adapter->DownloadAttachment(f.ctx, "m", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), provider::ErrMessageNotFound)) << missing.error().text();
  // The scripted failure answers the download in place of a blob, so here the status 401 alone
  // decides the error.
  f.fake.downloadFailure = FakeJMAP::Reply{401, "text/plain", ""};
  auto revoked = f.adapter->DownloadAttachment(f.ctx, "m", "cal");
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(base::Is(revoked.error(), provider::ErrAuthenticationFailed));
  // An id from the server never changes the path the token is sent to.
  f.fake.downloadFailure.reset();
  (void)f.adapter->DownloadAttachment(f.ctx, "m", "../../api?x");
  // Each "/" of the id becomes %2F and the "?" becomes %3F, so the id stays a single path segment
  // and cannot start a query. The dots need no escape once the slashes are gone.
  EXPECT_EQ(f.fake.downloadPaths.back(),
            "/download/A1/..%2F..%2Fapi%3Fx/filename?type=application%2Foctet-stream");
}

}  // namespace
}  // namespace varlo::jmap
