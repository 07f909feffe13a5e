#include <gtest/gtest.h>

#include "internal/auth/oauth.h"
#include "internal/provider/gmail/adapter.h"
#include "internal/provider/gmail/fake_gmail_test.h"
#include "internal/provider/gmail/mapping.h"
#include "internal/provider/providertest/stopped_send_test.h"

namespace varlo::gmail {
namespace {

using Ids = std::vector<std::string>;

struct SendFixture : GmailFixture {
  std::vector<std::string> id_domains;
  SendFixture() {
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
    SendFixture f;
    ASSERT_TRUE(f.adapter->ApplyAction(f.ctx, c.action)) << c.action.Kind;
    auto reqs = f.fake.RequestsTo("POST messages/batchModify");
    ASSERT_EQ(reqs.size(), 1u) << c.action.Kind;
    EXPECT_EQ(JSON::parse(reqs[0].body), c.want) << c.action.Kind;
  }
  SendFixture f;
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
  SendFixture f;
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
  SendFixture f;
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
  SendFixture g;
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
  SendFixture f;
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
  SendFixture f;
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
  SendFixture f;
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

using namespace std::chrono_literals;

// Gmail's 403 quota answers are throttling like 429: waited out (the
// server's Retry-After when it names one, else 1 s doubling) and, when they
// persist, ErrThrottled for the runner to retry later. 403s for other
// reasons are not retried.
TEST(LimitsTest, ThrottlingIsWaitedOutThenReported) {
  using Waits = std::vector<std::chrono::nanoseconds>;
  struct Case {
    int status;
    std::string reason;
    std::string retry_after;
    int failures;  // then the request succeeds
    Waits want_waits;
    const base::Error* want;  // nullptr for success
  } cases[] = {
      {403, "rateLimitExceeded", "7", 2, {7s, 7s}, nullptr},
      {403, "userRateLimitExceeded", "", -1, {1s, 2s, 4s}, &provider::ErrThrottled},
      {429, "", "", 1, {1s}, nullptr},
      {429, "", "120", -1, {}, &provider::ErrThrottled},  // longer than a pass waits
      {403, "insufficientPermissions", "", -1, {}, &provider::ErrAuthenticationFailed},
      {403, "dailyLimitExceeded", "", -1, {}, nullptr},  // not a rate: no retry, plain error
  };
  for (const Case& c : cases) {
    std::string name = std::to_string(c.status) + " " + c.reason;
    GmailFixture f;
    f.fake.retry_after = c.retry_after;
    f.fake.Fail("GET labels", c.status, c.reason, c.failures);
    auto folders = f.adapter->ListFolders(f.ctx);
    EXPECT_EQ(f.slept, c.want_waits) << name;
    if (c.failures >= 0) {
      EXPECT_TRUE(folders) << name;
      continue;
    }
    ASSERT_FALSE(folders) << name;
    for (const base::Error* e : {&provider::ErrThrottled, &provider::ErrAuthenticationFailed}) {
      EXPECT_EQ(base::Is(folders.error(), *e), e == c.want) << name;
    }
  }
}

// An access token revoked before its expiry is refreshed at the first 401
// and the request repeated once.
TEST(LimitsTest, ARevokedTokenIsRefreshedOnce) {
  FakeGmail fake;
  fake.accepted_token = "fresh";
  auto http = std::make_shared<httpx::Client>();
  auth::Config config;
  config.Endpoint.TokenURL = fake.TokenURL();
  auto tokens = auth::NewTokenSource(config, http, {"revoked", "Bearer", "rt", base::Now() + 1h});
  auto a = *Adapter::NewForAccount(base::Context::Background(),
                                   std::make_shared<auth::AuthorizedClient>(http, tokens), "me",
                                   {fake.BaseURL()});
  ASSERT_TRUE(a->ListFolders(base::Context::Background()));
  auto labels = fake.RequestsTo("GET labels");
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].authorization, "Bearer revoked");
  EXPECT_EQ(labels[1].authorization, "Bearer fresh");
  EXPECT_EQ(fake.RequestsTo("POST /token").size(), 1u);

