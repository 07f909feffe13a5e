// Patches, destruction, drafts and sending: request shapes and refusals
// against the scripted server. The real submission runs in cyrus_test.cpp.
#include <gtest/gtest.h>

#include "internal/provider/jmap/fake_jmap_test.h"

namespace varlo::jmap {
namespace {

// The loop calls with the same ids for each kind, so archive and move must come out alike, while
// the keyword kinds must ignore the folder ids.
TEST(Actions, PatchPerKind) {
  struct Case {
    const char* kind;
    JSON patch;
  } cases[] = {
      {"archive",
       {{"mailboxIds/arc", true}, {"mailboxIds/in", nullptr}, {"mailboxIds/x", nullptr}}},
      {"move", {{"mailboxIds/arc", true}, {"mailboxIds/in", nullptr}, {"mailboxIds/x", nullptr}}},
      {"mark_read", {{"keywords/$seen", true}}},
      {"mark_unread", {{"keywords/$seen", nullptr}}},
      {"unknown", JSON::object()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(actionPatch(c.kind, "arc", {"in", "x"}), c.patch) << c.kind;
  }
  // With no target folder the patch holds only the removal, and no key with an empty mailbox id.
  EXPECT_EQ(actionPatch("trash", "", {"in"}), JSON({{"mailboxIds/in", nullptr}}));

  FakeFixture f;
  f.fake.methods["Email/set"] = [](const JSON& args) {
    // The answer reports m1 as updated and "locked" as refused at once, so the test covers an
    // action that succeeds only in part.
    if (args["update"].contains("locked")) {
      return JSON{{"updated", {{"m1", nullptr}}},
                  {"notUpdated", {{"locked", {{"type", "forbidden"}}}}}};
    }
    return JSON{{"updated", {{"m1", nullptr}, {"m2", nullptr}}}};
  };
  ASSERT_TRUE(f.adapter->ApplyAction(f.ctx, {"mark_unread", {"m1", "m2"}, "", {}}));
  // Both ids must share the first Email/set call, each with its own copy of the patch.
  EXPECT_EQ(
      f.fake.Calls("Email/set")[0],
      JSON({{"accountId", "A1"},
            {"update",
             {{"m1", {{"keywords/$seen", nullptr}}}, {"m2", {{"keywords/$seen", nullptr}}}}}}));
  auto refused = f.adapter->ApplyAction(f.ctx, {"mark_read", {"m1", "locked"}, "", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "jmap Email/set not updated locked: forbidden");
}

// Covers both callers of destroyEmails with three outcomes: a missing message passes, a forbidden
// one fails and so does a method error.
TEST(Actions, DestroyFailsOnRefusalsButNotOnGoneMessages) {
  FakeFixture f;
  f.fake.methods["Email/set"] = [](const JSON& args) {
    JSON not_destroyed = JSON::object();
    for (const JSON& id : args["destroy"]) {
      if (id == "gone") not_destroyed["gone"] = {{"type", "notFound"}};
      if (id == "kept") not_destroyed["kept"] = {{"type", "forbidden"}};
      if (id == "broken") return JSON{{"error", "serverFail"}};
    }
    // "destroyed" stays empty on purpose: success must follow from the refusals and not from a
    // count of destroyed ids.
    return JSON{{"destroyed", JSON::array()}, {"notDestroyed", not_destroyed}};
  };
  EXPECT_TRUE(f.adapter->ApplyAction(f.ctx, {"delete", {"gone"}, "", {}}));
  EXPECT_TRUE(f.adapter->DeleteDraft(f.ctx, "gone"));
  // "gone" and "kept" go in together, so the loop has to skip the notFound entry and still find
  // the refusal beside it.
  auto kept = f.adapter->ApplyAction(f.ctx, {"delete", {"gone", "kept"}, "", {}});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "jmap Email/set not destroyed kept: forbidden");
  auto broken = f.adapter->DeleteDraft(f.ctx, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "jmap method error: serverFail");
}

// Runs one message through three saves: one that succeeds although the old draft cannot be
// removed, one whose import the server refuses, and one that fails before anything is uploaded.
TEST(Drafts, SaveReplacesThePreviousDraftEvenWhenItsDestructionFails) {
  FakeFixture f;
  f.fake.methods["Email/import"] = [](const JSON& args) {
    EXPECT_EQ(args["emails"]["import"], JSON({{"blobId", "blob-1"},
                                              {"mailboxIds", {{"drafts", true}}},
                                              {"keywords", {{"$draft", true}, {"$seen", true}}}}));
    return JSON{{"created", {{"import", {{"id", "new"}, {"blobId", "blob-1"}}}}}};
  };
  // Each Email/set fails from here on. The save must still succeed, since that call only clears
  // away the old draft.
  f.fake.methods["Email/set"] = [](const JSON&) { return JSON{{"error", "serverFail"}}; };
  provider::OutgoingMessage m;
  m.From = {"Me", "me@example.com"};
  m.To = {{"", "a@x"}};
  m.Bcc = {{"", "c@x"}};
  m.Subject = "s";
  m.Text = "t";
  m.MessageID = "fixed@example.com";
  m.ProviderDraftID = "old";
  auto saved = f.adapter->SaveDraft(f.ctx, m);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, (provider::DraftResult{"new", "new"}));
  // Shows that removal of the old draft was really tried and not skipped.
  EXPECT_EQ(f.fake.Calls("Email/set")[0]["destroy"], JSON({"old"}));
  // A draft keeps its Bcc and the Message-ID it was queued under.
  EXPECT_NE(f.fake.uploads[0].find("Bcc: <c@x>"), std::string::npos);
  EXPECT_NE(f.fake.uploads[0].find("Message-ID: <fixed@example.com>"), std::string::npos);

  f.fake.methods["Email/import"] = [](const JSON&) {
    return JSON{{"notCreated", {{"import", {{"type", "invalidEmail"}}}}}};
  };
  auto refused = f.adapter->SaveDraft(f.ctx, m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "jmap Email/import not created: invalidEmail");

  // The import handler would still answer invalidEmail, so the "build message" prefix below proves
  // that the save stopped before the import.
  m.To = {{"", "not an address"}};
  auto rejected = f.adapter->SaveDraft(f.ctx, m);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(base::Is(rejected.error(), provider::ErrMessageRejected));
  EXPECT_TRUE(rejected.error().text().starts_with("jmap: build message: "))
      << rejected.error().text();
}

TEST(Send, IdentityEnvelopeAndSentMailbox) {
  FakeFixture f;
  JSON mailboxes = StandardMailboxes();
  // Two Sent mailboxes: the one listed last is used.
  mailboxes["list"].push_back({{"id", "sent2"}, {"name", "Sent 2"}, {"role", "sent"}});
  // Captures `mailboxes` by reference, so the later change to the variable reaches the fake server
  // without a new handler.
  f.fake.methods["Mailbox/get"] = [&](const JSON&) { return mailboxes; };
  f.fake.methods["Email/import"] = [](const JSON&) {
    return JSON{{"created", {{"import", {{"id", "E"}}}}}};
  };
  // The matching identity is second and in other letter case. Picking "id2" therefore proves the
  // comparison ignores case and goes before the fallback to the first entry.
  f.fake.methods["Identity/get"] = [](const JSON&) {
    return JSON{{"list",
                 {{{"id", "id1"}, {"email", "other@example.com"}},
                  {{"id", "id2"}, {"email", "ME@example.com"}}}}};
  };
  f.fake.methods["EmailSubmission/set"] = [](const JSON&) {
    return JSON{{"created", {{"submission", {{"id", "S"}}}}}};
  };
  provider::OutgoingMessage m;
  m.From = {"", "me@example.com"};
  m.To = {{"", "a@x"}};
  m.Cc = {{"", "b@x"}};
  m.Bcc = {{"", "c@x"}};
  m.Subject = "s";
  m.Text = "t";
  ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m));
  JSON sub = f.fake.Calls("EmailSubmission/set")[0];
  // The recipients must come in the order To, Cc, Bcc, each as an object of its own.
  EXPECT_EQ(sub["create"]["submission"],
            JSON({{"emailId", "E"},
                  {"identityId", "id2"},
                  {"envelope",
                   {{"mailFrom", {{"email", "me@example.com"}}},
                    {"rcptTo", {{{"email", "a@x"}}, {{"email", "b@x"}}, {{"email", "c@x"}}}}}}}));
  EXPECT_EQ(sub["onSuccessUpdateEmail"], JSON({{"#submission",
                                                {{"keywords/$draft", nullptr},
                                                 {"mailboxIds/drafts", nullptr},
                                                 {"mailboxIds/sent2", true}}}}));
  // The other half of the Bcc rule: c@x is in the envelope above but must not show in the uploaded
  // message.
  EXPECT_EQ(f.fake.uploads[0].find("Bcc:"), std::string::npos);
  // Moving to Sent is left to the submission's own update, and the message names no earlier draft,
  // so no separate Email/set may appear.
  EXPECT_TRUE(f.fake.Calls("Email/set").empty());

