/*
 * Checks how a search becomes Gmail query text and which requests the adapter makes with it. The
 * first test calls FieldQuery directly; the others script a fake Gmail, call the adapter and
 * compare the requests the fake recorded. An envelope search lists ids first and then fetches
 * metadata by id, so the fake's id list and its message store are filled separately. Recorded
 * requests add up within a test, so later counts include earlier calls.
 */
#include "internal/provider/gmail/search.h"

#include <gtest/gtest.h>

#include "internal/provider/gmail/adapter.h"
#include "internal/provider/gmail/fake_gmail_test.h"

namespace varlo::gmail {
namespace {

using Ids = std::vector<std::string>;

TEST(SearchTest, FieldQueryWidening) {
  struct Case {
    std::string query;
    std::string field;
    std::string want;
  };
  // For from and to, the first word or quoted phrase goes to the field and the rest is widened as
  // free text. For subject, the whole text stays in the field, unwidened, with parentheses turned
  // into spaces. Forms need not be real words: tax gives both taxs and taxes. An added form is
  // lower case while the typed word keeps its own, as in (Cats OR cat).
  std::vector<Case> cases = {
      {"alice invoice", "from", "from:(alice) (invoice OR invoices OR invoicees)"},
      {"\"Ann Lee\" budget report", "to",
       "{to:(Ann Lee) cc:(Ann Lee)} (budget OR budgets OR budgetes) (report OR reports OR "
       "reportes)"},
      {"bob", "to", "{to:(bob) cc:(bob)}"},
      {"(urgent) report", "subject", "subject:( urgent  report)"},
      {"policy replies", "", "(policy OR policies) (replies OR reply)"},
      {"tax", "", "(tax OR taxs OR taxes)"},
      {"class", "body", "(class OR classs OR classes)"},
      {"pies", "", "(pies OR pi)"},
      {"boxes", "", "(boxes OR box)"},
      {"Cats", "", "(Cats OR cat)"},
      {"go", "", "go"},
      {"from:bob invoice", "", "from:bob invoice"},
      {"\"exact words\"", "", "\"exact words\""},
      {"a (b)", "", "a (b)"},
      {"cats OR dogs", "", "cats OR dogs"},
      {"   ", "", "   "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FieldQuery(c.query, model::SearchField(c.field)), c.want) << c.query;
}

using Fixture = GmailFixture;

// The payload type is the same for all messages, so only the optional Content-Type header can make
// one differ in HasAttachments. The date is text in milliseconds, as Gmail sends it.
JSON Meta(const std::string& id, const std::string& date_ms, const std::string& content_type) {
  JSON headers = JSON::array({{{"name", "Subject"}, {"value", "S " + id}},
                              {{"name", "From"}, {"value", "x@example.com"}}});
  if (!content_type.empty()) headers.push_back({{"name", "Content-Type"}, {"value", content_type}});
  return {{"id", id},
          {"threadId", "t" + id},
          {"labelIds", {"INBOX", "UNREAD"}},
          {"internalDate", date_ms},
          {"payload", {{"mimeType", "multipart/alternative"}, {"headers", headers}}}};
}

TEST(SearchTest, SearchServerScopes) {
  Fixture f;
  f.fake.list_ids = {"a", "b"};
  EXPECT_EQ(*f.adapter->SearchServer(f.ctx, "cats", "", "SPAM", 20), (Ids{"a", "b"}));
  // The archive is no Gmail label, so it must reach the server as query text instead of labelIds.
  // A limit of 0 leaves maxResults out.
  EXPECT_EQ(*f.adapter->SearchServer(f.ctx, "cats", "", "__varlo_archive__", 0), (Ids{"a", "b"}));
  auto reqs = f.fake.RequestsTo("GET messages");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, (httpx::Params{{"q", "(cats OR cat)"},
                                          {"labelIds", "SPAM"},
                                          {"includeSpamTrash", "true"},
                                          {"maxResults", "20"}}));
  EXPECT_EQ(reqs[1].query, (httpx::Params{{"q", "(cats OR cat) " + std::string(kArchiveQuery)}}));
  f.fake.Fail("GET messages", 401);
  auto err = f.adapter->SearchServer(f.ctx, "x", "", "", 0);
  ASSERT_FALSE(err);
  EXPECT_TRUE(
      err.error().text().starts_with("gmail: messages search: provider: authentication failed"));
}

TEST(SearchTest, EnvelopePages) {
  Fixture f;
  for (int i = 0; i < 50; ++i) {
    std::string id = "e" + std::to_string(i);
    f.fake.list_ids.push_back(id);
    if (i == 5 || i == 17 || i == 40) continue;  // listed, then gone
    // Dates out of listing order, so the page must be sorted.
    f.fake.messages[id] = Meta(id, std::to_string(1700000000000 + (i % 10) * 1000 + i),
                               i == 1 ? "multipart/mixed; boundary=x" : "");
  }
  f.fake.list_next_page_token = "next";
  // The bound lies half a second past 1700000000, and before: takes whole seconds, so it is
  // rounded up to 1700000001; rounding down would lose messages within that second. The limit of 0
  // becomes a page of 50.
  provider::EnvelopeQuery q{
      "report", "subject", {"SPAM"}, base::Time(std::chrono::milliseconds(1700000000500)), 0};
  testing::internal::CaptureStderr();
  auto page = f.adapter->SearchEnvelopes(f.ctx, q, nullptr);
  // Read before the first ASSERT, which could leave the test with stderr still captured.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(page) << page.error().text();
  // 50 listed less 3 gone. Many of these dates are later than the bound, so the adapter leaves
  // that filter to the server.
  EXPECT_EQ(page->Page.Envelopes.size(), 47u);
  EXPECT_FALSE(page->Page.Done);
  EXPECT_NE(log.find("gmail envelope search: 3 listed messages gone (404), skipping"),
            std::string::npos);
  for (size_t i = 1; i < page->Page.Envelopes.size(); ++i) {
    EXPECT_GE(page->Page.Envelopes[i - 1].Date, page->Page.Envelopes[i].Date);
  }
  for (const auto& e : page->Page.Envelopes) {
    EXPECT_EQ(e.HasAttachments, e.ProviderID == "e1") << e.ProviderID;
    EXPECT_TRUE(e.Unread);
    EXPECT_EQ(e.Subject, "S " + e.ProviderID);
  }
  auto list = f.fake.RequestsTo("GET messages");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].query, (httpx::Params{{"q", "subject:(report) before:1700000001"},
                                          {"labelIds", "SPAM"},
                                          {"includeSpamTrash", "true"},
                                          {"maxResults", "50"}}));
  auto meta = f.fake.RequestsTo("GET messages/e0");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].query, (httpx::Params{{"format", "metadata"},
                                          {"metadataHeaders", "Message-ID"},
                                          {"metadataHeaders", "From"},
                                          {"metadataHeaders", "To"},
                                          {"metadataHeaders", "Cc"},
                                          {"metadataHeaders", "Subject"},
                                          {"metadataHeaders", "Content-Type"}}));
  // Metadata requests may overlap, but no more than ten at once.
  EXPECT_LE(f.fake.MaxInFlight(), 10);

  // The next page goes on from the token; its end marks the cursor done,
  // and a done cursor asks nothing more.
  f.fake.list_ids = {"e0"};
  // With no further token from the server, this page must be the last.
  f.fake.list_next_page_token.clear();
  // A whole second stays as it is, unlike the bound of the first page.
  q.Before = base::Time(std::chrono::seconds(1700000000));
  q.FolderProviderIDs = {"__varlo_archive__"};
  auto second = f.adapter->SearchEnvelopes(f.ctx, q, page->Next);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->Page.Done);
  list = f.fake.RequestsTo("GET messages");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(
      list[1].query,
      (httpx::Params{{"q", "subject:(report) before:1700000000 " + std::string(kArchiveQuery)},
                     {"maxResults", "50"},
                     {"pageToken", "next"}}));
  size_t before = f.fake.Requests().size();
  auto third = f.adapter->SearchEnvelopes(f.ctx, q, second->Next);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Page.Done);
  EXPECT_TRUE(third->Page.Envelopes.empty());
  EXPECT_EQ(f.fake.Requests().size(), before);

  // Two folders are refused before anything is sent, so the request count stands still.
  q.FolderProviderIDs = {"INBOX", "SPAM"};
  auto two = f.adapter->SearchEnvelopes(f.ctx, q, nullptr);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "gmail: envelope search takes at most one folder");
  EXPECT_EQ(f.fake.Requests().size(), before);
}

// Unlike a 404, which is skipped, a server error on one message fails the whole page, even though
// the other message can be read. A short page would hide the missing message from the caller.
TEST(SearchTest, EnvelopeFetchFailureFailsThePage) {
  Fixture f;
  f.fake.list_ids = {"a", "b"};
  f.fake.messages["a"] = Meta("a", "1700000000000", "");
  f.fake.Fail("GET messages/b", 500);
  auto page = f.adapter->SearchEnvelopes(f.ctx, {"x", "", {}, {}, 5}, nullptr);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().text().starts_with("gmail: messages get envelope: "));
}

}  // namespace
}  // namespace varlo::gmail
