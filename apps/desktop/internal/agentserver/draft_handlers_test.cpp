// The draft methods through the real socket server, over a real database
// file, the real compose, settings, agents and thread services and the
// real sync engine; only the mail providers are scripted fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentserver/addresslist.h"
#include "internal/agentserver/agentcomposetest.h"
#include "internal/repo/outbox.h"

namespace varlo::agentserver {
namespace {

using agentapi::Json;
using repo::testing::Bg;
using ::testing::HasSubstr;

// Accounts a1 "act", a2 "read", a3 "none"; a1 signs "Ann".
class DraftWorld : public testing::AgentComposeWorld {
 public:
  // The signature is stored before the server starts. Expected bodies below therefore end in
  // "<p>Ann</p>" for drafts of a1.
  DraftWorld() {
    EXPECT_TRUE(settings->SetSignature("a1", "Ann"));
    Start();
  }

  // Hides the base class's method to give the agent name a default. Tests that compare ledger rows
  // rely on that default being "claude".
  Json Call(std::string method, Json params, std::string agent = "claude") {
    return AgentComposeWorld::Call(std::move(method), std::move(params), std::move(agent));
  }
  // Reports a refused call as a test failure but goes on, and then returns a null Json. A caller
  // that reads fields in a loop should check is_null() first.
  Json Create(Json params) {
    Json r = Call("draft.create", std::move(params));
    EXPECT_EQ(Outcome(r), "ok") << r.dump();
    return r.value("result", Json());
  }

  // Both counts span all accounts, so a test can show that a refused call left nothing behind
  // anywhere.
  int64_t Drafts() { return h.t.Int("SELECT COUNT(*) FROM drafts"); }
  int64_t LedgerRows() { return h.t.Int("SELECT COUNT(*) FROM agent_drafts"); }
  // A draft the user started in the composer.
  std::string UserDraft(const std::string& account = "a1") {
    // A failed start is reported without ending the test, and the caller then gets an empty ID.
    auto d = compose->StartDraft({account});
    EXPECT_TRUE(d);
    return d ? d->ID : "";
  }
  // A ledger row as "draft.create" writes it, for a draft of the user.
  std::string AgentRow(const std::string& account = "a1") {
    // Writing the row directly skips the access check and the limiter of "draft.create". That is
    // how a test gets an agent's draft in a2, where "draft.create" itself answers access_denied.
    std::string id = UserDraft(account);
    EXPECT_TRUE(
        repo::AgentDrafts(db()).Record(Bg(), id, account, "claude", "2026-12-16T09:00:00Z"));
    return id;
  }

