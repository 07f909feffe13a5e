/*
 * Scripts the answers of a fake Gmail server, calls the adapter over HTTP, and checks the result
 * together with the requests the fake recorded. Most tests build a fixture holding a context, the
 * fake and an adapter pointed at it; the sign-in and token tests build their own adapters, because
 * construction or authorisation is what they examine. Answers must be scripted before the call
 * that consumes them, and loops over cases take a new fake each time so that recorded requests do
 * not add up. Failures are checked by sentinel, by typed error and often by exact text.
 */
#include "internal/provider/gmail/adapter.h"

#include <gtest/gtest.h>

#include "internal/auth/oauth.h"
#include "internal/base/syserr.h"
#include "internal/provider/gmail/errors.h"
#include "internal/provider/gmail/fake_gmail_test.h"

namespace varlo::gmail {
namespace {

using provider::Folder;
using Ids = std::vector<std::string>;

using Fixture = GmailFixture;

// Covers both outcomes of sign-in: an adapter that knows its address, or an error and no adapter.
TEST(AdapterTest, NewReadsTheProfileAndCurrentStateTheHistoryId) {
  Fixture f;
  // The history id is the largest unsigned 64-bit number, 2^64 - 1. It has to come back digit for
  // digit, which a signed or floating-point conversion on the way would spoil.
  f.fake.profile = {{"emailAddress", "ann@example.com"}, {"historyId", "18446744073709551615"}};
  auto a = Adapter::New(f.ctx, std::make_shared<httpx::Client>(), {f.fake.BaseURL()});
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ((*a)->AccountEmail(), "ann@example.com");
  EXPECT_EQ(*(*a)->CurrentState(f.ctx), "18446744073709551615");

  f.fake.Fail("GET profile", 401);
  a = Adapter::New(f.ctx, std::make_shared<httpx::Client>(), {f.fake.BaseURL()});
  ASSERT_FALSE(a);
  // The text shows the layers in order: the operation, then the provider's sentinel, then the API
  // error it was made from.
  EXPECT_TRUE(a.error().text().starts_with("gmail: get profile: provider: authentication failed"));
}

// Each case demands its own sentinel and the absence of the other two, so an error that matches
// too much fails as well. The 403 rows show that the status alone decides nothing: authError means
// failed authentication, while domainPolicy maps to no sentinel.
TEST(AdapterTest, ErrorMapping) {
  struct Case {
    std::string name;
    int status;
    std::string reason;
    const base::Error* want;  // nullptr: no sentinel
  };
  std::vector<Case> cases = {
      {"400 rejected as composed", 400, "", &provider::ErrMessageRejected},
      {"401 authentication failed", 401, "", &provider::ErrAuthenticationFailed},
      {"403 authError", 403, "authError", &provider::ErrAuthenticationFailed},
      {"403 insufficientPermissions", 403, "insufficientPermissions",
       &provider::ErrAuthenticationFailed},
      {"403 accessNotConfigured", 403, "accessNotConfigured", &provider::ErrAuthenticationFailed},
      {"403 other reason", 403, "domainPolicy", nullptr},
      {"429 throttled", 429, "", &provider::ErrThrottled},
      {"500", 500, "backendError", nullptr},
  };
  const base::Error* sentinels[] = {&provider::ErrMessageRejected,
                                    &provider::ErrAuthenticationFailed, &provider::ErrThrottled};
  for (const Case& c : cases) {
    Fixture f;
    // Any request maps the same way; the history listing is one of them.
    f.fake.Fail("GET history", c.status, c.reason);
    // The state has to be a decimal number; otherwise the call would fail on the token and not on
    // the scripted answer.
    auto changes = f.adapter->ChangedSince(f.ctx, "5");
    ASSERT_FALSE(changes) << c.name;
    const base::Error& err = changes.error();
    EXPECT_TRUE(err.text().starts_with("gmail: history list: ")) << c.name << ": " << err.text();
    // When `want` is nullptr the right side is false for every sentinel, so the error may match
    // none of them.
    for (const base::Error* s : sentinels) EXPECT_EQ(base::Is(err, *s), s == c.want) << c.name;
    // Wrapping must keep the typed API error reachable, since the status and reasons can be read
    // only from there.
    const auto* api = base::As<base::GmailAPIError>(err);
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->code, c.status);
  }
}

// A failed refresh carries an OAuth error code and no Gmail status, so the mapping has to work
// from that code. A temporary failure must not look like lost access, which would ask the user to
// sign in again for nothing.
TEST(AdapterTest, TokenRefreshFailuresMapThroughTheirCode) {
  struct Case {
    std::string code;
    bool auth_failed;
  };
  for (const Case& c : {Case{"invalid_grant", true}, Case{"unauthorized_client", true},
                        Case{"temporarily_unavailable", false}}) {
    FakeGmail fake;
    fake.token_error = c.code;
    auto http = std::make_shared<httpx::Client>();
    auth::Config config;
    config.Endpoint.TokenURL = fake.TokenURL();
    // An expired access token: the first request refreshes.
    auto tokens = auth::NewTokenSource(
        config, http, {"old", "Bearer", "rt", base::Time(std::chrono::seconds(1))});
    auto a = *Adapter::NewForAccount(base::Context::Background(),
                                     std::make_shared<auth::AuthorizedClient>(http, tokens), "me",
                                     {fake.BaseURL()});
    auto folders = a->ListFolders(base::Context::Background());
    ASSERT_FALSE(folders) << c.code;
    EXPECT_EQ(base::Is(folders.error(), provider::ErrAuthenticationFailed), c.auth_failed)
        << c.code;
    // The OAuth error stays reachable whether or not the sentinel was added.
    EXPECT_NE(base::As<base::OAuthTokenError>(folders.error()), nullptr);
    // The refresh comes before the request, so a failed one leaves the labels endpoint untouched.
    EXPECT_TRUE(fake.RequestsTo("GET labels").empty());
  }
  {  // a working refresh authorises the request
    FakeGmail fake;
    auto http = std::make_shared<httpx::Client>();
    auth::Config config;
    config.Endpoint.TokenURL = fake.TokenURL();
    auto tokens = auth::NewTokenSource(config, http, {"", "", "rt", {}});
    auto a = *Adapter::NewForAccount(base::Context::Background(),
                                     std::make_shared<auth::AuthorizedClient>(http, tokens), "me",
                                     {fake.BaseURL()});
    ASSERT_TRUE(a->ListFolders(base::Context::Background()));
    ASSERT_EQ(fake.RequestsTo("GET labels").size(), 1u);
    // The token "fresh" is not in the source built above, so it can only have come from the fake's
    // token endpoint.
    EXPECT_EQ(fake.RequestsTo("GET labels")[0].authorization, "Bearer fresh");
  }
}

// Eight labels go in and four folders come out, in the server's order. System labels with a role
// take their display name from the table, user labels keep their own name with the role "custom",
// and other system labels are dropped.
TEST(AdapterTest, FoldersFromLabels) {
  Fixture f;
  f.fake.labels = JSON::parse(R"([
    {"id":"INBOX","name":"INBOX","type":"system"},
    {"id":"CATEGORY_SOCIAL","name":"CATEGORY_SOCIAL","type":"system"},
    {"id":"STARRED","name":"STARRED","type":"system"},
    {"id":"Label_7","name":"Receipts","type":"user"},
    {"id":"SPAM","name":"SPAM","type":"system"},
    {"id":"CHAT","name":"CHAT","type":"system"},
    {"id":"YELLOW_STAR","name":"YELLOW_STAR","type":"system"},
    {"id":"TRASH","name":"TRASH","type":"system"}])");
  auto folders = f.adapter->ListFolders(f.ctx);
  ASSERT_TRUE(folders);
  std::vector<Folder> want = {{"INBOX", "Inbox", "", "inbox"},
                              {"Label_7", "Receipts", "", "custom"},
                              {"SPAM", "Spam", "", "spam"},
                              {"TRASH", "Trash", "", "trash"}};
  EXPECT_EQ(*folders, want);
}

