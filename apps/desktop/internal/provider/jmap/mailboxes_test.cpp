// Folders, windows, threads, state and changes: the requests sent and the
// refusals, against the scripted server. The main paths run against Cyrus
// in cyrus_test.cpp.
#include <gtest/gtest.h>

#include "internal/provider/jmap/fake_jmap_test.h"

namespace varlo::jmap {
namespace {

// "junk" takes the name "spam" used here, while a role with no counterpart and a null role both
// become "custom". A missing parentId gives an empty string.
TEST(Folders, RolesAreMapped) {
  FakeFixture f;
  f.fake.methods["Mailbox/get"] = [](const JSON&) {
    return JSON{{"list",
                 {{{"id", "j"}, {"name", "Junk"}, {"role", "junk"}},
                  {{"id", "i"}, {"name", "Important"}, {"role", "important"}},
                  {{"id", "c"}, {"name", "Kids"}, {"parentId", "p"}, {"role", nullptr}}}}};
  };
  auto folders = f.adapter->ListFolders(f.ctx);
  ASSERT_TRUE(folders) << folders.error().text();
  EXPECT_EQ(*folders, (std::vector<provider::Folder>{{"j", "Junk", "", "spam"},
                                                     {"i", "Important", "", "custom"},
                                                     {"c", "Kids", "p", "custom"}}));
}

// CreateFolder lists the mailboxes before and after the refused creation, and the counter lets the
// two listings differ.
TEST(Folders, CreateFolderAfterARefusalFindsTheListedMailbox) {
  FakeFixture f;
  int listings = 0;
  f.fake.methods["Mailbox/get"] = [&](const JSON&) {
    JSON got = StandardMailboxes();
    // The first listing lacks the mailbox and later ones have it, as if another client had created
    // it in between. The handler holds `listings` by reference, so the test can set it back below.
    if (++listings > 1) got["list"].push_back({{"id", "snz"}, {"name", "Snoozed"}});
    return got;
  };
  f.fake.methods["Mailbox/set"] = [](const JSON&) {
    return JSON{{"notCreated", {{"newfolder", {{"type", "invalidProperties"}}}}}};
  };
  auto folder = f.adapter->CreateFolder(f.ctx, "snoozed");
  ASSERT_TRUE(folder) << folder.error().text();
  // The name is the server's "Snoozed", not the "snoozed" that was asked for: the match ignores
  // case and returns the listed folder.
  EXPECT_EQ(*folder, (provider::Folder{"snz", "Snoozed", "", "custom"}));
  EXPECT_EQ(f.fake.Calls("Mailbox/set")[0]["create"], JSON({{"newfolder", {{"name", "snoozed"}}}}));

  // Refused and still not listed: the refusal is the error.
  listings = -100;
  // Counting on from -100, the two listings of this call are numbers -99 and -98. Neither is above
  // 1, so the extra mailbox is absent from both.
  auto refused = f.adapter->CreateFolder(f.ctx, "Other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "jmap Mailbox/set not created: invalidProperties");
}

TEST(Window, RequestShape) {
  FakeFixture f;
  f.fake.methods["Email/query"] = [](const JSON&) { return JSON{{"ids", {"b", "a"}}}; };
  // The limit of 0 and the unreadable time must both vanish from the request without an error.
  auto ids = f.adapter->ListWindow(f.ctx, {"inbox", 0, "not a time"});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(f.adapter->ListWindow(f.ctx, {"inbox", 500, "2026-01-02T03:04:05.250+01:00"}));
  auto calls = f.fake.Calls("Email/query");
  // The whole object is compared, which also proves that neither "limit" nor "before" was written.
  EXPECT_EQ(calls[0], JSON({{"accountId", "A1"},
                            {"filter", {{"inMailbox", "inbox"}}},
                            {"sort", {{{"property", "receivedAt"}, {"isAscending", false}}}}}));
  // 03:04:05.250 at +01:00 is 02:04:05.25 in UTC; the trailing zero of the fraction is not
  // written.
  EXPECT_EQ(calls[1]["filter"]["before"], "2026-01-02T02:04:05.25Z");
  EXPECT_EQ(calls[1]["limit"], 500);
}

// t1 is listed but holds no emails and t2 is named in notFound; callers get the same error for
// both.
TEST(Thread, UnknownOrEmptyThreadIsNotFound) {
  FakeFixture f;
  f.fake.methods["Thread/get"] = [](const JSON&) {
    return JSON{{"list", {{{"id", "t1"}, {"emailIds", JSON::array()}}}}, {"notFound", {"t2"}}};
  };
  for (const char* id : {"t1", "t2"}) {
    auto ids = f.adapter->ListThread(f.ctx, id);
    ASSERT_FALSE(ids);
    EXPECT_TRUE(base::Is(ids.error(), provider::ErrThreadNotFound)) << ids.error().text();
  }
}

// The handler picks its answer by sinceState: two states that are refused, and a burst that starts
// at "42" and goes on at "43".
TEST(Changes, StateAndChangesFromTheServer) {
  FakeFixture f;
  f.fake.methods["Email/get"] = [](const JSON&) {
    return JSON{{"state", "42"}, {"list", JSON::array()}};
  };
  auto state = f.adapter->CurrentState(f.ctx);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "42");
  // "ids": [] is always written: a missing or null list would ask for
  // every email.
  EXPECT_EQ(f.fake.Calls("Email/get")[0], JSON({{"accountId", "A1"}, {"ids", JSON::array()}}));

  f.fake.methods["Email/changes"] = [](const JSON& args) {
    // A key "error" makes the fake answer with a method error of that type. This type is the one
    // that must become ErrSyncTokenExpired; the next one stays a plain method error.
    if (args["sinceState"] == "old") return JSON{{"error", "cannotCalculateChanges"}};
    if (args["sinceState"] == "bad") return JSON{{"error", "invalidArguments"}};
    // A burst over two pages: what the second page says of an id wins.
    if (args["sinceState"] == "43") {
      return JSON{{"created", {"c2"}},
                  {"updated", {"c", "u"}},
                  {"destroyed", {"gone"}},
                  {"newState", "44"},
                  {"hasMoreChanges", false}};
    }
    return JSON{{"created", {"c", "gone"}},
                {"updated", {"u"}},
                {"destroyed", {"d"}},
                {"newState", "43"},
                {"hasMoreChanges", true}};
  };
  auto expired = f.adapter->ChangedSince(f.ctx, "old");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().SameAs(provider::ErrSyncTokenExpired));
  auto bad = f.adapter->ChangedSince(f.ctx, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "jmap method error: invalidArguments");
  auto changes = f.adapter->ChangedSince(f.ctx, "42");
  ASSERT_TRUE(changes);
  // "c" is created on page 1 and updated on page 2, so it stays in Created alone. "u" is updated
  // on both and listed once. "gone" is created and then destroyed, so it is left only in
  // Destroyed, after "d" from page 1. The state is that of the last page.
  EXPECT_EQ(*changes, (provider::Changes{{"c", "c2"}, {"u"}, {"d", "gone"}, "44"}));
  auto calls = f.fake.Calls("Email/changes");
  ASSERT_GE(calls.size(), 2u);
  // The refused calls for "old" and "bad" come earlier in the record, so the two pages of this
  // pass are its last two entries.
  EXPECT_EQ(calls[calls.size() - 2],
            JSON({{"accountId", "A1"}, {"sinceState", "42"}, {"maxChanges", 500}}));
  EXPECT_EQ(calls.back(), JSON({{"accountId", "A1"}, {"sinceState", "43"}, {"maxChanges", 500}}));

  // A server that says there is more without moving its state is not
  // asked again.
  f.fake.methods["Email/changes"] = [](const JSON&) {
    // newState repeats the "42" that was sent, which ends the loop despite hasMoreChanges.
    return JSON{{"created", {"c"}}, {"newState", "42"}, {"hasMoreChanges", true}};
  };
  size_t before = f.fake.Calls("Email/changes").size();
  ASSERT_TRUE(f.adapter->ChangedSince(f.ctx, "42"));
  // One more call in all. The pass still succeeds with what that page held.
  EXPECT_EQ(f.fake.Calls("Email/changes").size(), before + 1);
}

}  // namespace
}  // namespace varlo::jmap