  // A message of thread "t-<thread>" (created when new) from Bo to the
  // account and Cy, copied to Di, with a stored body; in Drafts when
  // `draft`.
  std::string Message(const std::string& account, const std::string& thread, const std::string& pid,
                      int minute, bool draft = false) {
    // IDs are built from the arguments: thread "th" and pid "p1" give thread "t-th" and message
    // "m-p1", the names the tests pass as "source". The minute is padded to two digits, so the
    // date texts sort in time order; keep it below 60.
    model::Thread t{.ID = "t-" + thread, .AccountID = account, .ProviderID = thread};
    EXPECT_TRUE(repo::Threads(db()).Upsert(Bg(), t));
    model::Message m{.ID = "m-" + pid,
                     .AccountID = account,
                     .ThreadID = t.ID,
                     .ProviderID = pid,
                     .MessageID = "<" + pid + "@example.org>",
                     .From = {{"Bo", "bo@example.org"}},
                     .To = {{"", account + "@example.com"}, {"Cy", "cy@example.org"}},
                     .Cc = {{"Di", "di@example.org"}},
                     .Subject = "Budget " + pid,
                     .Date = base::Sprintf("2026-12-01T10:%02d:00Z", minute),
                     .FolderIDs = {"f-" + account + (draft ? "-drafts" : "-inbox")}};
    EXPECT_TRUE(repo::Messages(db()).Insert(Bg(), m));
    EXPECT_TRUE(repo::Messages(db()).SetBody(Bg(), {m.ID, "", "text of " + pid}));
    // Runs after the insert, so that the recomputed thread takes the new message into account.
    EXPECT_TRUE(repo::Threads(db()).Recompute(Bg(), t.ID));
    return m.ID;
  }
};

// gtest builds a new fixture object for each test, so every test starts with its own world and row
// counts from zero.
class DraftHandlersTest : public ::testing::Test, public DraftWorld {};

// Two or more line feeds in a row end a paragraph, however many there are, and a single one
// becomes <br>. A line holding just a space does not count as empty: "one\n \ntwo" stays one
// paragraph with two breaks. Blank input gives no markup at all, not an empty paragraph.
TEST(TextToHTML, ParagraphsAndLineBreaks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \r\n\t ", ""},
      {"Hi Bo,\r\n\r\nThe <plan> & \"the\" 'list'\nare ready.",
       "<p>Hi Bo,</p><p>The &lt;plan&gt; &amp; &#34;the&#34; &#39;list&#39;<br>are ready.</p>"},
      {"one\n\n\n\ntwo", "<p>one</p><p>two</p>"},
      {"one\n \ntwo", "<p>one<br> <br>two</p>"},
      {"\n\n  indented\n\n", "<p>indented</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(textToHTML(c.in), c.want) << c.in;
}

// Empty entries between commas are skipped, but a list with nothing else in it, such as " , ", is
// an error. Group names and bracketed comments are dropped, and the members of a group join the
// flat result.
TEST(AddressList, ReadsWhatAgentsWriteAndRefusesTheRest) {
  struct Case {
    std::string in, want;  // "name|email;..." or "error: ..."
  } cases[] = {
      {"bo@example.org", "|bo@example.org"},
      {"Bo Li <bo@example.org>, ann@x.org", "Bo Li|bo@example.org;|ann@x.org"},
      {"\"Li, Bo\" <bo@example.org>", "Li, Bo|bo@example.org"},
      {"Zoë <zoe@exämple.org> (home), , <a@b.c>", "Zoë|zoe@exämple.org;|a@b.c"},
      {"team: a@x.org, B <b@x.org>;, c@x.org", "|a@x.org;B|b@x.org;|c@x.org"},
      // Unquoted, like every address in the model, so the header writer
      // quotes it once (it was sent as "\"odd local\""@x.org).
      {"\"odd local\"@x.org", "|odd local@x.org"},
      {"<\"a\\\"b\"@x.org>", "|a\"b@x.org"},
      {"bo", "error: missing @ in address"},
      {"bo@", "error: missing domain"},
      {"Bo <bo@example.org", "error: unclosed angle bracket"},
      {"a@x.org b@x.org", "error: expected a comma between addresses"},
      {"\"Bo <bo@x.org>", "error: unclosed quoted text"},
      {"bo@x.org (note", "error: unclosed comment"},
      {" , ", "error: no address"},
      {"team: a@x.org", "error: unclosed group"},
      {"a.@x.org", "error: local part ends with a dot"},
      {"\xff@x.org", "error: invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto got = parseAddressList(c.in);
    std::string text;
    // Success and failure are both turned into one text, so a single comparison covers the two
    // kinds of case.
    if (!got) {
      text = "error: " + got.error().text();
    } else {
      for (const model::Address& a : *got) {
        if (!text.empty()) text += ";";
        text += a.Name + "|" + a.Email;
      }
    }
    EXPECT_EQ(text, c.want) << c.in;
  }
}

TEST_F(DraftHandlersTest, NewDraftTakesTheAgentsTextAboveTheSignature) {
  // Held for the whole test, so that the queued save_draft action is still in the outbox when it
  // is counted below.
  auto hold = HoldDispatch("a1");
  // The account is given in another letter case and must come back as stored. The blank "bcc"
  // counts as no recipients, not as a bad address list, and the empty MIME type must be replaced
  // by a default.
  Json out =
      Create({{"mode", "new"},
              {"account", "A1@Example.com"},
              {"to", "Bo Li <bo@example.org>, cy@example.org"},
              {"bcc", "  "},
              {"subject", "Plans"},
              {"body", "Hi Bo,\n\nSee <this>."},
              {"attachments",
               Json::array(
                   {{{"filename", "a.txt"}, {"mime_type", ""}, {"content_base64", "aGVsbG8="}}})}});
  std::string id = out["id"];
  // The whole object is compared, so a field added to or dropped from the answer fails here too.
  EXPECT_EQ(out, (Json{{"id", id},
                       {"account", "a1@example.com"},
                       {"to", Json::array({{{"name", "Bo Li"}, {"email", "bo@example.org"}},
                                           {{"name", ""}, {"email", "cy@example.org"}}})},
                       {"cc", Json::array()},
                       {"bcc", Json::array()},
                       {"subject", "Plans"},
                       {"attachments", Json::array({"a.txt"})}}));

  model::Draft d = Draft(id);
  EXPECT_EQ(d.HTML, "<p>Hi Bo,</p><p>See &lt;this&gt;.</p><p>Ann</p>");
  // Must stop the test on failure, because the next lines index the first attachment.
  ASSERT_EQ(d.Attachments.size(), 1u);
  EXPECT_EQ(d.Attachments[0].MimeType, "application/octet-stream");
  // The size is that of the decoded content: eight base64 characters with one "=" give 8 / 4 * 3 -
  // 1 = 5 bytes.
  EXPECT_EQ(d.Attachments[0].Size, 5);

  auto row = repo::AgentDrafts(db()).Get(Bg(), id);
  ASSERT_TRUE(row);
  // Comparing the whole struct also requires the fields not named here to hold their defaults. The
  // creation time is an exact text, so the test depends on a fixed clock.
  EXPECT_EQ(*row, (repo::AgentDraft{.DraftID = id,
                                    .AccountID = "a1",
                                    .Agent = "claude",
                                    .Status = "draft",
                                    .CreatedAt = "2026-12-16T10:00:00Z"}));
  // Pushed: the mirror is written and the upload queued.
  EXPECT_EQ(h.t.Int("SELECT COUNT(*) FROM outbox_actions WHERE kind = 'save_draft'"), 1);

  auto acts = Activities();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].Kind, "draft");
  // The two addresses in "to" make the count; the blank "bcc" adds nothing.
  EXPECT_EQ(acts[0].Summary, "Drafted \"Plans\" to 2 recipients");
  EXPECT_EQ(acts[0].DraftID, id);
  // A new draft answers no thread, so the activity has none to point to.
  EXPECT_EQ(acts[0].ThreadID, "");
  EXPECT_EQ(acts[0].Result, "ok");
}

// textToHTML turns this body into an empty text, and the draft must then start with the signature
// rather than with a blank paragraph. The missing "subject" comes back as an empty string.
TEST_F(DraftHandlersTest, AnEmptyBodyStillDropsTheEmptyFirstParagraph) {
  auto hold = HoldDispatch("a1");
  Json out = Create({{"mode", "new"}, {"account", "a1@example.com"}, {"body", " \n "}});
  EXPECT_EQ(Draft(out["id"]).HTML, "<p>Ann</p>");
  EXPECT_EQ(out["subject"], "");
}

TEST_F(DraftHandlersTest, RepliesAndForwardsStartAsTheComposerStartsThem) {
  auto hold = HoldDispatch("a1");
  // The newest message, p3, is itself a draft. Answering the thread must therefore pick p2, while
  // naming "m-p1" must still reach the oldest one.
  Message("a1", "th", "p1", 1);
  Message("a1", "th", "p2", 2);
  Message("a1", "th", "p3", 3, /*draft=*/true);
  // Builds the answer's address objects from "name|email" texts.
  auto addrs = [](std::vector<std::string> emails) {
    Json out = Json::array();
    for (const std::string& e : emails) {
      // Each text needs its bar. Without one, find() gives npos, npos + 1 wraps to 0, and the
      // whole text would land in both name and email.
      size_t bar = e.find('|');
      out.push_back({{"name", e.substr(0, bar)}, {"email", e.substr(bar + 1)}});
    }
    return out;
  };
  // A null "subject" counts as not given and keeps the default "Re: " line, while an empty one
  // replaces it. A given "to" replaces the default recipients but leaves the copies of a reply to
  // all alone.
  struct Case {
    std::string label;
    Json params;
    std::string answered;  // the message the draft answers
    Json to, cc;
    std::string subject;
  } cases[] = {
      // A thread answers its newest message that is not a draft.
      {"reply to thread",
       {{"mode", "reply"}, {"source", "t-th"}},
       "m-p2",
       addrs({"Bo|bo@example.org"}),
       addrs({}),
       "Re: Budget p2"},
      // A message id answers that message, newest or not.
      {"reply to message",
       {{"mode", "reply"}, {"source", "m-p1"}},
       "m-p1",
       addrs({"Bo|bo@example.org"}),
       addrs({}),
       "Re: Budget p1"},
      {"reply all keeps the copies",
       {{"mode", "reply_all"},
        {"source", "m-p1"},
        {"to", "Ed <ed@example.org>"},
        {"subject", nullptr}},
       "m-p1",
       addrs({"Ed|ed@example.org"}),
       addrs({"Cy|cy@example.org", "Di|di@example.org"}),
       "Re: Budget p1"},
      {"empty subject",
       {{"mode", "reply"}, {"source", "m-p1"}, {"subject", ""}},
       "m-p1",
       addrs({"Bo|bo@example.org"}),
       addrs({}),
       ""},
      {"forward",
       {{"mode", "forward"},
        {"source", "t-th"},
        {"to", "fi@example.org"},
        {"account", "ignored@example.com"}},
       "",
       addrs({"|fi@example.org"}),
       addrs({}),
       "Fwd: Budget p2"},
  };
  for (const Case& c : cases) {
    Json params = c.params;
    params["body"] = "Thanks!";
    Json out = Create(params);
    // Create has already reported the failure; reading fields from a null answer would only hide
    // it behind a JSON exception.
    if (out.is_null()) continue;
    // Holds for the forward too, which names another account: the source message decides the
    // account and "account" is ignored.
    EXPECT_EQ(out["account"], "a1@example.com") << c.label;
    EXPECT_EQ(out["to"], c.to) << c.label;
    EXPECT_EQ(out["cc"], c.cc) << c.label;
    EXPECT_EQ(out["subject"], c.subject) << c.label;
    model::Draft d = Draft(out["id"]);
    EXPECT_EQ(d.ReplyToMessageID, c.answered) << c.label;
    // The last "<" asks for more markup after the signature, so the agent's text and the signature
    // must stand above whatever the composer adds from the source message.
    EXPECT_TRUE(d.HTML.starts_with("<p>Thanks!</p><p>Ann</p><")) << c.label << " " << d.HTML;
    // Activities come newest first, so entry 0 belongs to the draft just made. A forward is filed
    // under its source thread although it has no message it replies to.
    EXPECT_EQ(Activities()[0].ThreadID, "t-th") << c.label;
  }
  // The forward is the last case of the table, so its activity is still the newest one.
  EXPECT_THAT(Activities()[0].Summary, HasSubstr("Drafted a forward \"Fwd: Budget p2\""));

  // With nothing but a draft in the thread there is no message to answer, and the call must fail
  // rather than fall back to the draft.
  Message("a1", "only", "p9", 9, /*draft=*/true);
  EXPECT_EQ(Outcome(Call("draft.create", {{"mode", "reply"}, {"source", "t-only"}})),
            "not_found: Thread t-only has no message to answer.");
  // The access check also applies when the account comes from the source message: a2 is "read",
  // which is too little for creating a draft.
  Message("a2", "ro", "p10", 10);
  EXPECT_EQ(Call("draft.create", {{"mode", "reply"}, {"source", "m-p10"}})["error"]["code"],
            "access_denied");
}

// Only "act" may create drafts. A blank account is bad input, whereas an unknown one is reported
// as not found.
TEST_F(DraftHandlersTest, CreateAnswersEveryAccessLevel) {
  auto hold = HoldDispatch("a1");
  struct Case {
    std::string account, want;
  } cases[] = {
      {"a1@example.com", "ok"},
      {"a2@example.com", "access_denied"},
      {"a3@example.com", "access_denied"},
      {"nobody@example.com", "not_found"},
      {" ", "invalid_input"},
  };
  for (const Case& c : cases) {
    Json r = Call("draft.create", {{"mode", "new"}, {"account", c.account}});
    std::string code = r.contains("error") ? r["error"]["code"].get<std::string>() : "ok";
    EXPECT_EQ(code, c.want) << c.account << " " << r.dump();
  }
  // One draft and one ledger row, both from the a1 case; the four refusals added none.
  EXPECT_EQ(Drafts(), 1);
  EXPECT_EQ(LedgerRows(), 1);
}

TEST_F(DraftHandlersTest, RefusalsComeBeforeAnythingIsCreated) {
  // Gives the forward case a real thread, "t-p1", so that the missing "to" is what it fails on.
  Thread("a1", "p1", {{"p1", {"f-a1-inbox"}}});
  // Makes base64 text for a given decoded size, four characters for three bytes. 13,107,201 is a
  // multiple of 3, so two such attachments come to 26,214,402 bytes, two more than 25 * 1024 *
  // 1024.
  auto b64 = [](size_t decoded) { return std::string(decoded / 3 * 4, 'A'); };
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) many.push_back({{"filename", "f"}, {"content_base64", ""}});
  std::string hundreds;
  // Each address ends in a comma, so the list ends with an empty entry. The parser skips it, which
  // leaves exactly 501 recipients.
  for (int i = 0; i < 501; ++i) hundreds += base::Sprintf("r%d@x.org,", i);
  Json base{{"mode", "new"}, {"account", "a1@example.com"}};
  // Starts from a valid new draft and replaces or adds only the given keys, so each case built
  // with it departs from valid input just where it says.
  auto with = [&](Json extra) {
    Json p = base;
    p.update(extra);
    return p;
  };
  // The limit cases sit just past their limits: 501 recipients for 500, 101 attachments for 100,
  // 999 subject bytes for 998 and one body byte over 1 MB. When changing a limit, change its case
  // along with it.
  struct Case {
    Json params;
    std::string want;
  } cases[] = {
      {with({{"mode", "reply-all"}}),
       "invalid_input: Draft mode must be new, reply, reply_all or forward."},
      {with({{"mode", "forward"}, {"source", "t-p1"}}), "invalid_input: A forward needs --to."},
      {with({{"to", "bo"}}),
       "invalid_input: --to is not a valid address list: missing @ in address"},
      {with({{"cc", "a@x.org b@x.org"}}),
       "invalid_input: --cc is not a valid address list: expected a comma between addresses"},
      {with({{"bcc", hundreds}}), "invalid_input: Give at most 500 recipients."},
      {with({{"attachments", Json::array({{{"filename", " "}, {"content_base64", "QQ=="}}})}}),
       "invalid_input: Every attachment needs a file name."},
      {with({{"attachments",
              Json::array({{{"filename", "a"}, {"content_base64", b64(13'107'201)}},
                           {{"filename", "b"}, {"content_base64", b64(13'107'201)}}})}}),
       "invalid_input: Attachments add up to more than 25 MB."},
      {with({{"attachments", many}}), "invalid_input: Give at most 100 attachments."},
      {with({{"attachments", Json::array({{{"filename", "a"}, {"size", 1}}})}}),
       "invalid_input: The command's options could not be read: json: unknown attachment option "
       "\"size\""},
      {with({{"body", std::string(1024 * 1024 + 1, 'x')}}),
       "invalid_input: The message is longer than 1 MB."},
      {with({{"subject", std::string(999, 's')}}),
       "invalid_input: The subject is longer than 998 bytes."},
      {with({{"from", "me"}}),
       "invalid_input: The command's options could not be read: unknown option \"from\""},
      {with({{"mode", "reply"}, {"source", " "}}),
       "invalid_input: Give the thread or message ID to answer, from `varlo-cli thread`."},
      {with({{"mode", "reply"}, {"source", "m-none"}}),
       "not_found: Varlo has no thread or message m-none."},
  };
  // These are fourteen calls, more than the eleven the limiter test gets through. Refusals must
  // not use up the limiter, or later cases could read "rate_limited" instead of their own message.
  for (const Case& c : cases) {
    // The failure text is cut to 200 bytes because some cases carry megabytes of attachment data.
    EXPECT_EQ(Outcome(Call("draft.create", c.params)), c.want) << c.params.dump().substr(0, 200);
  }
  EXPECT_EQ(Drafts(), 0);
  EXPECT_EQ(LedgerRows(), 0);
  EXPECT_TRUE(Activities().empty());
}

TEST_F(DraftHandlersTest, AttachmentsJustUnderTheLimitPassTheSizeCheck) {
  auto hold = HoldDispatch("a1");
  // 26,214,399 bytes by the base64 rule (no sum of whole base64 groups is
  // exactly 25 MB); the content is no base64 at all, so the compose service
  // refuses it after the draft exists, which the agent can still discard.
  std::string text(26'214'399 / 3 * 4, '!');
  Json r =
      Call("draft.create",
           {{"mode", "new"},
            {"account", "a1@example.com"},
            {"attachments", Json::array({{{"filename", "big.bin"}, {"content_base64", text}}})}});
  // Only the start of the message is compared, since the reason after the colon comes from further
  // down.
  EXPECT_THAT(Outcome(r), HasSubstr("invalid_input: Attachment big.bin could not be added: "));
  EXPECT_EQ(Drafts(), 1);
  EXPECT_EQ(LedgerRows(), 1);
}

TEST_F(DraftHandlersTest, TheDraftLimiterRefusesBeyondItsBurst) {
  auto hold = HoldDispatch("a1");
  Json p{{"mode", "new"}, {"account", "a1@example.com"}};
  // Ten from the bucket, one after a two-second wait, then a wait too long.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(Outcome(Call("draft.create", p)), "ok") << i;
  Json r = Call("draft.create", p);
  // The refused call must not leave a draft either, so the count stays at the eleven that passed.
  EXPECT_EQ(r["error"]["code"], "rate_limited");
  EXPECT_EQ(Drafts(), 11);
}

// The cutoff lies 30 days before the test clock's 2026-12-16T10:00:00Z. Rows from 09:59:59 on
// 2026-11-16 are one second too old, and the row from exactly 10:00:00 stays. A queued row stays
// at any age shown here.
TEST_F(DraftHandlersTest, OldLedgerRowsArePrunedButQueuedOnesStay) {
  auto hold = HoldDispatch("a1");
  repo::AgentDrafts ledger(db());
  struct Row {
    std::string id, status, created;
    bool kept;
  } rows[] = {
      {"d_old_draft", "draft", "2026-11-16T09:59:59Z", false},
      {"d_old_sent", "sent", "2026-11-16T09:59:59Z", false},
      {"d_old_discarded", "discarded", "2026-11-16T09:59:59Z", false},
      {"d_old_queued", "queued", "2026-11-16T09:59:59Z", true},
      {"d_young_draft", "draft", "2026-11-16T10:00:00Z", true},
  };
  for (const Row& r : rows) {
    // Record writes rows as "draft", so the other states have to be set by hand.
    ASSERT_TRUE(ledger.Record(Bg(), r.id, "a1", "x", r.created));
    h.t.Exec("UPDATE agent_drafts SET status = ? WHERE draft_id = ?", r.status, r.id);
  }
  // Pruning happens as part of creating a draft; nothing else in this test triggers it.
  Create({{"mode", "new"}, {"account", "a1@example.com"}});
  for (const Row& r : rows) {
    // The flag compares as a number: one row when kept, none when pruned.
    EXPECT_EQ(h.t.Int("SELECT COUNT(*) FROM agent_drafts WHERE draft_id = ?", r.id), r.kept)
        << r.id;
  }
}

TEST_F(DraftHandlersTest, DiscardOwnershipAndAccess) {
  // Has a draft but no ledger row, which is what marks it as not made by an agent.
  std::string theirs = UserDraft();
  // Has the ledger row but sits in a "read" account: having created a draft is not enough without
  // "act" access to its account.
  std::string on_read = AgentRow("a2");
  struct Case {
    std::string id, want;
  } cases[] = {
      {" ", "invalid_input: Give a draft ID from `varlo-cli draft`."},
      {"d_nowhere", "not_found: Varlo has no draft d_nowhere."},
      {theirs, "access_denied: Draft " + theirs +
                   " was not created with varlo. Agents may only send or discard drafts they "
                   "created; ask the user to send it from Varlo."},
      {on_read, "access_denied"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Outcome(Call("draft.discard", {{"id", c.id}})), HasSubstr(c.want)) << c.id;
  }
  EXPECT_TRUE(DraftExists(theirs));
  EXPECT_TRUE(DraftExists(on_read));
}

// The second call finds the draft gone but the ledger row marked "discarded", and answers as the
// first did. Only the first call adds an activity, so with the creation there are two.
TEST_F(DraftHandlersTest, DiscardTwiceRecordsOnce) {
  auto hold = HoldDispatch("a1");
  Json made = Create({{"mode", "new"}, {"account", "a1@example.com"}, {"subject", "Q\"3\""}});
  std::string id = made["id"];
  Json want{{"result", {{"draft_id", id}, {"account", "a1@example.com"}, {"status", "discarded"}}}};
  for (int i = 0; i < 2; ++i) {
    Json r = Call("draft.discard", {{"id", id}});
    EXPECT_EQ(r.value("result", Json()), want["result"]) << r.dump();
  }
  EXPECT_FALSE(DraftExists(id));
  EXPECT_EQ(LedgerStatus(id), "discarded");
  auto acts = Activities();
  ASSERT_EQ(acts.size(), 2u);  // newest first
  EXPECT_EQ(acts[0].Kind, "discard");
  // Quotes within the subject are escaped in the summary, which puts the subject in quotes of its
  // own.
  EXPECT_EQ(acts[0].Summary, "Discarded the draft \"Q\\\"3\\\"\"");
  EXPECT_EQ(acts[0].DraftID, id);
}

TEST_F(DraftHandlersTest, DiscardRefusesADraftOnItsWay) {
  std::string queued = AgentRow();
  std::string retrying = AgentRow();
  // Taken before SendNow, so that neither send leaves the outbox while the discards are tried.
  auto hold = HoldDispatch("a1");
  for (const std::string& id : {queued, retrying}) {
    ASSERT_TRUE(repo::AgentDrafts(db()).MarkQueued(Bg(), id, "a1", "2026-12-16T10:00:00Z"));
    ASSERT_TRUE(compose->SendNow(id));
  }
  // One recorded attempt with an error is what makes a waiting send "retrying" instead of
  // "queued". The payload contains the draft ID, so the LIKE pattern touches just this draft's
  // action.
  h.t.Exec("UPDATE outbox_actions SET attempts = 1, last_error = 'smtp: 451' WHERE payload LIKE ?",
           "%" + retrying + "%");
  EXPECT_EQ(Outcome(Call("draft.discard", {{"id", queued}})),
            "invalid_input: Draft " + queued + " is already queued and cannot be discarded.");
  EXPECT_EQ(Outcome(Call("draft.discard", {{"id", retrying}})),
            "invalid_input: Draft " + retrying + " is already retrying and cannot be discarded.");
  EXPECT_TRUE(DraftExists(queued));
  EXPECT_TRUE(DraftExists(retrying));
}

// Every row of the effective-status table, on the real stores.
TEST_F(DraftHandlersTest, EffectiveStatusOfEveryLedgerStateAndStoreState) {
  auto hold = HoldDispatch("a1");
  repo::AgentDrafts ledger(db());
  // Longer than the answer allows: the first 300 bytes are kept and "..." is added, 303 in all.
  std::string long_error(400, 'e');
  // The first two fields set up the ledger row and the stored draft. The next two are the expected
  // answer, and the last is the ledger status afterwards.
  struct Case {
    std::string ledger, store, want, last_error, row_after;
  } cases[] = {
      {"draft", "draft", "draft", "", "draft"},
      {"draft", "queued", "queued", "", "draft"},
      {"draft", "retrying", "retrying", "smtp: 451", "draft"},
      {"draft", "gone", "discarded", "", "draft"},
      {"queued", "draft", "queued", "", "queued"},
      {"queued", "queued", "queued", "", "queued"},
      {"queued", "retrying", "retrying", std::string(300, 'e') + "...", "queued"},
      // Gone without a send the engine recorded: not sent.
      {"queued", "gone", "discarded", "", "discarded"},
      {"sent", "draft", "sent", "", "sent"},
      {"sent", "gone", "sent", "", "sent"},
      {"discarded", "queued", "discarded", "", "discarded"},
      {"discarded", "gone", "discarded", "", "discarded"},
  };
  for (const Case& c : cases) {
    std::string id = AgentRow();
    if (c.ledger != "draft") {
      h.t.Exec(
          "UPDATE agent_drafts SET status = ?, queued_at = '2026-12-16T10:00:00Z' "
          "WHERE draft_id = ?",
          c.ledger, id);
    }
    if (c.store == "queued" || c.store == "retrying") ASSERT_TRUE(compose->SendNow(id));
    if (c.store == "retrying") {
      // A case that expects the short error stores it as is; the other retrying case stores the
      // 400-byte one to have it cut.
      h.t.Exec("UPDATE outbox_actions SET attempts = 2, last_error = ? WHERE payload LIKE ?",
               c.last_error == "smtp: 451" ? c.last_error : long_error, "%" + id + "%");
    }
    // Deleting the row directly removes the draft without a send being recorded, so a queued
    // ledger entry has to resolve to "discarded".
    if (c.store == "gone") h.t.Exec("DELETE FROM drafts WHERE id = ?", id);

    auto row = ledger.Get(Bg(), id);
    ASSERT_TRUE(row);
    // Asked directly rather than through the socket, so that the returned pair can be checked.
    auto got = backend.currentStatus(*row);
    ASSERT_TRUE(got) << got.error().text();
    std::string label = c.ledger + "/" + c.store;
    EXPECT_EQ(got->first.Status, c.want) << label;
    EXPECT_EQ(got->first.LastError, c.last_error) << label;
    EXPECT_EQ(got->second.AccountID, "a1") << label;
    // Reading the status may write to the ledger, but in this table only queued/gone changes the
    // row. For draft/gone the answer is "discarded" while the row keeps "draft".
    EXPECT_EQ(LedgerStatus(id), c.row_after) << label;
  }
}

// The engine's recorded success is the one way to "sent"; a discard of a
// queued draft (which also removes the draft) reads "discarded".
TEST_F(DraftHandlersTest, SentOnlyWhenTheEngineRecordedTheSend) {
  using service::testing::WaitUntil;
  repo::AgentDrafts ledger(db());
  // Reads the ledger row anew on each call, because the engine or an earlier status call may have
  // changed it.
  auto status = [&](const std::string& id) {
    auto row = ledger.Get(Bg(), id);
    EXPECT_TRUE(row);
    auto got = backend.currentStatus(*row);
    EXPECT_TRUE(got);
    return got ? got->first.Status : "";
  };

  std::string sent = AgentRow();
  ASSERT_TRUE(compose->SaveDraft({.ID = sent, .To = {{"", "bo@example.org"}}, .HTML = "<p>x</p>"}));
  // Marked before SendNow: no hold is in place here, so the send may finish at any moment after
  // that call.
  ASSERT_TRUE(ledger.MarkQueued(Bg(), sent, "a1", "2026-12-16T10:00:00Z"));
  ASSERT_TRUE(compose->SendNow(sent));
  // The engine sends in the background; the draft's disappearance is the sign that it is done.
  ASSERT_TRUE(WaitUntil([&] { return !DraftExists(sent); }));
  EXPECT_EQ(fakes["a1"]->Sent().size(), 1u);
  EXPECT_EQ(status(sent), "sent");
  EXPECT_FALSE(ledger.Get(Bg(), sent)->SentAt.empty());

  // A send that keeps failing, then thrown away while it waits to retry.
  std::string cancelled = AgentRow();
  ASSERT_TRUE(compose->SaveDraft({.ID = cancelled, .To = {{"", "cy@example.org"}}}));
  // Enough failures in a row that no retry can succeed while the test runs.
  fakes["a1"]->FailNext("SendMessage", base::Error::New("smtp: 451 try later"), 1000);
  ASSERT_TRUE(ledger.MarkQueued(Bg(), cancelled, "a1", "2026-12-16T10:00:00Z"));
  ASSERT_TRUE(compose->SendNow(cancelled));
  // The status reads "retrying" only once a failed attempt is recorded, so the test waits for that
  // rather than for the call to the provider.
  ASSERT_TRUE(WaitUntil([&] {
    return h.t.Int("SELECT COUNT(*) FROM outbox_actions WHERE kind = 'send' AND attempts >= 1") ==
           1;
  }));
  EXPECT_EQ(status(cancelled), "retrying");
  // Goes through the compose service as the user would, since "draft.discard" refuses a draft that
  // is retrying.
  ASSERT_TRUE(compose->Discard(cancelled));
  EXPECT_EQ(status(cancelled), "discarded");
  // Still the one message from the first half: the discarded draft never went out.
  EXPECT_EQ(fakes["a1"]->Sent().size(), 1u);
}

}  // namespace
}  // namespace varlo::agentserver