TEST(AdapterTest, CreateFolderFindsBeforeItCreates) {
  Fixture f;
  f.fake.labels = JSON::parse(R"([{"id":"INBOX","name":"INBOX","type":"system"},
    {"id":"Label_1","name":"Ärger","type":"user"}])");
  // The match ignores case beyond ASCII too: "äRGER" finds "Ärger", and the folder comes back with
  // the server's spelling.
  EXPECT_EQ(*f.adapter->CreateFolder(f.ctx, "äRGER"), (Folder{"Label_1", "Ärger", "", "custom"}));
  EXPECT_EQ(*f.adapter->CreateFolder(f.ctx, "inbox"), (Folder{"INBOX", "Inbox", "", "inbox"}));
  // Both names were found among the existing labels, so nothing was posted.
  EXPECT_TRUE(f.fake.RequestsTo("POST labels").empty());

  EXPECT_EQ(*f.adapter->CreateFolder(f.ctx, "Snoozed"),
            (Folder{"Label_new", "Snoozed", "", "custom"}));
  auto posts = f.fake.RequestsTo("POST labels");
  ASSERT_EQ(posts.size(), 1u);
  JSON body = JSON::parse(posts[0].body);
  EXPECT_EQ(body["name"], "Snoozed");
  // A new label is kept out of Gmail's own label list and message list.
  EXPECT_EQ(body["labelListVisibility"], "labelHide");
  EXPECT_EQ(body["messageListVisibility"], "hide");

  // Made meanwhile by another client: the conflict finds it.
  f.fake.label_made_elsewhere = {{"id", "Label_9"}, {"name", "Later"}, {"type", "user"}};
  // The name is missing from the first look at the labels, the creation answers with a conflict,
  // and a second look finds "Later" despite the different case.
  EXPECT_EQ(*f.adapter->CreateFolder(f.ctx, "later"), (Folder{"Label_9", "Later", "", "custom"}));
  // A conflict without a match, and any other failure, is the creation's.
  f.fake.Fail("POST labels", 409);
  auto made = f.adapter->CreateFolder(f.ctx, "Never");
  ASSERT_FALSE(made);
  // A 409 has no sentinel of its own, so only the operation is put before the API error.
  EXPECT_EQ(made.error().text(), "gmail: labels create: googleapi: Error 409: scripted failure");
}