  // A refresh token the provider refuses is the account's auth error.
  fake.token_error = "invalid_grant";
  fake.accepted_token = "other";
  auto refused = a->ListFolders(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), provider::ErrAuthenticationFailed));
}

provider::OutgoingMessage WithAttachment(size_t bytes) {
  provider::OutgoingMessage m = Outgoing();
  m.MessageID = "big@example.com";
  std::string content(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  m.Attachments.push_back({"data.bin", "application/octet-stream", std::move(content)});
  return m;
}

// Messages go up as message/rfc822, never as base64 in JSON: in one
// multipart request up to 5 MiB, in a resumable session of 8 MiB chunks
// above; what Gmail can never take fails at once as too large.
TEST(LimitsTest, MessagesGoUpThroughTheUploadEndpoint) {
  {  // the JSON form the fake refuses, as Gmail does, for a large raw
    FakeGmail fake;
    httpx::Client http;
    auto resp =
        http.Do(base::Context::Background(), {"POST",
                                              fake.BaseURL() + "gmail/v1/users/me/messages/send",
                                              {{"Content-Type", "application/json"}},
                                              R"({"raw":")" + std::string(6 << 20, 'A') + R"("})"});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 413);
  }
  struct Case {
    size_t attachment;
    std::string upload;
  } cases[] = {{1 << 20, "multipart"}, {8 << 20, "resumable"}};
  for (const Case& c : cases) {
    SendFixture f;
    provider::OutgoingMessage m = WithAttachment(c.attachment);
    m.ThreadProviderID = "t1";
    auto mime = f.adapter->buildMIME(m);
    ASSERT_TRUE(mime);
    ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m)) << c.upload;
    auto sends = f.fake.RequestsTo("POST messages/send");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].upload, c.upload);
    EXPECT_EQ(JSON::parse(sends[0].body)["threadId"], "t1");
    ASSERT_EQ(f.fake.sent.size(), 1u);
    EXPECT_EQ(f.fake.sent[0].mime, *mime);
    if (c.upload == "resumable") EXPECT_EQ(f.fake.session_bytes, mime->size());
    // The same for a stored draft and for saving one.
    m.ProviderDraftID = "d1";
    ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m));
    EXPECT_EQ(f.fake.RequestsTo("POST drafts/send").back().upload, c.upload);
    ASSERT_TRUE(f.adapter->SaveDraft(f.ctx, m));
    EXPECT_EQ(f.fake.RequestsTo("PUT drafts/d1").back().upload, c.upload);
  }

  SendFixture f;
  auto st = f.adapter->SendMessage(f.ctx, WithAttachment(27 << 20));  // 37 MB in base64
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), provider::ErrMessageTooLarge));
  EXPECT_TRUE(base::Is(st.error(), provider::ErrMessageRejected));
  EXPECT_TRUE(f.fake.Requests().empty());

  f.fake.Fail("POST messages/send", 413);  // the service's own refusal
  st = f.adapter->SendMessage(f.ctx, WithAttachment(1 << 20));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), provider::ErrMessageTooLarge)) << st.error().text();
}

// A send through a resumable session stopped after any one of its
// requests (the session opened, the chunk that completes and sends it)
// and tried again as the outbox does, Sent asked first: delivered once. A
// session left unfinished holds no message; the next attempt opens its own.
TEST(LimitsTest, AResumableSendStoppedAtAnyRequestIsDeliveredOnce) {
  // Over the 5 MiB of one multipart request, under the 8 MiB of a chunk:
  // nothing is stored until the session's one chunk completes it.
  provider::OutgoingMessage m = WithAttachment(4 << 20);
  m.MessageID = "resumed@example.com";
  size_t requests = 0;
  {
    SendFixture f;
    f.fake.afterRequest = [&](const std::string&) { ++requests; };
    ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m));
    ASSERT_EQ(requests, 2u);
  }
  for (size_t stop = 1; stop <= requests; ++stop) {
    SCOPED_TRACE(stop);
    SendFixture f;
    ASSERT_NO_FATAL_FAILURE(providertest::SendStoppedThenRetried(f, m, stop));
    ASSERT_EQ(f.fake.sent.size(), 1u);
    EXPECT_NE(f.fake.sent[0].mime.find("Message-ID: <resumed@example.com>"), std::string::npos);
  }
}

