#include <gtest/gtest.h>

#include "internal/provider/gmail/adapter.h"
#include "internal/provider/gmail/fake_gmail_test.h"
#include "internal/provider/gmail/mapping.h"

namespace varlo::gmail {
namespace {

using Ids = std::vector<std::string>;

struct Fixture : GmailFixture {
  std::vector<std::string> id_domains;
  Fixture() {
    adapter->clock = base::FixedClock(base::Time(std::chrono::seconds(1700000000)));
    adapter->messageIDFn = [this](std::string_view domain) {
      id_domains.emplace_back(domain);
      return "<fixed@" + std::string(domain) + ">";
    };
  }
};

provider::OutgoingMessage Outgoing() {
  provider::OutgoingMessage m;
  m.From = {"Me", "me@example.com"};
  m.To = {{"", "you@example.com"}};
  m.Bcc = {{"", "hidden@example.com"}};
  m.Subject = "Hi";
  m.Text = "hello";
  return m;
}

TEST(ActionsTest, ActionsBecomeOneLabelChange) {
  struct Case {
    provider::Action action;
    JSON want;  // the batchModify body
  };
  std::vector<Case> cases = {
      {{"archive", {"a", "b"}, "__varlo_archive__", {"INBOX"}},
       {{"ids", {"a", "b"}}, {"removeLabelIds", {"INBOX"}}}},
      {{"move", {"a"}, "Label_1", {"__varlo_archive__"}},
       {{"ids", {"a"}}, {"addLabelIds", {"Label_1"}}}},
      {{"trash", {"a"}, "TRASH", {"INBOX", "Label_2"}},
       {{"ids", {"a"}}, {"addLabelIds", {"TRASH"}}, {"removeLabelIds", {"INBOX", "Label_2"}}}},
      {{"mark_read", {"a"}, "", {}}, {{"ids", {"a"}}, {"removeLabelIds", {"UNREAD"}}}},
      {{"mark_unread", {"a"}, "", {}}, {{"ids", {"a"}}, {"addLabelIds", {"UNREAD"}}}},
      {{"something_else", {"a"}, "X", {"Y"}}, {{"ids", {"a"}}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.adapter->ApplyAction(f.ctx, c.action)) << c.action.Kind;
    auto reqs = f.fake.RequestsTo("POST messages/batchModify");
    ASSERT_EQ(reqs.size(), 1u) << c.action.Kind;
    EXPECT_EQ(JSON::parse(reqs[0].body), c.want) << c.action.Kind;
  }
  Fixture f;
  auto st = f.adapter->ApplyAction(f.ctx, {"delete", {"a"}, "", {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "gmail: delete is not supported");
  EXPECT_TRUE(f.fake.Requests().empty());

  f.fake.Fail("POST messages/batchModify", 400);
  st = f.adapter->ApplyAction(f.ctx, {"mark_read", {"a"}, "", {}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), provider::ErrMessageRejected));
}

TEST(ActionsTest, RawMessageCarriesBccAndAFallbackDomain) {
  Fixture f;
  provider::OutgoingMessage m = Outgoing();
  m.From.Email = "no-at-sign";
  // The writer refuses such a sender, but only after the id was made.
  EXPECT_FALSE(f.adapter->buildRaw(m));
  m.From.Email = "me@";
  EXPECT_FALSE(f.adapter->buildRaw(m));
  EXPECT_EQ(f.id_domains, (Ids{"localhost", "localhost"}));
  m.From.Email = "me@mail.example.com";
  auto raw = f.adapter->buildRaw(m);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->find('='), std::string::npos);
  EXPECT_EQ(raw->find('+'), std::string::npos);
  std::string bytes = *gmailBase64Decode(*raw);
  EXPECT_NE(bytes.find("Bcc: <hidden@example.com>\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("Message-ID: <fixed@mail.example.com>\r\n"), std::string::npos) << bytes;
}

TEST(ActionsTest, SendFallsBackFromAVanishedDraft) {
  Fixture f;
  provider::OutgoingMessage m = Outgoing();
  m.ThreadProviderID = "t9";
  m.ProviderDraftID = "d1";
  f.fake.Fail("POST drafts/send", 404);
  ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m));
  auto drafts = f.fake.RequestsTo("POST drafts/send");
  ASSERT_EQ(drafts.size(), 1u);
  JSON d = JSON::parse(drafts[0].body);
  EXPECT_EQ(d["id"], "d1");
  EXPECT_EQ(d["message"]["threadId"], "t9");
  auto sends = f.fake.RequestsTo("POST messages/send");
  ASSERT_EQ(sends.size(), 1u);
  JSON s = JSON::parse(sends[0].body);
  EXPECT_EQ(s["threadId"], "t9");
  EXPECT_EQ(s["raw"], d["message"]["raw"]);

  // A new conversation leaves the thread out; other draft failures stop.
  Fixture g;
  g.fake.Fail("POST drafts/send", 500);
  provider::OutgoingMessage n = Outgoing();
  n.ProviderDraftID = "d2";
  auto st = g.adapter->SendMessage(g.ctx, n);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("gmail: drafts send: "));
  EXPECT_TRUE(g.fake.RequestsTo("POST messages/send").empty());
  ASSERT_TRUE(g.adapter->SendMessage(g.ctx, Outgoing()));
  EXPECT_FALSE(JSON::parse(g.fake.RequestsTo("POST messages/send")[0].body).contains("threadId"));

  g.fake.Fail("POST messages/send", 429);
  st = g.adapter->SendMessage(g.ctx, Outgoing());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), provider::ErrThrottled));
}