// Checks how a window becomes query parameters, with "<absent>" standing for a parameter that was
// not sent.
TEST(AdapterTest, ListWindowScopes) {
  struct Case {
    std::string folder;
    int limit;
    std::string labelIds, q, includeSpamTrash, maxResults;
  };
  // A limit of 0 or -1 sends no maxResults. Trash and spam need includeSpamTrash because Gmail
  // otherwise leaves them out of listings. The archive has no label and goes out as a search.
  std::vector<Case> cases = {
      {"INBOX", 500, "INBOX", "<absent>", "<absent>", "500"},
      {"TRASH", 0, "TRASH", "<absent>", "true", "<absent>"},
      {"SPAM", 10, "SPAM", "<absent>", "true", "10"},
      {"Label_3", -1, "Label_3", "<absent>", "<absent>", "<absent>"},
      {"__varlo_archive__", 50, "<absent>", std::string(kArchiveQuery), "<absent>", "50"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fake.list_ids = {"m3", "m2", "m1"};
    f.fake.list_next_page_token = "more";
    // The date in the window must not reach the server: `q` stays absent for labels and is exactly
    // the archive query for the archive.
    auto ids = f.adapter->ListWindow(f.ctx, {c.folder, c.limit, "2020-01-01T00:00:00Z"});
    ASSERT_TRUE(ids) << c.folder;
    EXPECT_EQ(*ids, (Ids{"m3", "m2", "m1"}));
    auto reqs = f.fake.RequestsTo("GET messages");
    // The answer offers a further page, yet one request is all that is made, even without a limit.
    ASSERT_EQ(reqs.size(), 1u) << c.folder;
    EXPECT_EQ(QueryValue(reqs[0].query, "labelIds"), c.labelIds) << c.folder;
    EXPECT_EQ(QueryValue(reqs[0].query, "q"), c.q) << c.folder;
    EXPECT_EQ(QueryValue(reqs[0].query, "includeSpamTrash"), c.includeSpamTrash) << c.folder;
    EXPECT_EQ(QueryValue(reqs[0].query, "maxResults"), c.maxResults) << c.folder;
  }
}

TEST(AdapterTest, ListThread) {
  Fixture f;
  f.fake.threads["t1"] = {"a", "b"};
  f.fake.threads["t0"] = {};
  EXPECT_EQ(*f.adapter->ListThread(f.ctx, "t1"), (Ids{"a", "b"}));
  // Only the message ids are wanted, so the smallest format is enough.
  EXPECT_EQ(QueryValue(f.fake.RequestsTo("GET threads/t1")[0].query, "format"), "minimal");
  // A thread without messages counts as missing, with the same sentinel and text as one the server
  // does not know.
  for (const char* id : {"t0", "missing"}) {
    auto ids = f.adapter->ListThread(f.ctx, id);
    ASSERT_FALSE(ids);
    EXPECT_TRUE(base::Is(ids.error(), provider::ErrThreadNotFound)) << id;
    EXPECT_EQ(ids.error().text(), "gmail: threads get: provider: thread not found");
  }
}

// Builds one history record, wrapping each id as Gmail does: messagesAdded with A becomes a list
// holding {"message": {"id": "A"}}.
JSON Record(std::initializer_list<std::pair<const char*, Ids>> parts) {
  JSON rec = JSON::object();
  for (const auto& [key, ids] : parts) {
    JSON list = JSON::array();
    for (const std::string& id : ids) list.push_back({{"message", {{"id", id}}}});
    rec[key] = list;
  }
  return rec;
}

// Added is {A, B, E}, relabelled {B, C, D} and deleted {A, C} over both pages. Created is added
// less deleted, Updated is relabelled less added and deleted, and Destroyed is deleted. A is added
// on the first page and deleted on the second, so the sets can be settled only after the last
// page.
TEST(AdapterTest, ChangedSinceSetAlgebraOverPages) {
  Fixture f;
  // A: added, deleted → destroyed only.  B: added, relabelled → created only.
  // C: relabelled, deleted → destroyed only.  D: relabelled → updated.
  // E: added → created.
  f.fake.history_pages[""] = {
      {"history", {Record({{"messagesAdded", {"A", "B"}}}), Record({{"labelsAdded", {"B", "C"}}})}},
      {"historyId", "120"},
      {"nextPageToken", "p2"}};
  f.fake.history_pages["p2"] = {
      {"history",
       {Record({{"messagesDeleted", {"A", "C"}}, {"labelsRemoved", {"D"}}}),
        Record({{"messagesAdded", {"E"}}})}},
      {"historyId", "130"}};
  auto changes = f.adapter->ChangedSince(f.ctx, "100");
  ASSERT_TRUE(changes) << changes.error().text();
  EXPECT_EQ(changes->Created, (Ids{"B", "E"}));
  EXPECT_EQ(changes->Updated, (Ids{"D"}));
  EXPECT_EQ(changes->Destroyed, (Ids{"A", "C"}));
  // The new state is the 130 of the second page; keeping the first page's 120 would replay changes
  // already reported.
  EXPECT_EQ(changes->NewState, "130");
  auto reqs = f.fake.RequestsTo("GET history");
  ASSERT_EQ(reqs.size(), 2u);
  // The start id stays at 100 for the second page and only the page token moves on.
  EXPECT_EQ(QueryValue(reqs[1].query, "startHistoryId"), "100");
  EXPECT_EQ(QueryValue(reqs[1].query, "pageToken"), "p2");
}

TEST(AdapterTest, ChangedSinceEdges) {
  Fixture f;
  // An answer without a history list means no changes, but the state still advances to 150.
  f.fake.history_pages[""] = {{"historyId", "150"}};
  auto changes = f.adapter->ChangedSince(f.ctx, "100");
  ASSERT_TRUE(changes);
  EXPECT_EQ(*changes, (provider::Changes{{}, {}, {}, "150"}));

  f.fake.history_pages[""] = JSON::object();  // no history id at all
  // With no id to move to, the old state is kept, so the next pass starts from the same point.
  EXPECT_EQ(f.adapter->ChangedSince(f.ctx, "100")->NewState, "100");

  auto bad = f.adapter->ChangedSince(f.ctx, "abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "gmail: bad history token \"abc\": strconv.ParseUint: parsing \"abc\": invalid syntax");
  // A malformed token is told apart from an expired one.
  EXPECT_FALSE(base::Is(bad.error(), provider::ErrSyncTokenExpired));

  f.fake.history_pages.clear();  // the server no longer knows the id: 404
  auto expired = f.adapter->ChangedSince(f.ctx, "100");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().SameAs(provider::ErrSyncTokenExpired));
}

}  // namespace
}  // namespace varlo::gmail