// A send stopped in the middle of its upload goes on in the same session
// when it is made again with the session's address, as the outbox does after
// a restart: no byte of what the session holds goes up twice, and it is
// delivered once. A session the service has forgotten is replaced.
TEST(LimitsTest, AResumableSendGoesOnInItsSessionAfterARestart) {
  // Three chunks of the session.
  provider::OutgoingMessage m = WithAttachment(14 << 20);
  m.MessageID = "restarted@example.com";
  SendFixture f;
  auto mime = f.adapter->buildMIME(m);
  ASSERT_TRUE(mime);
  std::vector<std::string> opened;
  auto record = [&](const std::string& session) { opened.push_back(session); };

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  size_t seen = 0;
  f.fake.afterRequest = [&](const std::string&) {
    if (++seen == 2) cancel();  // the session opened, its first chunk taken
  };
  ASSERT_FALSE(f.adapter->SendResumable(ctx, m, "", record));
  f.fake.afterRequest = nullptr;
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(f.fake.session_bytes, kUploadChunkBytes);

  ASSERT_TRUE(f.adapter->SendResumable(f.ctx, m, opened[0], record));
  EXPECT_EQ(opened.size(), 1u) << "no second session";
  EXPECT_EQ(f.fake.session_bytes, mime->size());
  ASSERT_EQ(f.fake.sent.size(), 1u);
  EXPECT_EQ(f.fake.sent[0].mime, *mime);

  m.MessageID = "expired@example.com";
  ASSERT_TRUE(f.adapter->SendResumable(f.ctx, m, opened[0], record));
  EXPECT_EQ(opened.size(), 2u);
  ASSERT_EQ(f.fake.sent.size(), 2u);
}

// A send cut short is looked up by its Message-ID however the id is
// written: brackets, spaces, comments, quoting and case make no difference;
// an over-long id is found nowhere and costs no request.
TEST(LimitsTest, FindByMessageIDReadsEveryFormOfTheId) {
  SendFixture f;
  provider::OutgoingMessage m = Outgoing();
  m.MessageID = "Abc.Def-42@Example.COM";
  ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m));
  ASSERT_EQ(f.fake.sent.size(), 1u);
  for (const std::string& form :
       {std::string("Abc.Def-42@Example.COM"), std::string("<Abc.Def-42@Example.COM>"),
        std::string("  <Abc.Def-42@Example.COM>\r\n "), std::string("<Abc.Def-42 @ Example.COM>"),
        std::string("<Abc.Def-42@Example.COM> (sent by varlo)"),
        std::string("<\"Abc.Def-42\"@Example.COM>"), std::string("<abc.def-42@example.com>")}) {
    auto found = f.adapter->FindByMessageID(f.ctx, form, "sent");
    ASSERT_TRUE(found) << form << ": " << found.error().text();
    EXPECT_EQ(*found, Ids{f.fake.sent[0].id}) << form;
  }
  EXPECT_TRUE(f.adapter->FindByMessageID(f.ctx, "<Abc.Def-4@Example.COM>", "sent")->empty());
  EXPECT_TRUE(f.adapter->FindByMessageID(f.ctx, "<Abc.Def-42@Example.COM>", "drafts")->empty());
  size_t before = f.fake.Requests().size();
  auto too_long =
      f.adapter->FindByMessageID(f.ctx, "<" + std::string(1000, 'a') + "@example.com>", "sent");
  ASSERT_TRUE(too_long);
  EXPECT_TRUE(too_long->empty());
  EXPECT_EQ(f.fake.Requests().size(), before);
}

}  // namespace
}  // namespace varlo::gmail
