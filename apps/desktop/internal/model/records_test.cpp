/*
 * Checks small rules of the mail records (which accounts use which Gmail transport, when a draft
 * is dirty or blocked) and their JSON form. The JSON tests compare encoded default records with
 * literal texts, send filled records through encoding and decoding and expect equal values back,
 * and then give the decoder incomplete and malformed input. Both encoding tests go through the
 * Encode helper, which fixes the key order that the literal texts rely on.
 */
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/model/model.h"

namespace varlo::model {
namespace {

using nlohmann::ordered_json;

// Converts through ordered_json, which keeps keys in the order they were inserted; plain
// nlohmann::json would sort them, and the literal texts below would not match.
template <class T>
std::string Encode(const T& v) {
  return base::EncodeJSON(ordered_json(v));
}

TEST(Account, GmailModes) {
  struct Case {
    std::string_view kind, transport;
    bool api, imap;
  };
  // Gmail with no transport named counts as the API. For other kinds both flags are false even
  // when the transport reads "imap" or "api", so the transport matters only for Gmail.
  const Case cases[] = {
      {"gmail", "", true, false},     {"gmail", "api", true, false},
      {"gmail", "imap", false, true}, {"imap", "imap", false, false},
      {"outlook", "", false, false},  {"fastmail", "api", false, false},
  };
  for (const Case& c : cases) {
    Account a{.Kind = std::string(c.kind), .Transport = std::string(c.transport)};
    EXPECT_EQ(a.UsesGmailAPI(), c.api) << c.kind << "/" << c.transport;
    EXPECT_EQ(a.UsesGmailIMAP(), c.imap) << c.kind << "/" << c.transport;
  }
}

TEST(Draft, DirtyAndPushBlocked) {
  struct Case {
    std::string_view updated, pushed;
    bool dirty;
  };
  // A draft with no push time is dirty. Otherwise the update must be later than the push: one
  // second later gives true, while equal times or one second earlier give false.
  const Case cases[] = {
      {"2024-05-02T10:00:00Z", "", true},
      {"2024-05-02T10:00:00Z", "2024-05-02T10:00:00Z", false},
      {"2024-05-02T10:00:01Z", "2024-05-02T10:00:00Z", true},
      {"2024-05-02T09:59:59Z", "2024-05-02T10:00:00Z", false},
  };
  for (const Case& c : cases) {
    Draft d{.UpdatedAt = std::string(c.updated), .PushedAt = std::string(c.pushed)};
    EXPECT_EQ(d.Dirty(), c.dirty) << c.updated << " vs " << c.pushed;
  }
  // A default draft has an empty UnpushableAt and is not blocked; a time in that field is enough
  // to block it.
  EXPECT_FALSE(Draft{}.PushBlocked());
  EXPECT_TRUE(Draft{.UnpushableAt = "2024-05-02T10:00:00Z"}.PushBlocked());
}

// Every field is written, empty or not, under its snake_case key, in order.
TEST(RecordJSON, WritesEveryFieldUnderItsKey) {
  // The literals are compared as whole strings, so adding, renaming or moving a key in a record's
  // writer needs the same change here.
  EXPECT_EQ(Encode(Address{}), R"({"name":"","email":""})");
  EXPECT_EQ(Encode(Account{}),
            R"({"id":"","kind":"","email":"","display_name":"","color":"","keychain_ref":"",)"
            R"("status":"","transport":""})");
  EXPECT_EQ(Encode(Folder{}),
            R"({"id":"","account_id":"","provider_id":"","name":"","parent_id":"","role":"",)"
            R"("unread_count":0,"total_count":0,"thread_count":0})");
  EXPECT_EQ(Encode(Thread{}),
            R"({"id":"","account_id":"","provider_id":"","subject":"","snippet":"",)"
            R"("participants":"","last_message_at":"","message_count":0,"unread":false,)"
            R"("has_attachments":false,"has_draft":false})");
  // Empty lists are written as [] and not as null, so a reader can expect an array.
  EXPECT_EQ(Encode(Message{}),
            R"({"id":"","account_id":"","thread_id":"","provider_id":"","message_id":"",)"
            R"("from":[],"to":[],"cc":[],"subject":"","date":"","snippet":"","unread":false,)"
            R"("flagged":false,"has_attachments":false,"folder_ids":[]})");
  EXPECT_EQ(Encode(MessageBody{}), R"({"message_id":"","html":"","text":""})");
  EXPECT_EQ(Encode(Attachment{}),
            R"({"id":"","message_id":"","provider_part_id":"","content_id":"","filename":"",)"
            R"("mime_type":"","size":0,"local_path":""})");
  EXPECT_EQ(Encode(Draft{}),
            R"({"id":"","account_id":"","to":[],"cc":[],"bcc":[],"subject":"","html":"",)"
            R"("text":"","in_reply_to_message_id":"","references":[],"thread_provider_id":"",)"
            R"("provider_draft_id":"","provider_message_id":"","reply_to_message_id":"",)"
            R"("updated_at":"","pushed_at":"","unpushable_at":"","attachments":[]})");
  EXPECT_EQ(Encode(DraftAttachment{}),
            R"({"id":"","draft_id":"","filename":"","mime_type":"","size":0,"local_path":""})");
  // Nested records are written out in full even when they hold only defaults.
  EXPECT_EQ(Encode(IMAPSettings{}), R"({"imap":{"host":"","port":0,"security":"","username":""},)"
                                    R"("smtp":{"host":"","port":0,"security":"","username":""}})");
  EXPECT_EQ(Encode(IMAPCredentials{}), R"({"imap_password":"","smtp_password":""})");
  EXPECT_EQ(Encode(MeetingRequest{}),
            R"({"message_id":"","uid":"","method":"","sequence":0,"summary":"",)"
            R"("description":"","location":"","starts_at":"","ends_at":"","all_day":false,)"
            R"("tz_label":"","organizer":{"name":"","email":""},"attendees":[],)"
            R"("recurrence":"","status":"","is_attendee":false,"my_response":"",)"
            R"("needs_response":false})");
  EXPECT_EQ(Encode(FromAccountRule{}), R"({"pattern":"","account_id":""})");
  // A SearchField is written as a bare string, not as an object with a "value" key.
  EXPECT_EQ(Encode(SearchField("from")), R"("from")");
}

TEST(RecordJSON, RoundTrips) {
  // The angle brackets and the ampersand must come back unchanged, however they are escaped in the
  // text. Fields left out here, such as Cc, keep their defaults, and the comparison of whole
  // records covers them too.
  Draft d{.ID = "d_1",
          .AccountID = "a_1",
          .To = {{"Ann <Lee>", "ann@x.org"}},
          .Bcc = {{"", "b@x.org"}},
          .Subject = "Q3 & more",
          .References = {"m1@x", "m2@x"},
          .UpdatedAt = "2024-05-02T10:00:00Z",
          .Attachments = {{.ID = "da_1", .DraftID = "d_1", .Filename = "a.pdf", .Size = 42}}};
  auto back = base::DecodeJSON<Draft>(Encode(d));
  // Stops the test when decoding failed, before back is dereferenced.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, d);

  // Covers a number, a flag, a nested address and a list of addresses in one record.
  MeetingRequest m{.UID = "u1",
                   .Sequence = 3,
                   .AllDay = true,
                   .Organizer = {"O", "o@x.org"},
                   .Attendees = {{"A", "a@x.org"}},
                   .MyResponse = "accepted"};
  EXPECT_EQ(*base::DecodeJSON<MeetingRequest>(Encode(m)), m);

  // The members are given by position, so their order in the struct matters here. The two servers
  // differ in host, port and security, so swapping them while reading or writing would show.
  IMAPSettings s{.IMAP = {"imap.x.org", 993, "tls", "u"},
                 .SMTP = {"smtp.x.org", 587, "starttls", "u"}};
  EXPECT_EQ(*base::DecodeJSON<IMAPSettings>(Encode(s)), s);
}

TEST(RecordJSON, ReadsLikeGo) {
  // Missing keys and nulls keep defaults; unknown keys are ignored.
  auto c = base::DecodeJSON<IMAPCredentials>(R"({"imap_password":"p","smtp_password":null,"x":1})");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(*c, (IMAPCredentials{"p", ""}));
  // A null list leaves From empty, so the only difference from a default message is Unread.
  EXPECT_EQ(*base::DecodeJSON<Message>(R"({"from":null,"unread":true})"), Message{.Unread = true});

  struct Bad {
    std::string_view json;
    std::string_view error;
  };
  // The first row fails on a value inside a nested record, and its error names only the JSON
  // types. The next two have an array or a string where a record belongs, and name the record:
  // IMAPServerConfig one level down, IMAPSettings at the top. The last is cut off before its
  // value.
  const Bad bad[] = {
      {R"({"imap":{"port":"993"}})", "json: type must be number, but is string"},
      {R"({"imap":[]})", "json: cannot unmarshal array into model.IMAPServerConfig"},
      {R"("text")", "json: cannot unmarshal string into model.IMAPSettings"},
      {R"({"imap":)", "unexpected end of JSON input"},
  };
  for (const Bad& b : bad) {
    auto r = base::DecodeJSON<IMAPSettings>(b.json);
    ASSERT_FALSE(r.has_value()) << b.json;
    // The whole message is compared, so its wording is part of what this test holds fixed.
    EXPECT_EQ(r.error().text(), b.error) << b.json;
  }
}

}  // namespace
}  // namespace varlo::model
