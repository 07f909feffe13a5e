#include <gtest/gtest.h>

#include "internal/auth/oauth.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/provider/graph/adapter.h"
#include "internal/provider/graph/fake_graph_test.h"
#include "internal/provider/providertest/stopped_send_test.h"

namespace varlo::graph {
namespace {

using Ids = std::vector<std::string>;

class FixedTokens : public auth::TokenSource {
 public:
  explicit FixedTokens(auth::Token tok) : tok_(std::move(tok)) {}
  base::Result<auth::Token> Token(const base::Context&) override { return tok_; }

 private:
  auth::Token tok_;
};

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

provider::OutgoingMessage WithAttachments(std::vector<size_t> sizes) {
  provider::OutgoingMessage m = Outgoing("me@contoso.com");
  m.MessageID = "big@contoso.com";
  for (size_t n : sizes) {
    std::string content(n, '\0');
    for (size_t i = 0; i < n; ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    m.Attachments.push_back({"file" + std::to_string(n), "application/octet-stream", content});
  }
  return m;
}

// A message over Graph's 4 MB request limit is made as a draft from its
// MIME with what fits, the rest added by attachment requests or, over 3 MB,
// by upload sessions without our token; then sent. No request is over the
// limit, and a size the service refuses fails the send as too large.
TEST(ActionsTest, LargeMessagesAreSentInParts) {
  struct Case {
    std::vector<size_t> attachments;
    size_t posted;    // attachments added by their own request
    size_t sessions;  // attachments uploaded in sessions
  } cases[] = {
      {{1'500'000, 1'600'000}, 1, 0},
      {{10'000'000, 200'000}, 0, 1},
  };
  for (const Case& c : cases) {
    GraphFixture f;
    provider::OutgoingMessage m = WithAttachments(c.attachments);
    ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m)) << c.attachments[0];
    EXPECT_TRUE(f.fake.RequestsTo("POST /me/sendMail").empty());
    auto created = f.fake.RequestsTo("POST /me/messages");
    ASSERT_EQ(created.size(), 1u);
    std::string draft = "draft-1";
    EXPECT_EQ(f.fake.RequestsTo("POST /me/messages/" + draft + "/attachments").size(), c.posted);
    EXPECT_EQ(
        f.fake.RequestsTo("POST /me/messages/" + draft + "/attachments/createUploadSession").size(),
        c.sessions);
    EXPECT_EQ(f.fake.RequestsTo("POST /me/messages/" + draft + "/send").size(), 1u);
    for (const auto& r : f.fake.Requests()) EXPECT_LE(r.body.size(), kMaxRequestBytes) << r.path;
    ASSERT_EQ(f.fake.delivered.size(), 1u);
    const auto& d = f.fake.delivered[0];
    EXPECT_NE(d.mime.find("Message-ID: <big@contoso.com>\r\n"), std::string::npos);
    size_t in_mime = 0;
    for (const auto& a : m.Attachments) {
      if (auto it = d.attachments.find(a.Filename); it != d.attachments.end()) {
        EXPECT_EQ(it->second, a.Content) << a.Filename;
      } else {
        ++in_mime;
        EXPECT_NE(d.mime.find("filename=" + a.Filename), std::string::npos) << a.Filename;
      }
    }
    EXPECT_EQ(in_mime + c.posted + c.sessions, m.Attachments.size());
  }

  GraphFixture f;
  f.fake.maxMessageBytes = 8 << 20;
  auto st = f.adapter->SendMessage(f.ctx, WithAttachments({10'000'000}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), provider::ErrMessageTooLarge)) << st.error().text();
  EXPECT_TRUE(base::Is(st.error(), provider::ErrMessageRejected));
  // The half-made message does not stay in Drafts.
  EXPECT_EQ(f.fake.RequestsTo("DELETE /me/messages/draft-1").size(), 1u);

  // Upload addresses refuse our token; the adapter's own client carries one.
  GraphFixture g;
  g.adapter->uploadHTTP = std::make_shared<auth::AuthorizedClient>(
      std::make_shared<httpx::Client>(),
      std::make_shared<FixedTokens>(auth::Token{"tok", "Bearer", "", {}}));
  st = g.adapter->SendMessage(g.ctx, WithAttachments({4'000'000}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), provider::ErrAuthenticationFailed)) << st.error().text();
}

// A large send stopped after any one of its requests (the look in Drafts,
// the message made, an attachment added, a chunk of an upload session, the
// send) and tried again as the outbox does, Sent asked first: one delivery
// with every attachment once, one message made, nothing left in Drafts.
// Without a Message-ID of the outbox's nothing can find the half-made
// message again, so a failed attempt removes it.
TEST(ActionsTest, ALargeSendStoppedAtAnyRequestGoesOnWithItsMessage) {
  // 3.5 MB through a session in two chunks, 1.6 MB added by a request of
  // its own, 1.5 MB in the MIME.
  const std::vector<size_t> sizes = {3'500'000, 1'500'000, 1'600'000};
  size_t requests = 0;
  {
    GraphFixture f;
    ASSERT_TRUE(f.adapter->SendMessage(f.ctx, WithAttachments(sizes)));
    requests = f.fake.Requests().size();
    ASSERT_EQ(f.fake.RequestsTo("PUT /upload").size(), 2u);
  }
  provider::OutgoingMessage m = WithAttachments(sizes);
  for (size_t stop = 1; stop <= requests; ++stop) {
    SCOPED_TRACE(stop);
    GraphFixture f;
    ASSERT_NO_FATAL_FAILURE(providertest::SendStoppedThenRetried(f, m, stop));

    ASSERT_EQ(f.fake.delivered.size(), 1u);
    EXPECT_LE(f.fake.RequestsTo("POST /me/messages").size(), 1u);
    EXPECT_EQ(f.fake.duplicateAttachments, 0);
    EXPECT_EQ(f.fake.delivered[0].attachments.size(), 2u);
    for (const auto& a : m.Attachments) {
      auto it = f.fake.delivered[0].attachments.find(a.Filename);
      if (it != f.fake.delivered[0].attachments.end()) {
        EXPECT_EQ(it->second, a.Content) << a.Filename;
      }
    }
    std::lock_guard lock(f.fake.mu);
    for (const auto& [id, msg] : f.fake.messages) EXPECT_NE(msg["parentFolderId"], "drafts-id");
  }

  GraphFixture f;
  provider::OutgoingMessage unnamed = WithAttachments({1'500'000, 1'600'000});
  unnamed.MessageID.clear();
  f.fake.Fail("POST /me/messages/draft-1/send", {400, "ErrorInvalidRecipients"});
  ASSERT_FALSE(f.adapter->SendMessage(f.ctx, unnamed));
  EXPECT_EQ(f.fake.RequestsTo("DELETE /me/messages/draft-1").size(), 1u);
}

// A large send that fails takes back the message it made, so nothing
// half-made waits in Drafts between attempts or stays there when the send
// is never tried again; the next attempt makes it afresh and it is
// delivered once.
TEST(ActionsTest, AFailedLargeSendLeavesNothingInDrafts) {
  for (const char* route :
       {"POST /me/messages/draft-1/attachments", "POST /me/messages/draft-1/send"}) {
    SCOPED_TRACE(route);
    GraphFixture f;
    provider::OutgoingMessage m = WithAttachments({1'500'000, 1'600'000});
    f.fake.Fail(route, {400, "ErrorInvalidRequest"});
    ASSERT_FALSE(f.adapter->SendMessage(f.ctx, m));
    {
      std::lock_guard lock(f.fake.mu);
      for (const auto& [id, msg] : f.fake.messages) EXPECT_NE(msg["parentFolderId"], "drafts-id");
    }
    EXPECT_TRUE(f.fake.delivered.empty());

    ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m));
    EXPECT_EQ(f.fake.delivered.size(), 1u);
    EXPECT_EQ(f.fake.duplicateAttachments, 0);
  }
}