TEST(ActionsTest, Drafts) {
  Fixture f;
  provider::OutgoingMessage m = Outgoing();
  EXPECT_EQ(*f.adapter->SaveDraft(f.ctx, m), (provider::DraftResult{"d-new", "m-new"}));
  m.ProviderDraftID = "d7";
  EXPECT_EQ(*f.adapter->SaveDraft(f.ctx, m), (provider::DraftResult{"d7", "m-updated"}));
  f.fake.Fail("PUT drafts/d7", 404);  // deleted elsewhere: made anew
  EXPECT_EQ(*f.adapter->SaveDraft(f.ctx, m), (provider::DraftResult{"d-new", "m-new"}));
  EXPECT_EQ(f.fake.RequestsTo("POST drafts").size(), 2u);

  f.fake.Fail("POST drafts", 400);
  m.ProviderDraftID.clear();
  auto rejected = f.adapter->SaveDraft(f.ctx, m);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(base::Is(rejected.error(), provider::ErrMessageRejected));
  EXPECT_TRUE(rejected.error().text().starts_with("gmail: save draft: "));

  m.To = {{"", "bad address"}};  // the writer refuses it before any request
  size_t before = f.fake.Requests().size();
  auto unbuildable = f.adapter->SaveDraft(f.ctx, m);
  ASSERT_FALSE(unbuildable);
  EXPECT_TRUE(unbuildable.error().text().starts_with("gmail: build message: "));
  EXPECT_EQ(f.fake.Requests().size(), before);

  EXPECT_TRUE(f.adapter->DeleteDraft(f.ctx, "d1"));
  f.fake.Fail("DELETE drafts/gone", 404);
  EXPECT_TRUE(f.adapter->DeleteDraft(f.ctx, "gone"));
  f.fake.Fail("DELETE drafts/err", 500);
  EXPECT_FALSE(f.adapter->DeleteDraft(f.ctx, "err"));
}

TEST(ActionsTest, DraftLookupPagesThroughAllDrafts) {
  Fixture f;
  for (int i = 0; i < 250; ++i) {
    f.fake.drafts.push_back(
        {{"id", "d" + std::to_string(i)}, {"message", {{"id", "m" + std::to_string(i)}}}});
  }
  EXPECT_EQ(*f.adapter->DraftIDForMessage(f.ctx, "m245"), "d245");
  EXPECT_EQ(f.fake.RequestsTo("GET drafts").size(), 3u);
  auto missing = f.adapter->DraftIDForMessage(f.ctx, "m999");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(provider::ErrDraftNotFound));
  for (const auto& r : f.fake.RequestsTo("GET drafts")) {
    EXPECT_EQ(r.query[0], (std::pair<std::string, std::string>{"maxResults", "100"}));
  }
}

TEST(ActionsTest, DownloadAttachment) {
  Fixture f;
  f.fake.attachments["m1/a1"] = B64URL(std::string("\x00\x01\xffPNG", 6));
  auto got = f.adapter->DownloadAttachment(f.ctx, "m1", "a1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Content, std::string("\x00\x01\xffPNG", 6));
  EXPECT_EQ(got->Part, (provider::Attachment{"a1", "", "", "", 0}));
  f.fake.attachments["m1/bad"] = "a";
  auto bad = f.adapter->DownloadAttachment(f.ctx, "m1", "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("gmail: decode attachment: "));
  auto gone = f.adapter->DownloadAttachment(f.ctx, "m1", "nothing");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("gmail: attachments get: "));
}

}  // namespace
}  // namespace varlo::gmail
