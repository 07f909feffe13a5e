// The pure pieces of the adapter: message ids, folder roles and names, the
// sync token's UID sets and the per-mailbox change computation.
#include "internal/provider/imap/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varlo::imapprovider {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The validity ends at the first slash and the UID begins after the last one, so a mailbox name
// may hold slashes itself: "7/Archive/2024/42" splits into 7, "Archive/2024" and 42.
TEST(MessageID, Decode) {
  struct Case {
    std::string id;
    uint32_t validity;
    std::string mailbox;
    uint32_t uid;
  };
  // Every row must also encode back to the same string. The rows include an empty mailbox name and
  // the largest UID that fits 32 bits, 4294967295.
  for (const Case& c : std::vector<Case>{{"7/INBOX/42", 7, "INBOX", 42},
                                         {"7/Archive/2024/42", 7, "Archive/2024", 42},
                                         {"7//42", 7, "", 42},
                                         {"1/a/4294967295", 1, "a", 4294967295u}}) {
    auto got = decodeMessageID(c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error().text();
    EXPECT_EQ(got->uid_validity, c.validity) << c.id;
    EXPECT_EQ(got->mailbox, c.mailbox) << c.id;
    EXPECT_EQ(got->uid, c.uid) << c.id;
    EXPECT_EQ(encodeMessageID(got->uid_validity, got->mailbox, got->uid), c.id);
  }
  // Ids of the wrong shape: too few slashes, or nothing before the first one. No number was
  // parsed, so the error carries no cause.
  for (std::string id : {"INBOX/42", "/INBOX/42", "INBOX", ""}) {
    auto got = decodeMessageID(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().text(), "imap: bad provider id \"" + id + "\"");
    EXPECT_THAT(got.error().causes(), IsEmpty());
  }
  // The shape is right here but a number is not: a letter, an empty UID, one past the 32-bit
  // range, a negative validity. The parse error follows the id in the text and is kept as the
  // single cause.
  for (std::string id : {"x/INBOX/42", "7/INBOX/", "7/INBOX/4294967296", "-1/INBOX/3"}) {
    auto got = decodeMessageID(id);
    ASSERT_FALSE(got) << id;
    EXPECT_THAT(got.error().text(),
                ::testing::StartsWith("imap: bad provider id \"" + id + "\": "));
    EXPECT_EQ(got.error().causes().size(), 1u) << id;
  }
}

// An attribute that gives a role beats the name. Without one, the name is compared regardless of
// case after the namespace prefix is taken off.
TEST(Folders, RoleForMailbox) {
  struct Case {
    std::vector<imap::MailboxAttr> attrs;
    std::string name;
    std::string prefix;
    char32_t delim;
    std::string role;
  };
  // "Sent" marked \Trash is trash. "INBOX.Sent" loses its prefix and matches, while "Folders/Sent
  // Messages" and "INBOX.Archive.2024" stay custom because a known name further down the hierarchy
  // does not count. "INBOX.INBOX" is not the inbox either.
  for (const Case& c : std::vector<Case>{
           {{}, "INBOX", "", '/', "inbox"},
           {{"\\HasNoChildren", "\\Trash"}, "Sent", "", '/', "trash"},
           {{"\\Junk", "\\Trash"}, "Stuff", "", '/', "spam"},
           {{"\\All"}, "All Mail", "", '/', "custom"},
           {{}, "Sent Items", "", '/', "sent"},
           {{}, "DELETED MESSAGES", "", '/', "trash"},
           {{}, "Folders/Sent Messages", "", '/', "custom"},
           {{}, "INBOX.Sent", "INBOX.", '.', "sent"},
           {{}, "inbox.junk", "INBOX.", '.', "spam"},
           {{}, "INBOX.Archive.2024", "INBOX.", '.', "custom"},
           {{}, "INBOX.INBOX", "INBOX.", '.', "custom"},
           {{}, "INBOX.Archive.2024", "INBOX.", 0, "custom"},
           {{}, "INBOX.Archives", "INBOX.", 0, "archive"},
       }) {
    EXPECT_EQ(roleForMailbox(c.attrs, c.name, c.prefix, c.delim), c.role) << c.name;
  }
}

// The display name is the last piece of the path. A delimiter of 0 means a flat hierarchy, so
// "a/b" stays whole.
TEST(Folders, Names) {
  EXPECT_EQ(folderName("inbox", '/'), "Inbox");
  EXPECT_EQ(folderName("INBOX.Sent", '.'), "Sent");
  EXPECT_EQ(folderName("a/b/c", '/'), "c");
  EXPECT_EQ(folderName("a/b", 0), "a/b");
  EXPECT_EQ(leafName("plain", '/'), "plain");
}

TEST(SyncToken, UIDSets) {
  // Input may be unsorted and hold duplicates: 5, 1, 2, 3, 3 becomes the run 1:3 and the single 5.
  EXPECT_EQ(encodeUIDSet({5, 1, 2, 3, 3}), "1:3,5");
  EXPECT_EQ(encodeUIDSet({1, 2, 3, 5, 7, 8, 9}), "1:3,5,7:9");
  EXPECT_EQ(encodeUIDSet({}), "");
  // The run ends at the largest 32-bit value, where stepping to the next UID would wrap to 0.
  EXPECT_EQ(encodeUIDSet({4294967295u, 4294967294u}), "4294967294:4294967295");
  // Decoding is lenient: the reversed range 9:7 reads as 7 to 9, and the unreadable "x" is skipped
  // without failing the rest.
  EXPECT_THAT(decodeUIDSet("9:7,x,4"), ElementsAre(4, 7, 8, 9));
  // Overlapping ranges merge without duplicates; the empty piece, the open "5:" and the number
  // past 32 bits are dropped.
  EXPECT_THAT(decodeUIDSet("1:3,2:4,,5:,4294967296"), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(decodeUIDSet(""), IsEmpty());
  // Ranges that touch are joined, so 1:3 and 4 become the pair 1, 4.
  EXPECT_THAT(decodeUIDRanges("1:3,4,9:7"), ElementsAre(std::pair<uint32_t, uint32_t>{1, 4},
                                                        std::pair<uint32_t, uint32_t>{7, 9}));
}

TEST(SyncToken, DecodeAndEncode) {
  // Each of these must fail as a whole: no object at the top, a wrong JSON type further in, or a
  // value outside the unsigned 32-bit range.
  for (std::string bad :
       {"", "{", "[]", "{\"folders\":[]}", "{\"folders\":{\"INBOX\":1}}",
        "{\"folders\":{\"INBOX\":{\"v\":-1}}}", "{\"folders\":{\"INBOX\":{\"v\":4294967296}}}"}) {
    EXPECT_FALSE(decodeToken(bad)) << bad;
  }
  // An object without "folders" is valid and means no recorded mailbox, unlike the empty string,
  // which is refused.
  auto empty = decodeToken("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The map sorts its keys, so "a" is written before "b" whatever the insertion order, and equal
  // states give equal text.
  std::map<std::string, folderState> folders{{"b", {7, 10, 99, 2, "1:9"}}, {"a", {1, 1, 0, 0, ""}}};
  std::string text = encodeToken(folders);
  EXPECT_EQ(text,
            "{\"folders\":{\"a\":{\"v\":1,\"n\":1,\"m\":0,\"u\":0,\"s\":\"\"},"
            "\"b\":{\"v\":7,\"n\":10,\"m\":99,\"u\":2,\"s\":\"1:9\"}}}");
  auto back = decodeToken(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, folders);
}

TEST(SyncToken, ComputeFolderDiff) {
  struct Case {
    std::string name;
    folderDiffInput in;
    std::vector<std::string> created, updated, destroyed;
  };
  // Shared by most cases below. Against the set 1:3,5, a current list of 1, 3, 5, 6 makes 2
  // destroyed and 6 created.
  folderState old{.v = 3, .n = 6, .m = 50, .u = 1, .s = "1:3,5"};
  // Without CONDSTORE an unseen count going from 1 to 0 does not tell which message changed, so
  // all are updated; with an arrival the new message may explain the change, so none is. With
  // CONDSTORE, 6 of the changed UIDs is new and 9 is not in the mailbox, which leaves 3 as the
  // update.
  std::vector<Case> cases = {
      {"new mailbox: all created",
       {.known = false, .uid_validity = 3, .mailbox = "A", .current = {2, 1}, .unseen = 1},
       {"3/A/2", "3/A/1"},
       {},
       {}},
      {"no condstore, unseen changed: every remaining message updated",
       {.known = true,
        .old = old,
        .uid_validity = 3,
        .mailbox = "A",
        .current = {1, 2, 3, 5},
        .unseen = 0},
       {},
       {"3/A/1", "3/A/2", "3/A/3", "3/A/5"},
       {}},
      {"no condstore, unseen changed with an arrival: no updates",
       {.known = true,
        .old = old,
        .uid_validity = 3,
        .mailbox = "A",
        .current = {1, 2, 3, 5, 6},
        .unseen = 2},
       {"3/A/6"},
       {},
       {}},
      {"condstore: changed UIDs, new ones reported created only",
       {.condstore = true,
        .known = true,
        .old = old,
        .uid_validity = 3,
        .mailbox = "A",
        .current = {1, 3, 5, 6},
        .unseen = 1,
        .changed = {6, 3, 9}},
       {"3/A/6"},
       {"3/A/3"},
       {"3/A/2"}},
      {"condstore without a recorded modseq: unseen rule",
       {.condstore = true,
        .known = true,
        .old = {.v = 3, .u = 1, .s = "1:2"},
        .uid_validity = 3,
        .mailbox = "A",
        .current = {1, 2},
        .unseen = 2,
        .changed = {1}},
       {},
       {"3/A/1", "3/A/2"},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> created, updated, destroyed;
    computeFolderDiff(c.in, &created, &updated, &destroyed);
    // Vectors compare in order, so this also fixes that created ids follow the current list: 2
    // before 1 in the first case.
    EXPECT_EQ(created, c.created) << c.name;
    EXPECT_EQ(updated, c.updated) << c.name;
    EXPECT_EQ(destroyed, c.destroyed) << c.name;
  }
}

// A server's refusal is wrapped so that callers can test for the provider's error and still reach
// the IMAP response inside.
TEST(Errors, ClassifyAuth) {
  base::Error refusal = imap::MakeError(
      {.Type = "NO", .Code = "AUTHENTICATIONFAILED", .Text = "Authentication failed."});
  base::Error got = classifyAuthError(refusal);
  EXPECT_TRUE(base::Is(got, provider::ErrAuthenticationFailed));
  EXPECT_TRUE(base::As<imap::Error>(got));
  EXPECT_THAT(got.text(), ::testing::StartsWith("imap: provider: authentication failed: "));
  // A broken connection says nothing about the password, so the very same error comes back,
  // unwrapped.
  base::Error reset = base::Error::New("read: connection reset by peer");
  EXPECT_TRUE(classifyAuthError(reset).SameAs(reset));
}

}  // namespace
}  // namespace varlo::imapprovider
