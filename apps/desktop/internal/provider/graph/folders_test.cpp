/*
 * Runs the Graph adapter against a scripted server over loopback HTTP and checks folder handling
 * from both ends: the values the adapter returns and the requests the server recorded. Each test
 * builds its own GraphFixture, so folders, recorded requests and cached role lookups start fresh.
 * A scripted failure is used up by the next request to its route, so it is set just before the
 * adapter call that should meet it. Caching is proved by request counts, since a cache hit leaves
 * no request behind.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/provider/graph/adapter.h"
#include "internal/provider/graph/fake_graph_test.h"

namespace varlo::graph {
namespace {

using provider::Folder;

// Builds adapters through NewWithEndpoint instead of using f.adapter, because the address is
// learned from GET /me during construction.
TEST(FoldersTest, NewAsksMeForTheAddress) {
  GraphFixture f;
  auto a = Adapter::NewWithEndpoint(f.ctx, std::make_shared<httpx::Client>(), f.fake.Endpoint());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ((*a)->AccountEmail(), "me@example.com");

  // An empty "mail" makes the adapter fall back to userPrincipalName.
  f.fake.me = {{"mail", ""}, {"userPrincipalName", "ann@contoso.onmicrosoft.com"}};
  a = Adapter::NewWithEndpoint(f.ctx, std::make_shared<httpx::Client>(), f.fake.Endpoint());
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->AccountEmail(), "ann@contoso.onmicrosoft.com");

  f.fake.Fail("GET /me", {401, "InvalidAuthenticationToken"});
  a = Adapter::NewWithEndpoint(f.ctx, std::make_shared<httpx::Client>(), f.fake.Endpoint());
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), provider::ErrAuthenticationFailed));
}

// The seven top-level folders take four pages of two, and the three children of Projects take two
// more. A1 must come between A and B, so a folder's subtree is finished before its next sibling.
TEST(FoldersTest, ListFoldersWalksDepthFirstAcrossPages) {
  GraphFixture f(true, /*withArchive=*/false);
  f.fake.folderPageSize = 2;  // every listing takes next links
  f.fake.AddFolder("projects", "Projects");
  f.fake.AddFolder("p-a", "A", "projects");
  f.fake.AddFolder("p-a-1", "A1", "p-a");
  f.fake.AddFolder("p-b", "B", "projects");
  f.fake.AddFolder("p-c", "C", "projects");
  f.fake.AddFolder("zeta", "Zeta");
  auto folders = f.adapter->ListFolders(f.ctx);
  ASSERT_TRUE(folders) << folders.error().text();
  std::vector<Folder> want = {
      {"inbox-id", "Inbox", "", "inbox"},    {"sent-id", "Sent Items", "", "sent"},
      {"drafts-id", "Drafts", "", "drafts"}, {"trash-id", "Deleted Items", "", "trash"},
      {"junk-id", "Junk Email", "", "spam"}, {"projects", "Projects", "", "custom"},
      {"p-a", "A", "projects", "custom"},    {"p-a-1", "A1", "p-a", "custom"},
      {"p-b", "B", "projects", "custom"},    {"p-c", "C", "projects", "custom"},
      {"zeta", "Zeta", "", "custom"},
  };
  // Vectors compare in order, so this checks the walk as well as the names, parents and roles.
  EXPECT_EQ(*folders, want);
  auto first = f.fake.RequestsTo("GET /me/mailFolders");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(QueryValue(first[0].query, "$top"), "100");
  EXPECT_EQ(QueryValue(first[0].query, "$select"),
            "id,displayName,parentFolderId,childFolderCount");
  // The missing Archive answered 404 and has no role; the others resolved.
  EXPECT_EQ(f.fake.RequestsTo("GET /me/mailFolders/archive").size(), 1u);
  auto archive = f.adapter->folderIDForRole(f.ctx, "archive");
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().text(), "graph: no folder with role \"archive\"");
  EXPECT_EQ(*f.adapter->folderIDForRole(f.ctx, "spam"), "junk-id");
}

// Role lookups are shared by later and concurrent callers once they succeed, while a failure is
// not remembered.
TEST(FoldersTest, WellKnownFoldersResolveOnceUnlessResolutionFails) {
  GraphFixture f;
  // One scripted 500 has to fail the whole listing, so this lookup must not be retried within the
  // call.
  f.fake.Fail("GET /me/mailFolders/sentitems", {500, "Busy"});
  auto failed = f.adapter->ListFolders(f.ctx);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("/me/mailFolders/sentitems"), std::string::npos);

  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { EXPECT_TRUE(f.adapter->ListFolders(f.ctx)); });
  }
  // Destroying a jthread joins it, so the four concurrent listings are over before the fifth
  // starts.
  callers.clear();
  EXPECT_TRUE(f.adapter->ListFolders(f.ctx));
  // One failed resolution, then exactly one more for all five callers.
  EXPECT_EQ(f.fake.RequestsTo("GET /me/mailFolders/inbox").size(), 2u);
  // The failed pass stopped at sentitems before it reached junkemail, so only the successful pass
  // is counted here.
  EXPECT_EQ(f.fake.RequestsTo("GET /me/mailFolders/junkemail").size(), 1u);
}

