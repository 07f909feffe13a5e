/*
 * Runs the adapter's state token and delta passes against the in-process fake Graph server. The
 * usual path is to take a token from CurrentState, change messages on the fake, hand the token to
 * ChangedSince and check the three id lists and the new token. The fixture's fixed clock gives
 * those tokens the time mark 08:15:00, so a message's receivedDateTime decides whether it counts
 * as created or updated, whenever the test added it. Failures and expired links are scripted on
 * the fake before the pass that should meet them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/provider/graph/adapter.h"
#include "internal/provider/graph/fake_graph_test.h"

namespace varlo::graph {
namespace {

using Ids = std::vector<std::string>;

// Expected lists built in counting order differ from text order ("bulk10" sorts before "bulk2"),
// so both sides go through here before they are compared.
Ids Sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct DeltaFixture : GraphFixture {
  DeltaFixture() {
    // The fraction .7 is there to be dropped: the token's mark is 08:15:00Z, the same whole-second
    // form the messages carry, which matters because the two are compared as text.
    adapter->clock = [] { return *base::ParseRFC3339("2025-03-01T08:15:00.7Z"); };
  }
};

// A first sync walks each folder's whole delta page by page, as Graph
// does, and keeps the link its last page ends with.
TEST(DeltaTest, CurrentStateWalksEveryFolderToItsLink) {
  DeltaFixture f;
  for (int i = 0; i < 450; ++i) {
    f.fake.AddMessage(MessageJSON("m" + std::to_string(i), "inbox-id", "2025-03-01T08:00:00Z"));
  }
  auto token = f.adapter->CurrentState(f.ctx);
  ASSERT_TRUE(token) << token.error().text();
  auto j = base::ParseJSON(*token);
  ASSERT_TRUE(j);
  // This needs JSON that keeps insertion order; sorted keys would put "folders" first.
  ASSERT_EQ(j->begin().key(), "since");
  EXPECT_EQ((*j)["since"], "2025-03-01T08:15:00Z");
  Ids keys;
  for (const auto& [k, v] : (*j)["folders"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (Ids{"archive-id", "drafts-id", "inbox-id", "junk-id", "sent-id", "trash-id"}));
  // The fake logs one event for each added message and none for a folder, so 450 messages leave
  // its counter, and with it the link, at 450.
  EXPECT_EQ((*j)["folders"]["inbox-id"],
            f.fake.Endpoint() + "/me/mailFolders/inbox-id/messages/delta?$deltatoken=450");
  auto reqs = f.fake.RequestsTo("GET /me/mailFolders/inbox-id/messages/delta");
  ASSERT_EQ(reqs.size(), 3u);  // 200 + 200 + 50
  EXPECT_EQ(reqs[0].query, (httpx::Params{{"$select", "id,receivedDateTime"}}));
  EXPECT_EQ(reqs[0].prefer, R"(IdType="ImmutableId", odata.maxpagesize=200)");
  // Pages start at rows 0, 200 and 400, so the third request skips 400.
  EXPECT_EQ(QueryValue(reqs[2].query, "$skiptoken"), "400");

  // Nothing changed since: the next pass finds no change in any folder.
  auto changes = f.adapter->ChangedSince(f.ctx, *token);
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_TRUE(changes->Created.empty() && changes->Updated.empty() && changes->Destroyed.empty());

  f.fake.Fail("GET /me/mailFolders/inbox-id/messages/delta", {401, "InvalidAuthenticationToken"});
  auto link = f.adapter->baselineDeltaLink(f.ctx, "inbox-id");
  ASSERT_FALSE(link);
  // The error may be wrapped on its way up, so it is matched with Is and not compared directly.
  EXPECT_TRUE(base::Is(link.error(), provider::ErrAuthenticationFailed));
}

TEST(DeltaTest, CreatedUpdatedDestroyedPrecedence) {
  DeltaFixture f;
  // All three are older than the mark, so a later presence makes them updated. For "moved", the
  // inbox reports a removal and the archive a presence, and the presence wins.
  f.fake.AddMessage(MessageJSON("moved", "inbox-id", "2025-03-01T07:00:00Z"));
  f.fake.AddMessage(MessageJSON("deleted", "inbox-id", "2025-03-01T07:00:00Z"));
  f.fake.AddMessage(MessageJSON("read", "inbox-id", "2025-03-01T07:00:00Z"));
  std::string token = *f.adapter->CurrentState(f.ctx);

  // Received exactly at the mark: the comparison is "less than or equal", so this counts as
  // updated although it was added after the token.
  f.fake.AddMessage(MessageJSON("same-second", "inbox-id", "2025-03-01T08:15:00Z"));
  f.fake.AddMessage(MessageJSON("new", "inbox-id", "2025-03-01T08:15:01Z"));
  // Its inbox events end in a removal, but the archive shows it with 08:16:00, past the mark, so
  // it is created and not destroyed.
  f.fake.AddMessage(MessageJSON("new-moved", "inbox-id", "2025-03-01T08:16:00Z"));
  f.fake.MoveMessage("new-moved", "archive-id");
  f.fake.MoveMessage("moved", "archive-id");
  f.fake.RemoveMessage("deleted");
  f.fake.TouchMessage("read");
  // More than one delta page of 200 in one folder.
  for (int i = 0; i < 205; ++i) {
    // Received at 08:00, before the mark, so all 205 land in the updated list although the token
    // has not seen them.
    f.fake.AddMessage(MessageJSON("bulk" + std::to_string(i), "sent-id", "2025-03-01T08:00:00Z"));
  }

  auto changes = f.adapter->ChangedSince(f.ctx, token);
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_EQ(Sorted(changes->Created), (Ids{"new", "new-moved"}));
  Ids updated = {"moved", "read", "same-second"};
  for (int i = 0; i < 205; ++i) updated.push_back("bulk" + std::to_string(i));
  EXPECT_EQ(Sorted(changes->Updated), Sorted(updated));
  EXPECT_EQ(changes->Destroyed, Ids{"deleted"});
  // One request for the empty folder during CurrentState, then two pages for 205 rows.
  EXPECT_GE(f.fake.RequestsTo("GET /me/mailFolders/sent-id/messages/delta").size(), 3u);

  auto next = base::ParseJSON(changes->NewState);
  ASSERT_TRUE(next);
  // The mark moves to the newest created message, "new-moved", and not to the clock's time.
  EXPECT_EQ((*next)["since"], "2025-03-01T08:16:00Z");
  EXPECT_EQ(next->begin().key(), "since");

  // The next pass starts from the new links: nothing new.
  auto again = f.adapter->ChangedSince(f.ctx, changes->NewState);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->Created.empty() && again->Updated.empty() && again->Destroyed.empty());
  // With no event in between, the links end at the same sequence number and the mark stays, so the
  // token is equal byte for byte.
  EXPECT_EQ(again->NewState, changes->NewState);
}

TEST(DeltaTest, TokensThatCannotBeUsed) {
  DeltaFixture f;
  for (std::string bad : {"", "not json", "[1]", R"({"since": 5})", R"({"folders": []})"}) {
    auto changes = f.adapter->ChangedSince(f.ctx, bad);
    ASSERT_FALSE(changes) << bad;
    EXPECT_TRUE(changes.error().SameAs(provider::ErrSyncTokenExpired)) << bad;
  }
  // The token is decoded before the folders are listed, so a bad one costs no request.
  EXPECT_TRUE(f.fake.Requests().empty());

  // An empty object knows no folder and no time: everything is new.
  f.fake.AddMessage(MessageJSON("a", "inbox-id", "2025-01-01T00:00:00Z"));
  f.fake.AddMessage(MessageJSON("b", "sent-id", "2025-01-02T00:00:00Z"));
  auto changes = f.adapter->ChangedSince(f.ctx, "{}");
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_EQ(Sorted(changes->Created), (Ids{"a", "b"}));
  EXPECT_NE(changes->NewState.find(R"("since":"2025-01-02T00:00:00Z")"), std::string::npos);
}

TEST(DeltaTest, ExpiredLinkExpiresTheToken) {
  DeltaFixture f;
  std::string token = *f.adapter->CurrentState(f.ctx);
  f.fake.AddMessage(MessageJSON("a", "archive-id", "2025-03-02T00:00:00Z"));
  f.fake.expiredDeltaFolders.insert("drafts-id");  // the third of six folders
  // One expired link fails the whole pass: "a" is not handed out as a partial result.
  auto changes = f.adapter->ChangedSince(f.ctx, token);
  ASSERT_FALSE(changes);
  EXPECT_TRUE(changes.error().SameAs(provider::ErrSyncTokenExpired));
}

TEST(DeltaTest, GoneFolderIsSkippedAndDropsTheFolderCache) {
  DeltaFixture f;
  std::string token = *f.adapter->CurrentState(f.ctx);
  f.fake.AddMessage(MessageJSON("a", "inbox-id", "2025-03-02T00:00:00Z"));
  f.fake.Fail("GET /me/mailFolders/sent-id/messages/delta", {404, "ErrorItemNotFound"});
  size_t listings = f.fake.RequestsTo("GET /me/mailFolders").size();
  auto changes = f.adapter->ChangedSince(f.ctx, token);
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_EQ(changes->Created, Ids{"a"});
  // The skipped folder gets no link in the new token, so a later pass that still lists it walks it
  // from the start.
  EXPECT_EQ(changes->NewState.find("sent-id"), std::string::npos);
  EXPECT_NE(changes->NewState.find("inbox-id"), std::string::npos);
  ASSERT_TRUE(f.adapter->ChangedSince(f.ctx, changes->NewState));
  // One listing for each of the two passes; the second has to list again because the 404 dropped
  // the cached folders. The route matches exactly, so delta requests under the same path are not
  // counted.
  EXPECT_EQ(f.fake.RequestsTo("GET /me/mailFolders").size(), listings + 2);
}

// The token has no link for this folder, so its full delta is walked and the 08:15:00 mark splits
// the result: 08:00 is updated, 09:00 is created.
TEST(DeltaTest, FolderNewerThanTheTokenIsListedWhole) {
  DeltaFixture f;
  std::string token = *f.adapter->CurrentState(f.ctx);
  f.fake.AddFolder("projects", "Projects");
  f.fake.AddMessage(MessageJSON("older", "projects", "2025-03-01T08:00:00Z"));
  f.fake.AddMessage(MessageJSON("newer", "projects", "2025-03-01T09:00:00Z"));
  auto changes = f.adapter->ChangedSince(f.ctx, token);
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_EQ(changes->Created, Ids{"newer"});
  EXPECT_EQ(changes->Updated, Ids{"older"});
  EXPECT_NE(changes->NewState.find("\"projects\""), std::string::npos);
}

}  // namespace
}  // namespace varlo::graph
