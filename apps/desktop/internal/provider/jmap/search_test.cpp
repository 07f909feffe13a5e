// Search filters, paging and the anchor fallback against the scripted
// server; real searches run in cyrus_test.cpp.
#include <gtest/gtest.h>

#include "internal/provider/jmap/fake_jmap_test.h"

namespace varlo::jmap {
namespace {

// Compares whole filters, so an extra wrapper or a stray empty key fails as well. The cases cover
// plain text, the empty query, a folder, a quoted value with a rest, and "to" with its cc branch.
TEST(SearchFilter, Shapes) {
  struct Case {
    const char* query;
    const char* field;
    const char* folder;
    JSON want;
  } cases[] = {
      {"hello world", "", "", {{"text", "hello world"}}},
      {"", "", "", JSON::object()},
      {"report", "subject", "f1", {{"inMailbox", "f1"}, {"subject", "report"}}},
      {"\"Ann Lee\" budget",
       "from",
       "",
       {{"operator", "AND"}, {"conditions", {{{"from", "Ann Lee"}}, {{"text", "budget"}}}}}},
      {"bob plans",
       "to",
       "f1",
       {{"operator", "AND"},
        {"conditions",
         {{{"operator", "OR"},
           {"conditions",
            {{{"inMailbox", "f1"}, {"to", "bob"}}, {{"inMailbox", "f1"}, {"cc", "bob"}}}}},
          {{"text", "plans"}}}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jmapSearchFilter(c.query, c.field, c.folder), c.want) << c.query;
  }

  // No folder is named, so the excluded ids must appear in the filter.
  provider::EnvelopeQuery q{.Query = "x"};
  EXPECT_EQ(envelopeFilter({"t", "j"}, q),
            JSON({{"operator", "AND"},
                  {"conditions", {{{"text", "x"}}, {{"inMailboxOtherThan", {"t", "j"}}}}}}));
  // Naming folders must make the excluded id "t" disappear and turn the two folders into an OR.
  q.FolderProviderIDs = {"a", "b"};
  // 1,700,000,000 seconds is 2023-11-14T22:13:20Z; the extra 500 ms shows that the fraction
  // survives formatting as .5.
  q.Before = base::Time{} + std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(500);
  EXPECT_EQ(
      envelopeFilter({"t"}, q),
      JSON({{"operator", "AND"},
            {"conditions",
             {{{"text", "x"}},
              {{"operator", "OR"}, {"conditions", {{{"inMailbox", "a"}}, {{"inMailbox", "b"}}}}},
              {{"before", "2023-11-14T22:13:20.5Z"}}}}}));
  // With one folder and no time bound a single condition remains, which must come back without an
  // AND around it.
  q.FolderProviderIDs = {"a"};
  q.Before = {};
  EXPECT_EQ(envelopeFilter({"t"}, q), JSON({{"inMailbox", "a"}, {"text", "x"}}));
}

// The full arguments are compared, so a sort or a limit of 0 in the request would fail the test.
// The ids b, a also show that the server's order is kept.
TEST(SearchServer, NoSortAndNoZeroLimit) {
  FakeFixture f;
  f.fake.methods["Email/query"] = [](const JSON&) { return JSON{{"ids", {"b", "a"}}}; };
  auto ids = f.adapter->SearchServer(f.ctx, "hi", "", "", 0);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(f.fake.Calls("Email/query")[0],
            JSON({{"accountId", "A1"}, {"filter", {{"text", "hi"}}}}));
}

// A scripted result list of ids "m0".."m<n-1>", newest first, that honours
// anchor, position and limit (lowered to `cap` when set).
struct Paging {
  std::vector<std::string> ids;
  int cap = 0;
  // Needs a limit in the arguments, since reading a missing key of a const JSON value is
  // undefined. An unknown anchor answers an error object, which the adapter sees as a method
  // error.
  JSON operator()(const JSON& args) const {
    int64_t pos = args.value("position", 0);
    if (args.contains("anchor")) {
      auto it = std::find(ids.begin(), ids.end(), args["anchor"].get<std::string>());
      if (it == ids.end()) return JSON{{"error", "anchorNotFound"}};
      // Anchor m1 with offset 1 in an unchanged list gives position 2, so the page starts at m2.
      pos = (it - ids.begin()) + args.value("anchorOffset", 0);
    }
    int64_t limit = args["limit"];
    if (cap > 0 && cap < limit) limit = cap;
    JSON page = JSON::array();
    for (int64_t i = pos; i < static_cast<int64_t>(ids.size()) && i < pos + limit; ++i) {
      page.push_back(ids[i]);
    }
    JSON out = {{"ids", page}, {"position", pos}};
    // Reported only when a cap is set; otherwise the adapter must go by the limit it asked for.
    if (cap > 0) out["limit"] = limit;
    return out;
  }
};

// Reads the plain ids key although the adapter sends #ids, so the reference must be resolved
// before this runs. The subject repeats the id to give each message some content.
JSON Emails(const JSON& args) {
  JSON list = JSON::array();
  for (const JSON& id : args["ids"]) list.push_back({{"id", id}, {"subject", id}});
  return {{"list", list}};
}

std::vector<std::string> IDs(const provider::EnvelopePage& page) {
  std::vector<std::string> out;
  for (const auto& e : page.Envelopes) out.push_back(e.ProviderID);
  return out;
}

// Four messages at two a page take three queries: m0 and m1, then m2 and m3, then an empty answer,
// where 0 ids against a limit of 2 mark the end.
TEST(SearchEnvelopes, PagesExcludeTrashAndJunkAndEndExactly) {
  FakeFixture f;
  auto paging = std::make_shared<Paging>(Paging{{"m0", "m1", "m2", "m3"}});
  f.fake.methods["Email/query"] = [paging](const JSON& a) { return (*paging)(a); };
  f.fake.methods["Email/get"] = Emails;
  provider::EnvelopeQuery q{.Query = "", .Limit = 2};
  auto p1 = f.adapter->SearchEnvelopes(f.ctx, q, nullptr);
  ASSERT_TRUE(p1) << p1.error().text();
  EXPECT_EQ(IDs(p1->Page), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_FALSE(p1->Page.Done);
  JSON first = f.fake.Calls("Email/query")[0];
  // An empty query is a condition that matches every message of the scope.
  EXPECT_EQ(first["filter"],
            JSON({{"operator", "AND"},
                  {"conditions", {JSON::object(), {{"inMailboxOtherThan", {"trash", "junk"}}}}}}));
  EXPECT_EQ(f.fake.Calls("Mailbox/get")[0]["properties"], JSON({"id", "role"}));

  // Exactly as many ids as the limit: not done; the next page is empty and
  // done; a done cursor asks nothing.
  auto p2 = f.adapter->SearchEnvelopes(f.ctx, q, p1->Next);
  ASSERT_TRUE(p2);
  EXPECT_EQ(IDs(p2->Page), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_FALSE(p2->Page.Done);
  // The second request continues from m1, the last id of the first page, not from a position.
  EXPECT_EQ(f.fake.Calls("Email/query")[1]["anchor"], "m1");
  EXPECT_EQ(f.fake.Calls("Email/query")[1]["anchorOffset"], 1);
  auto p3 = f.adapter->SearchEnvelopes(f.ctx, q, p2->Next);
  ASSERT_TRUE(p3);
  EXPECT_TRUE(p3->Page.Envelopes.empty());
  EXPECT_TRUE(p3->Page.Done);
  // Counted before the fourth call, to show that a finished cursor is answered without contacting
  // the server.
  size_t requests = f.fake.Requests().size();
  auto p4 = f.adapter->SearchEnvelopes(f.ctx, q, p3->Next);
  ASSERT_TRUE(p4);
  EXPECT_TRUE(p4->Page.Done);
  EXPECT_EQ(f.fake.Requests().size(), requests);
  // Only the first page lists the mailboxes.
  EXPECT_EQ(f.fake.Calls("Mailbox/get").size(), 1u);
}

TEST(SearchEnvelopes, DeletedAnchorFallsBackToPosition) {
  FakeFixture f;
  // Shared with the handler, so the erase further down changes what the scripted server answers
  // next.
  auto paging = std::make_shared<Paging>(Paging{{"m0", "m1", "m2", "m3", "m4", "m5"}});
  f.fake.methods["Email/query"] = [paging](const JSON& a) { return (*paging)(a); };
  f.fake.methods["Email/get"] = Emails;
  provider::EnvelopeQuery q{.Query = "x", .FolderProviderIDs = {"inbox"}, .Limit = 2};
  auto p1 = f.adapter->SearchEnvelopes(f.ctx, q, nullptr);
  ASSERT_TRUE(p1);
  // A named folder needs no list of excluded mailboxes, so none is fetched.
  EXPECT_TRUE(f.fake.Calls("Mailbox/get").empty());
  // The last message of the page goes away before the next page.
  paging->ids.erase(paging->ids.begin() + 1);
  // The anchor m1 is gone, so this one call makes two queries: the anchored one that fails and the
  // retry by position.
  auto p2 = f.adapter->SearchEnvelopes(f.ctx, q, p1->Next);
  ASSERT_TRUE(p2) << p2.error().text();
  EXPECT_EQ(IDs(p2->Page), (std::vector<std::string>{"m2", "m3"}));
  JSON retry = f.fake.Calls("Email/query").back();
  EXPECT_FALSE(retry.contains("anchor"));
  // The position is 2 - 2 = 0, and a zero position is left out of the request.
  EXPECT_FALSE(retry.contains("position"));
  // Two new ids plus the two of the previous page that are read again.
  EXPECT_EQ(retry["limit"], 4);
  // The retry also returned m4, but the page was already full. It must turn up here, neither lost
  // nor repeated, with m3 as the new anchor.
  auto p3 = f.adapter->SearchEnvelopes(f.ctx, q, p2->Next);
  ASSERT_TRUE(p3);
  EXPECT_EQ(IDs(p3->Page), (std::vector<std::string>{"m4", "m5"}));
}

// The server caps each answer at 2 of the 50 ids asked for. The pages hold 2, 2 and 1 ids, and
// only the last is shorter than the cap and ends the search.
TEST(SearchEnvelopes, ServerLimitLowerThanAsked) {
  FakeFixture f;
  auto paging = std::make_shared<Paging>(Paging{{"m0", "m1", "m2", "m3", "m4"}, 2});
  f.fake.methods["Email/query"] = [paging](const JSON& a) { return (*paging)(a); };
  f.fake.methods["Email/get"] = Emails;
  provider::EnvelopeQuery q{.Query = "x", .FolderProviderIDs = {"inbox"}};
  std::vector<std::string> all;
  provider::EnvelopeCursor cur;
  // The bound keeps the test from running forever if the search never reports its end.
  for (int i = 0; i < 10; ++i) {
    auto p = f.adapter->SearchEnvelopes(f.ctx, q, cur);
    ASSERT_TRUE(p) << p.error().text();
    for (const auto& id : IDs(p->Page)) all.push_back(id);
    cur = p->Next;
    if (p->Page.Done) break;
  }
  // Two ids per answer are not the end of the results.
  EXPECT_EQ(all, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  // The query sets no limit, so this is the default page size.
  EXPECT_EQ(f.fake.Calls("Email/query")[0]["limit"], 50);

  // Only anchorNotFound leads to a retry; another method error must reach the caller with its type
  // in the text.
  f.fake.methods["Email/query"] = [](const JSON&) { return JSON{{"error", "unsupportedFilter"}}; };
  auto failed = f.adapter->SearchEnvelopes(f.ctx, q, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "jmap method error: unsupportedFilter");
}

}  // namespace
}  // namespace varlo::jmap