  // Without a Sent mailbox the Email stays in Drafts; without identities
  // nothing is submitted.
  mailboxes = StandardMailboxes();
  // Relies on the Sent mailbox being the fourth entry of StandardMailboxes; a new order there
  // would remove another mailbox.
  mailboxes["list"].erase(3);
  ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m));
  EXPECT_FALSE(f.fake.Calls("EmailSubmission/set")[1].contains("onSuccessUpdateEmail"));
  f.fake.methods["Identity/get"] = [](const JSON&) { return JSON{{"list", JSON::array()}}; };
  auto none = f.adapter->SendMessage(f.ctx, m);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "jmap: account has no identities");

  // This identity has no email and cannot match, so reaching the submission at all shows the
  // fallback to the first identity. The refusal must then surface as the error of the send.
  f.fake.methods["Identity/get"] = [](const JSON&) { return JSON{{"list", {{{"id", "id1"}}}}}; };
  f.fake.methods["EmailSubmission/set"] = [](const JSON&) {
    return JSON{{"notCreated", {{"submission", {{"type", "forbiddenToSend"}}}}}};
  };
  auto refused = f.adapter->SendMessage(f.ctx, m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "jmap EmailSubmission/set not created: forbiddenToSend");
}

// Covers the plain case, both ways to "localhost", and an address with two '@' signs, where the
// last one decides.
TEST(Send, MessageIDDomain) {
  struct Case {
    const char* from;
    const char* domain;
  } cases[] = {{"a@b.example", "b.example"},
               {"nobody", "localhost"},
               {"trailing@", "localhost"},
               {"x@y@z.example", "z.example"}};
  for (const Case& c : cases) EXPECT_EQ(domainOf(c.from), c.domain) << c.from;
}

}  // namespace
}  // namespace varlo::jmap