TEST(FoldersTest, DeltaFolderCache) {
  GraphFixture f;
  base::Time now = *base::ParseRFC3339("2025-03-01T08:00:00Z");
  // The lambda captures now by reference, so each later change to now moves the adapter's clock
  // without waiting.
  f.adapter->clock = [&] { return now; };
  auto listings = [&] { return f.fake.RequestsTo("GET /me/mailFolders").size(); };
  std::string token = *f.adapter->CurrentState(f.ctx);
  // Counted after CurrentState, so listings made for the token stay out of the sums below. The
  // fixture's few folders fit on one page, which makes one listing one request.
  size_t base_count = listings();
  ASSERT_TRUE(f.adapter->ChangedSince(f.ctx, token));
  ASSERT_TRUE(f.adapter->ChangedSince(f.ctx, token));
  EXPECT_EQ(listings(), base_count + 1);  // the second pass reused the list

  now += std::chrono::minutes(14);
  ASSERT_TRUE(f.adapter->ChangedSince(f.ctx, token));
  EXPECT_EQ(listings(), base_count + 1);
  // 14 + 1 minutes is exactly the limit, and the list must already count as stale there.
  now += std::chrono::minutes(1);  // 15 minutes: stale
  ASSERT_TRUE(f.adapter->ChangedSince(f.ctx, token));
  EXPECT_EQ(listings(), base_count + 2);

  // Creating a folder drops the cached list although the clock has not moved; otherwise the new
  // folder would stay out of delta passes until the list aged.
  ASSERT_TRUE(f.adapter->CreateFolder(f.ctx, "New"));
  auto changes = f.adapter->ChangedSince(f.ctx, token);
  ASSERT_TRUE(changes);
  EXPECT_EQ(listings(), base_count + 3);
  EXPECT_NE(changes->NewState.find("folder-"), std::string::npos);

  f.adapter->InvalidateFolderDeltaCache();
  ASSERT_TRUE(f.adapter->ChangedSince(f.ctx, token));
  EXPECT_EQ(listings(), base_count + 4);
  auto* inv = provider::Capability<provider::FolderDeltaCacheInvalidator>(*f.adapter);
  EXPECT_NE(inv, nullptr);
}

TEST(FoldersTest, CreateFolder) {
  GraphFixture f;
  f.fake.AddFolder("existing", "Bob's mail");
  auto made = f.adapter->CreateFolder(f.ctx, "Receipts");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->Name, "Receipts");
  EXPECT_EQ(made->Role, "custom");
  auto post = f.fake.RequestsTo("POST /me/mailFolders");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].body, R"({"displayName":"Receipts"})");
  EXPECT_EQ(post[0].contentType, "application/json");

  // A name that is already taken gives back the existing folder with its own id, not an error.
  auto existing = f.adapter->CreateFolder(f.ctx, "Bob's mail");
  ASSERT_TRUE(existing) << existing.error().text();
  EXPECT_EQ(*existing, (Folder{"existing", "Bob's mail", "", "custom"}));
  auto lookups = f.fake.RequestsTo("GET /me/mailFolders");
  ASSERT_FALSE(lookups.empty());
  // OData string literals escape an apostrophe by doubling it; a single one would end the literal
  // after Bob.
  EXPECT_EQ(QueryValue(lookups.back().query, "$filter"), "displayName eq 'Bob''s mail'");
  EXPECT_EQ(QueryValue(lookups.back().query, "$select"), "id,displayName");

  // No folder is called Ghost, so the lookup that follows the conflict comes back empty and the
  // call must fail.
  f.fake.Fail("POST /me/mailFolders", {409, "ErrorFolderExists"});
  auto ghost = f.adapter->CreateFolder(f.ctx, "Ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().text(),
            "graph: create folder \"Ghost\": conflict but no existing folder found");

  // Only a conflict leads to the lookup; another status reaches the caller as the Graph error it
  // was.
  f.fake.Fail("POST /me/mailFolders", {400, "ErrorInvalidRequest"});
  auto bad = f.adapter->CreateFolder(f.ctx, "Bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(asGraphError(bad.error())->Status, 400);
}

}  // namespace
}  // namespace varlo::graph