// A send cut short is looked up by its Message-ID however the id is
// written; Graph's exact filter misses a change of case, which the look at
// the newest messages of Sent Items then finds.
TEST(ActionsTest, FindByMessageIDReadsEveryFormOfTheId) {
  GraphFixture f;
  provider::OutgoingMessage m = Outgoing("me@contoso.com");
  m.MessageID = "Abc.Def-42@Example.COM";
  ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m));
  for (const std::string& form :
       {std::string("Abc.Def-42@Example.COM"), std::string("<Abc.Def-42@Example.COM>"),
        std::string("  <Abc.Def-42@Example.COM>\r\n "), std::string("<Abc.Def-42 @ Example.COM>"),
        std::string("<Abc.Def-42@Example.COM> (sent by varlo)"),
        std::string("<\"Abc.Def-42\"@Example.COM>"), std::string("<abc.def-42@example.com>")}) {
    auto found = f.adapter->FindByMessageID(f.ctx, form, "sent");
    ASSERT_TRUE(found) << form << ": " << found.error().text();
    EXPECT_EQ(*found, Ids{"sent-1"}) << form;
  }
  EXPECT_TRUE(f.adapter->FindByMessageID(f.ctx, "<Abc.Def-4@Example.COM>", "sent")->empty());
  size_t before = f.fake.Requests().size();
  auto too_long =
      f.adapter->FindByMessageID(f.ctx, "<" + std::string(1000, 'a') + "@example.com>", "sent");
  ASSERT_TRUE(too_long);
  EXPECT_TRUE(too_long->empty());
  EXPECT_EQ(f.fake.Requests().size(), before);
}

}  // namespace
}  // namespace varlo::graph
