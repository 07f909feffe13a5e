#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/provider/graph/adapter.h"
#include "internal/provider/graph/fake_graph_test.h"

namespace varlo::graph {
namespace {

using Ids = std::vector<std::string>;

struct ActionFixture : GraphFixture {
  ActionFixture() {
    for (std::string id : {"m1", "m2", "m3"}) {
      fake.AddMessage(MessageJSON(id, "inbox-id", "2025-03-01T08:00:00Z"));
    }
  }
  std::string FolderOf(const std::string& id) {
    std::lock_guard lock(fake.mu);
    auto it = fake.messages.find(id);
    return it == fake.messages.end() ? "<gone>" : it->second["parentFolderId"].get<std::string>();
  }
};

TEST(ActionsTest, ApplyActionKinds) {
  struct Case {
    std::string kind;
    std::string dest;
    std::string want_folder;  // of m1 afterwards
    std::string want_route;
    std::string want_body;
  };
  std::vector<Case> cases = {
      {"archive", "", "archive-id", "POST /me/messages/m1/move",
       R"({"destinationId":"archive-id"})"},
      {"archive", "sent-id", "sent-id", "POST /me/messages/m1/move",
       R"({"destinationId":"sent-id"})"},
      {"move", "drafts-id", "drafts-id", "POST /me/messages/m1/move",
       R"({"destinationId":"drafts-id"})"},
      {"trash", "trash-id", "trash-id", "POST /me/messages/m1/move",
       R"({"destinationId":"trash-id"})"},
      {"snooze", "junk-id", "junk-id", "POST /me/messages/m1/move",
       R"({"destinationId":"junk-id"})"},
      {"unsnooze", "inbox-id", "inbox-id", "POST /me/messages/m1/move",
       R"({"destinationId":"inbox-id"})"},
      {"mark_read", "", "inbox-id", "PATCH /me/messages/m1", R"({"isRead":true})"},
      {"mark_unread", "", "inbox-id", "PATCH /me/messages/m1", R"({"isRead":false})"},
      {"delete", "", "<gone>", "POST /me/messages/m1/permanentDelete", ""},
  };
  for (const Case& c : cases) {
    ActionFixture f;
    base::Status st = f.adapter->ApplyAction(f.ctx, {c.kind, {"m1"}, c.dest, {"inbox-id"}});
    ASSERT_TRUE(st) << c.kind << ": " << st.error().text();
    EXPECT_EQ(f.FolderOf("m1"), c.want_folder) << c.kind;
    auto reqs = f.fake.RequestsTo(c.want_route);
    ASSERT_EQ(reqs.size(), 1u) << c.kind;
    EXPECT_EQ(reqs[0].body, c.want_body) << c.kind;
    if (!c.want_body.empty()) {
      EXPECT_EQ(reqs[0].contentType, "application/json");
    }
  }
  // A message already gone counts as deleted.
  ActionFixture f;
  f.fake.RemoveMessage("m2");
  EXPECT_TRUE(f.adapter->ApplyAction(f.ctx, {"delete", {"m2"}, "", {}}));
}

TEST(ActionsTest, ApplyActionFailures) {
  ActionFixture f;
  for (std::string kind : {"trash", "move", "snooze", "unsnooze"}) {
    base::Status st = f.adapter->ApplyAction(f.ctx, {kind, {"m1"}, "", {}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "graph: " + kind + " action without destination folder");
  }
  base::Status st = f.adapter->ApplyAction(f.ctx, {"flag", {"m1"}, "", {}});
  EXPECT_EQ(st.error().text(), "graph: unsupported action kind \"flag\"");
  EXPECT_TRUE(f.fake.Requests().empty());

  // Not found is an error for a move.
  st = f.adapter->ApplyAction(f.ctx, {"move", {"nope"}, "archive-id", {}});
  EXPECT_TRUE(base::Is(st.error(), errNotFound));

  // The second of three fails: the first moved, the third untouched.
  f.fake.Fail("POST /me/messages/m2/move", {500, "Busy"});
  st = f.adapter->ApplyAction(f.ctx, {"move", {"m1", "m2", "m3"}, "archive-id", {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(f.FolderOf("m1"), "archive-id");
  EXPECT_EQ(f.FolderOf("m2"), "inbox-id");
  EXPECT_EQ(f.FolderOf("m3"), "inbox-id");
  EXPECT_TRUE(f.fake.RequestsTo("POST /me/messages/m3/move").empty());

  // Archive without a destination on a mailbox without an Archive folder.
  GraphFixture g(true, false);
  st = g.adapter->ApplyAction(g.ctx, {"archive", {"m1"}, "", {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "graph: no folder with role \"archive\"");
}

provider::OutgoingMessage Outgoing(std::string from) {
  provider::OutgoingMessage m;
  m.From = {"Me", std::move(from)};
  m.To = {{"Bo", "bo@example.org"}};
  m.Bcc = {{"", "hidden@example.org"}};
  m.Subject = "Hello";
  m.Text = "Hi Bo";
  return m;
}

std::string MIMEOf(const std::string& body) { return base::DecodeBase64(body).value_or("<bad>"); }

TEST(ActionsTest, SendMessageSendsMIMEWithBcc) {
  GraphFixture f;
  std::vector<std::string> domains;
  f.adapter->messageIDFn = [&](std::string_view d) {
    domains.emplace_back(d);
    return "<fixed@" + std::string(d) + ">";
  };
  ASSERT_TRUE(f.adapter->SendMessage(f.ctx, Outgoing("me@contoso.com")));
  EXPECT_EQ(domains, Ids{"contoso.com"});
  EXPECT_EQ(domainOf("me"), "localhost");
  EXPECT_EQ(domainOf("me@"), "localhost");
  EXPECT_EQ(domainOf("a@b@c"), "b@c");
  auto reqs = f.fake.RequestsTo("POST /me/sendMail");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].contentType, "text/plain");
  EXPECT_EQ(reqs[0].body.find('\n'), std::string::npos);
  std::string mime = MIMEOf(reqs[0].body);
  EXPECT_NE(mime.find("Bcc: <hidden@example.org>\r\n"), std::string::npos) << mime;
  EXPECT_NE(mime.find("Message-ID: <fixed@contoso.com>\r\n"), std::string::npos) << mime;

  provider::OutgoingMessage bad = Outgoing("me@contoso.com");
  bad.To = {{"", "not an address"}};
  base::Status st = f.adapter->SendMessage(f.ctx, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), provider::ErrMessageRejected));
  EXPECT_EQ(f.fake.RequestsTo("POST /me/sendMail").size(), 1u);
}

TEST(ActionsTest, SaveDraftReplacesThePreviousDraft) {
  GraphFixture f;
  auto first = f.adapter->SaveDraft(f.ctx, Outgoing("me@contoso.com"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (provider::DraftResult{"draft-1", "draft-1"}));
  EXPECT_TRUE(f.fake.RequestsTo("DELETE *").empty());

  provider::OutgoingMessage edit = Outgoing("me@contoso.com");
  edit.ProviderDraftID = "draft-1";
  auto second = f.adapter->SaveDraft(f.ctx, edit);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ProviderDraftID, "draft-2");
  EXPECT_EQ(f.fake.RequestsTo("DELETE /me/messages/draft-1").size(), 1u);

  // A failed removal of the old draft does not fail the save.
  edit.ProviderDraftID = "draft-2";
  f.fake.Fail("DELETE /me/messages/draft-2", {500, "Busy"});
  auto third = f.adapter->SaveDraft(f.ctx, edit);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->ProviderDraftID, "draft-3");

  // Already gone counts as deleted.
  EXPECT_TRUE(f.adapter->DeleteDraft(f.ctx, "draft-1"));
}

TEST(ActionsTest, DraftIDForMessage) {
  GraphFixture f;
  auto draft = f.adapter->SaveDraft(f.ctx, Outgoing("me@contoso.com"));
  ASSERT_TRUE(draft);
  auto id = f.adapter->DraftIDForMessage(f.ctx, draft->ProviderMessageID);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, draft->ProviderDraftID);
  EXPECT_EQ(QueryValue(f.fake.RequestsTo("GET /me/messages/draft-1")[0].query, "$select"),
            "id,isDraft");

  f.fake.AddMessage(MessageJSON("sent1", "sent-id", "2025-03-01T08:00:00Z"));
  for (std::string gone : {"sent1", "deleted"}) {
    auto none = f.adapter->DraftIDForMessage(f.ctx, gone);
    ASSERT_FALSE(none);
    EXPECT_TRUE(base::Is(none.error(), provider::ErrDraftNotFound)) << gone;
  }
  f.fake.Fail("GET /me/messages/sent1", {500, "Busy"});
  auto failed = f.adapter->DraftIDForMessage(f.ctx, "sent1");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(base::Is(failed.error(), provider::ErrDraftNotFound));
}

}  // namespace
}  // namespace varlo::graph
