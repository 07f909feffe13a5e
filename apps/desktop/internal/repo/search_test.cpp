#include "internal/repo/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "internal/repo/cursor.h"
#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

// A mailbox built with plain statements: folders of each role, threads whose
// last_message_at is given, messages with their senders and folders, each
// indexed with the subject and body given.
// Runs every case twice: with the full-text stage joining its matches, and
// walking the threads in page order as it does for common words.
class SearchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    if (GetParam()) search_.SetWalkThreshold(0);
    t_.AddAccount("a_1", "me@example.com");
    for (const char* role : {"inbox", "sent", "trash", "spam", "drafts"}) {
      t_.Exec(
          "INSERT INTO folders (id, account_id, provider_id, name, role) VALUES (?, 'a_1', ?, ?, "
          "?)",
          std::string("f_") + role, role, role, role);
    }
  }

  // A thread with one message.
  void Mail(const std::string& thread, const std::string& at, const std::string& subject,
            const std::string& body,
            const std::string& from = R"([{"name":"","email":"x@example.com"}])",
            std::vector<std::string> folders = {"f_inbox"}, bool unread = false) {
    Msg(thread, "m_" + thread, at, subject, body, from, std::move(folders), unread);
  }

  void Msg(const std::string& thread, const std::string& id, const std::string& at,
           const std::string& subject, const std::string& body, const std::string& from,
           std::vector<std::string> folders, bool unread = false) {
    t_.Exec(
        "INSERT INTO threads (id, account_id, provider_id, last_message_at, unread) "
        "VALUES (?, 'a_1', ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
        "last_message_at = MAX(last_message_at, excluded.last_message_at), "
        "unread = MAX(unread, excluded.unread)",
        thread, thread, at, unread ? 1 : 0);
    t_.Exec(
        "INSERT INTO messages (id, account_id, thread_id, provider_id, from_json, subject, date, "
        "unread) VALUES (?, 'a_1', ?, ?, ?, ?, ?, ?)",
        id, thread, id, from, subject, at, unread ? 1 : 0);
    for (const auto& f : folders) {
      t_.Exec("INSERT INTO message_folders (message_id, folder_id) VALUES (?, ?)", id, f);
    }
    auto st = search_.Index(Bg(), id, subject, from, body);
    ASSERT_TRUE(st) << st.error().text();
  }

  std::vector<SearchHit> Page(std::string_view text, SearchQuery q = {}) {
    auto r = search_.Page(Bg(), text, q);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<SearchHit>{};
  }

  std::vector<std::string> Threads(std::string_view text, SearchQuery q = {}) {
    std::vector<std::string> out;
    for (const auto& h : Page(text, q)) out.push_back(h.ThreadID);
    return out;
  }

  int64_t Count(std::string_view text, SearchQuery q = {}) {
    auto r = search_.Count(Bg(), text, q);
    if (!r) ADD_FAILURE() << "count: " << r.error().text();
    return r ? *r : -1;
  }

  // Every page of a search, each hit as "thread/fts" or "thread/fallback".
  std::vector<std::string> AllPages(std::string_view text, SearchQuery q) {
    std::vector<std::string> out;
    for (int page = 0; page < 20; ++page) {
      auto hits = Page(text, q);
      if (hits.empty()) break;
      for (const auto& h : hits) out.push_back(h.ThreadID + (h.Fallback ? "/fallback" : "/fts"));
      auto cursor = DecodeSearchCursor(hits.back().Cursor().Encode());
      EXPECT_TRUE(cursor);
      q.After = cursor ? *cursor : std::nullopt;
    }
    return out;
  }

  TestDB t_;
  std::vector<std::string> log_;
  Search search_ = NewSearch(t_.db(), [this](std::string_view line) { log_.emplace_back(line); });
};

TEST(SearchCursorTest, EncodeAndDecode) {
  SearchCursor fts{false, "2024-05-02T10:00:00Z", "t_1"};
  EXPECT_EQ(fts.Encode(), R"(["s","fts","2024-05-02T10:00:00Z","t_1"])");
  SearchCursor fallback{true, "2024-05-02T10:00:00Z", "t_<2>"};
  EXPECT_EQ(fallback.Encode(), R"(["s","fallback","2024-05-02T10:00:00Z","t_\u003c2\u003e"])");
  for (const SearchCursor& c : {fts, fallback}) {
    auto d = DecodeSearchCursor(c.Encode());
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c);
  }
  auto none = DecodeSearchCursor("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Any second element but "fallback" reads as the full-text stage.
  auto other = DecodeSearchCursor(R"(["s","x","a","b"])");
  ASSERT_TRUE(other && other->has_value());
  EXPECT_FALSE((*other)->Fallback);

  for (const char* bad :
       {R"(["l","a","b","c"])", R"(["s","fts","a"])", R"(["s","fts","a","b","c"])", "null",
        "not json", R"(["s","fts",1,"b"])", R"({"s":1})", "[]"}) {
    auto d = DecodeSearchCursor(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(base::Is(d.error(), ErrInvalidListCursor)) << bad;
    EXPECT_EQ(d.error().text(), "invalid list cursor");
  }
}

TEST_P(SearchTest, IndexReplacesAndDeletesByMessage) {
  Mail("t_1", "2024-05-01T10:00:00Z", "quarterly budget", "numbers");
  ASSERT_TRUE(search_.Index(Bg(), "m_t_1", "renamed", "", "other words"));
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM search_index WHERE message_id = 'm_t_1'"), 1);
  EXPECT_TRUE(Threads("budget").empty());
  EXPECT_EQ(Threads("renamed"), (std::vector<std::string>{"t_1"}));

  ASSERT_TRUE(search_.DeleteMessage(Bg(), "m_t_1"));
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM search_index"), 0);

  // More rows than one statement takes, with real local ids and others.
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) {
    char id[32];
    snprintf(id, sizeof id, "m_%016x", i * 7919);
    ids.push_back(i % 3 == 0 ? "legacy-" + std::to_string(i) : id);
    ASSERT_TRUE(search_.Index(Bg(), ids.back(), "s", "", "b"));
  }
  ASSERT_TRUE(search_.Index(Bg(), "m_keep", "s", "", "b"));
  ASSERT_TRUE(search_.DeleteMessages(Bg(), ids));
  EXPECT_EQ(t_.Text("SELECT group_concat(message_id) FROM search_index"), "m_keep");
  EXPECT_TRUE(search_.DeleteMessages(Bg(), {}));
}

// The index keeps no copy of a body the store already holds, and a body that
// changes or goes before its index row leaves that row removable: removing
// it must take out exactly the terms it put in.
TEST(SearchIndexTest, BodiesAreReadFromTheStoredTextAndKeptWhenItChanges) {
  TestDB t;
  ASSERT_TRUE(t.ok());
  t.AddAccount("a_1", "me@example.com");
  t.Exec(
      "INSERT INTO threads (id, account_id, provider_id, last_message_at) VALUES ('t_1', "
      "'a_1', 't', '')");
  for (const char* id : {"m_1", "m_2", "m_3", "m_4"}) {
    t.Exec(
        "INSERT INTO messages (id, account_id, thread_id, provider_id, date) VALUES (?, 'a_1', "
        "'t_1', ?, '')",
        id, id);
  }
  t.Exec(
      "INSERT INTO message_bodies (message_id, text, html) VALUES ('m_1', 'kiwi one', ''), "
      "('m_2', 'plain', '<b>html only</b>'), ('m_3', 'mango three', ''), "
      "('m_4', 'papaya four', '')");
  Search search(t.db());
  ASSERT_TRUE(search.Index(Bg(), "m_1", "s1", "", "kiwi one"));
  ASSERT_TRUE(search.Index(Bg(), "m_2", "s2", "", "html only"));  // not the stored text
  ASSERT_TRUE(search.Index(Bg(), "m_3", "s3", "", "mango three"));
  ASSERT_TRUE(search.Index(Bg(), "m_4", "s4", "", "papaya four"));
  ASSERT_TRUE(search.Index(Bg(), "m_5", "s5", "", "guava five"));  // no message at all
  EXPECT_EQ(t.Text("SELECT group_concat(message_id || '=' || COALESCE(body, '-'), ' ') FROM "
                   "(SELECT * FROM search_docs ORDER BY message_id)"),
            "m_1=- m_2=html only m_3=- m_4=- m_5=guava five");

  // The stored text changes (a body stored again), goes with its message,
  // and is deleted on its own.
  t.Exec("UPDATE message_bodies SET text = 'banana' WHERE message_id = 'm_1'");
  t.Exec("DELETE FROM messages WHERE id = 'm_3'");
  t.Exec("DELETE FROM message_bodies WHERE message_id = 'm_4'");
  t.Exec("INSERT INTO message_bodies (message_id, text, html) VALUES ('m_4', 'cherry', '')");
  for (const char* word : {"kiwi", "mango", "papaya", "html", "guava"}) {
    EXPECT_EQ(t.Int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH ?", word), 1)
        << word;
  }
  EXPECT_EQ(t.Int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'banana OR cherry'"),
            0);

  // Indexing again and deleting take out exactly the old terms.
  ASSERT_TRUE(search.Index(Bg(), "m_1", "s1", "", "banana"));
  ASSERT_TRUE(search.DeleteMessages(Bg(), {"m_2", "m_3", "m_4", "m_5"}));
  EXPECT_EQ(t.Text("SELECT group_concat(message_id || '=' || COALESCE(body, '-')) FROM "
                   "search_docs"),
            "m_1=-");
  t.Exec("INSERT INTO search_index (search_index) VALUES ('integrity-check')");
  // Every term the index still holds, read from its segments.
  t.Exec("CREATE VIRTUAL TABLE temp.terms USING fts5vocab('main', 'search_index', 'row')");
  EXPECT_EQ(t.Text("SELECT group_concat(term, ' ') FROM (SELECT term FROM temp.terms ORDER BY "
                   "term)"),
            "banana s1");
  for (const char* word : {"kiwi", "mango", "papaya", "html", "guava", "cherry"}) {
    EXPECT_EQ(t.Int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH ?", word), 0)
        << word;
  }
  EXPECT_EQ(t.Text("SELECT message_id FROM search_index WHERE search_index MATCH 'banana'"), "m_1");
}

// A stored batch enters the address index as one segment, and what the
// batch deletes or rewrites meanwhile leaves the index exactly as writing
// every row at once would have.
TEST(SearchIndexTest, AddressBatchesEnterTheIndexTogether) {
  TestDB t;
  ASSERT_TRUE(t.ok());
  t.AddAccount("a_1", "me@example.com");
  t.Exec(
      "INSERT INTO threads (id, account_id, provider_id, last_message_at) VALUES ('t_1', "
      "'a_1', 't', '')");
  auto add = [](db::Querier& q, const std::string& id, const std::string& name) {
    return q.Exec(Bg(),
                  "INSERT INTO messages (id, account_id, thread_id, provider_id, date, from_json) "
                  "VALUES (?, 'a_1', 't_1', ?, '', json_array(json_object('name', ?, 'email', "
                  "'x@example.com')))",
                  id, id, name);
  };
  ASSERT_TRUE(add(t.db(), "m_old", "Oldname"));
  ASSERT_TRUE(add(t.db(), "m_kept", "Keptname"));
  auto segments = [&] { return t.Int("SELECT COUNT(DISTINCT segid) FROM search_addresses_idx"); };
  const int64_t before = segments();

  auto st = db::WithTx(Bg(), t.db(), [&](db::Tx& tx) -> base::Status {
    TRY(beginAddressBatch(Bg(), tx));
    for (int i = 0; i < 50; ++i)
      TRY(add(tx, "m_" + std::to_string(i), "Batchname" + std::to_string(i)));
    // Written and deleted within the batch; an older row rewritten.
    TRY(tx.Exec(Bg(), "DELETE FROM messages WHERE id = 'm_7'"));
    TRY(tx.Exec(Bg(),
                "UPDATE messages SET from_json = json_array(json_object('name', 'Newname', "
                "'email', 'x@example.com')) WHERE id = 'm_old'"));
    TRY(endAddressBatch(Bg(), tx));
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(t.Int("SELECT COUNT(*) FROM search_address_pending"), 0);

  Search search(t.db());
  SearchQuery from;
  from.Field = "from";
  auto count = [&](const std::string& who) {
    auto n = search.Count(Bg(), model::JoinFieldQuery(who, ""), from);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  };
  EXPECT_EQ(count("batchname"), 1);  // the one thread
  EXPECT_EQ(t.Int("SELECT COUNT(*) FROM search_addresses WHERE search_addresses MATCH "
                  "'\"batchname\"'"),
            49);
  EXPECT_EQ(t.Int("SELECT COUNT(*) FROM search_addresses WHERE search_addresses MATCH "
                  "'\"batchname7\"'"),
            0);
  EXPECT_EQ(t.Int("SELECT COUNT(*) FROM search_addresses WHERE search_addresses MATCH "
                  "'\"oldname\"'"),
            0);
  EXPECT_EQ(count("newname"), 1);
  EXPECT_EQ(count("keptname"), 1);
  // The new rows came as one segment (the rewritten row's removal is the
  // other one), and the index holds what a rebuild from the rows holds.
  EXPECT_LE(segments(), before + 2);
  t.Exec("INSERT INTO search_addresses (search_addresses) VALUES ('integrity-check')");
  t.Exec("CREATE VIRTUAL TABLE temp.terms USING fts5vocab('main', 'search_addresses', 'row')");
  const std::string terms = t.Text(
      "SELECT group_concat(term || ':' || doc, ' ') FROM (SELECT * FROM temp.terms ORDER BY term)");
  t.Exec("INSERT INTO search_addresses (search_addresses) VALUES ('rebuild')");
  EXPECT_EQ(t.Text("SELECT group_concat(term || ':' || doc, ' ') FROM (SELECT * FROM temp.terms "
                   "ORDER BY term)"),
            terms);
}

TEST_P(SearchTest, EmptyQueriesFindNothing) {
  Mail("t_1", "2024-05-01T10:00:00Z", "hello", "world");
  for (auto [text, field] : std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                                             {" \t\u3000 ", ""},
                                                                             {"\"\" rest", "from"},
                                                                             {"\" \"", "to"},
                                                                             {"  ", "subject"}}) {
    SearchQuery q;
    q.Field = model::SearchField(field);
    EXPECT_TRUE(Page(text, q).empty()) << text;
    EXPECT_EQ(Count(text, q), 0) << text;
  }
}

TEST_P(SearchTest, FullTextThenMetadataPagesLoseAndRepeatNothing) {
  // Full-text matches (newest first t_f1, t_f2, t_both) and address-only
  // matches (t_m1, t_m2); t_both matches both ways and must come once.
  Mail("t_f1", "2024-05-05T10:00:00Z", "budget review", "see attached");
  Mail("t_f2", "2024-05-04T10:00:00Z", "plans", "the budget is tight");
  Mail("t_both", "2024-05-01T10:00:00Z", "budget", "x",
       R"([{"name":"Budget Office","email":"budget@corp.example"}])");
  Mail("t_m1", "2024-05-06T10:00:00Z", "hi", "nothing here",
       R"([{"name":"","email":"budget@corp.example"}])");
  Mail("t_m2", "2024-05-02T10:00:00Z", "hello", "nothing either",
       R"([{"name":"Budgets Team","email":"team@corp.example"}])");
  Mail("t_no", "2024-05-07T10:00:00Z", "unrelated", "words");
  // Participants are indexed too; keep the address-only threads out of the
  // index's participants so that only the metadata stage finds them.
  ASSERT_TRUE(search_.Index(Bg(), "m_t_m1", "hi", "", "nothing here"));
  ASSERT_TRUE(search_.Index(Bg(), "m_t_m2", "hello", "", "nothing either"));

  SearchQuery q;
  q.Limit = 2;
  EXPECT_EQ(AllPages("budget", q), (std::vector<std::string>{"t_f1/fts", "t_f2/fts", "t_both/fts",
                                                             "t_m1/fallback", "t_m2/fallback"}));
  EXPECT_EQ(Count("budget"), 5);

  // First page with room: metadata fills it, leaving out the full-text hits.
  q.Limit = 10;
  log_.clear();
  EXPECT_EQ(AllPages("budget", q), (std::vector<std::string>{"t_f1/fts", "t_f2/fts", "t_both/fts",
                                                             "t_m1/fallback", "t_m2/fallback"}));
  ASSERT_FALSE(log_.empty());
  EXPECT_TRUE(log_[0].starts_with("search: fts 3 threads in ")) << log_[0];
  EXPECT_NE(log_[0].find(", metadata fallback 2 in "), std::string::npos) << log_[0];

  // With enough full-text hits the metadata stage does not run.
  q.Limit = 2;
  log_.clear();
  Page("budget", q);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("search: fts 2 threads in ")) << log_[0];
  EXPECT_TRUE(log_[0].ends_with(" (fallback skipped)")) << log_[0];
}

TEST_P(SearchTest, TiedTimesPageByThreadID) {
  for (const char* id : {"t_c", "t_a", "t_d", "t_b"}) {
    Mail(id, "2024-05-01T10:00:00Z", "same minute", "tie");
  }
  SearchQuery q;
  q.Limit = 1;
  EXPECT_EQ(AllPages("tie", q),
            (std::vector<std::string>{"t_a/fts", "t_b/fts", "t_c/fts", "t_d/fts"}));
}

TEST_P(SearchTest, DefaultLimitIsFifty) {
  for (int i = 0; i < 55; ++i) {
    Mail("t_" + std::to_string(100 + i), "2024-05-01T10:00:" + std::to_string(10 + i / 2) + "Z",
         "weekly", "report");
  }
  for (int64_t limit : {0, -3}) {
    SearchQuery q;
    q.Limit = limit;
    EXPECT_EQ(Page("report", q).size(), 50u);
  }
  EXPECT_EQ(Count("report"), 55);
}

TEST_P(SearchTest, FieldsRestrictTheMatch) {
  Mail("t_subj", "2024-05-03T10:00:00Z", "invoice due", "pay soon");
  Mail("t_body", "2024-05-02T10:00:00Z", "reminder", "the invoice is attached");
  Mail("t_pref", "2024-05-01T10:00:00Z", "invoices", "many");
  struct Case {
    std::string field;
    std::string text;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "invoice", {"t_subj", "t_body", "t_pref"}},  // the last word is a prefix
           {"subject", "invoice", {"t_subj", "t_pref"}},
           {"body", "invoice", {"t_body"}},
           {"subject", "invoice due", {"t_subj"}},
           {"subject", "\"invoice", {"t_subj", "t_pref"}},  // a quote is only a character
           {"body", "invoice OR pay", {}},                  // operators are words
       }) {
    SearchQuery q;
    q.Field = model::SearchField(c.field);
    EXPECT_EQ(Threads(c.text, q), c.want) << c.field << ": " << c.text;
  }
}

TEST_P(SearchTest, FromAndToFields) {
  const std::string ann = R"([{"name":"Ann Lee","email":"ann@corp.example"}])";
  const std::string bob = R"([{"name":"Bob","email":"bob@corp.example"}])";
  Msg("t_1", "m_1a", "2024-05-01T10:00:00Z", "lunch", "tacos", ann, {"f_inbox"});
  Msg("t_1", "m_1b", "2024-05-01T11:00:00Z", "budget", "numbers", bob, {"f_inbox"});
  Mail("t_2", "2024-05-02T10:00:00Z", "budget", "more numbers", ann);
  Mail("t_3", "2024-05-03T10:00:00Z", "other", "text", ann);
  t_.Exec("UPDATE messages SET to_json = ? WHERE id = 'm_t_3'",
          R"([{"name":"Zed","email":"zed@corp.example"}])");

  SearchQuery from;
  from.Field = "from";
  // Person only: address-only, full-text style cursors, paged in order.
  from.Limit = 1;
  EXPECT_EQ(AllPages(model::JoinFieldQuery("Ann Lee", ""), from),
            (std::vector<std::string>{"t_3/fts", "t_2/fts", "t_1/fts"}));
  ASSERT_FALSE(log_.empty());
  EXPECT_TRUE(log_[0].starts_with("search: field from 1 threads in ")) << log_[0];
  from.Limit = 0;
  EXPECT_EQ(Count(model::JoinFieldQuery("ann", ""), from), 3);
  // Person and words: one message must hold both (t_1's budget mail is Bob's).
  EXPECT_EQ(Threads(model::JoinFieldQuery("ann", "budget"), from),
            (std::vector<std::string>{"t_2"}));
  EXPECT_EQ(Count(model::JoinFieldQuery("ann", "budget"), from), 1);

  SearchQuery to;
  to.Field = "to";
  EXPECT_EQ(Threads(model::JoinFieldQuery("zed", ""), to), (std::vector<std::string>{"t_3"}));
  EXPECT_TRUE(Threads(model::JoinFieldQuery("ann", ""), to).empty());
}

// The walk finds a thread's messages through the address rows, which follow
// a message into another thread.
TEST_P(SearchTest, AMessageMovedToAnotherThreadIsFoundThere) {
  const std::string ann = R"([{"name":"Ann Lee","email":"ann@corp.example"}])";
  Mail("t_1", "2024-05-01T10:00:00Z", "kiwi", "one", ann);
  Mail("t_2", "2024-05-02T10:00:00Z", "other", "two");
  t_.Exec("UPDATE messages SET thread_id = 't_2' WHERE id = 'm_t_1'");
  SearchQuery from;
  from.Field = "from";
  EXPECT_EQ(Threads(model::JoinFieldQuery("ann", ""), from), (std::vector<std::string>{"t_2"}));
  EXPECT_EQ(Threads("kiwi"), (std::vector<std::string>{"t_2"}));
  EXPECT_EQ(t_.Text("SELECT thread_id FROM search_address_text WHERE message_id = 'm_t_1'"), "t_2");
}

TEST_P(SearchTest, LikeCharactersInWordsAreLiteral) {
  Mail("t_pct", "2024-05-03T10:00:00Z", "a", "x",
       R"([{"name":"","email":"100%off@shop.example"}])");
  Mail("t_num", "2024-05-02T10:00:00Z", "b", "x",
       R"([{"name":"","email":"1000off@shop.example"}])");
  Mail("t_und", "2024-05-01T10:00:00Z", "c", "x", R"([{"name":"","email":"a_b@shop.example"}])");
  Mail("t_abb", "2024-04-30T10:00:00Z", "d", "x", R"([{"name":"","email":"axb@shop.example"}])");
  Mail("t_bsl", "2024-04-29T10:00:00Z", "e", "x",
       R"([{"name":"","email":"back\\slash@shop.example"}])");
  SearchQuery from;
  from.Field = "from";
  EXPECT_EQ(Threads("100%", from), (std::vector<std::string>{"t_pct"}));
  EXPECT_EQ(Threads("a_b", from), (std::vector<std::string>{"t_und"}));
  EXPECT_EQ(Threads("%", from), (std::vector<std::string>{"t_pct"}));
  EXPECT_EQ(Threads("_", from), (std::vector<std::string>{"t_und"}));
  EXPECT_EQ(Threads("k\\s", from), (std::vector<std::string>{"t_bsl"}));
  // Upper case in the query still finds lower-case addresses.
  EXPECT_EQ(Threads("A_B@SHOP", from), (std::vector<std::string>{"t_und"}));
}

// Address words match what a reader sees (display names and addresses, as
// decoded), never the keys and punctuation of the stored lists, and fold
// case in full Unicode whatever their length.
TEST_P(SearchTest, AddressWordsMatchNamesAndAddresses) {
  Mail("t_tj", "2024-05-03T10:00:00Z", "a", "x",
       R"([{"name":"Tom \u0026 Jerry","email":"tj@x.example"}])");
  Mail("t_lo", "2024-05-02T10:00:00Z", "b", "x", R"([{"name":"émile","email":"e@shop.example"}])");
  Mail("t_up", "2024-05-01T10:00:00Z", "c", "x", R"([{"name":"ÉMILE","email":"m@shop.example"}])");
  Mail("t_bad", "2024-04-30T10:00:00Z", "d", "x", "not a list");
  for (const char* id : {"m_t_tj", "m_t_lo", "m_t_up", "m_t_bad"}) {
    ASSERT_TRUE(search_.Index(Bg(), id, "", "", ""));
  }
  const std::vector<std::string> none;
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"email", none},
           {"name", none},
           {"\"", none},
           {"{", none},
           {"\\u0026", none},
           {"&", {"t_tj"}},
           {"tom & jerry", {"t_tj"}},
           {"ÉMILE", {"t_lo", "t_up"}},
           {"émile", {"t_lo", "t_up"}},
           {"É", {"t_lo", "t_up"}},  // shorter than the trigram index answers
           {"ÉM", {"t_lo", "t_up"}},
           {"@X", {"t_tj"}},
           {"not", none},
       }) {
    SearchQuery from;
    from.Field = "from";
    EXPECT_EQ(Threads(model::JoinFieldQuery(c.text, ""), from), c.want) << "from:" << c.text;
    EXPECT_EQ(Count(model::JoinFieldQuery(c.text, ""), from), static_cast<int64_t>(c.want.size()))
        << "from:" << c.text;
    // Free text: the address stage finds the same threads.
    std::vector<std::string> fallback;
    for (const SearchHit& h : Page(c.text)) fallback.push_back(h.ThreadID);
    EXPECT_EQ(fallback, c.want) << c.text;
  }

  // The address rows follow the message through changes and deletion.
  t_.Exec("UPDATE messages SET from_json = ? WHERE id = 'm_t_tj'",
          R"([{"name":"Zora","email":"z@x.example"}])");
  SearchQuery from;
  from.Field = "from";
  EXPECT_TRUE(Threads(model::JoinFieldQuery("jerry", ""), from).empty());
  EXPECT_EQ(Threads(model::JoinFieldQuery("zora", ""), from), (std::vector<std::string>{"t_tj"}));
  t_.Exec("DELETE FROM messages WHERE id = 'm_t_tj'");
  EXPECT_TRUE(Threads(model::JoinFieldQuery("zora", ""), from).empty());
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM search_address_text WHERE message_id = 'm_t_tj'"), 0);
  t_.Exec("INSERT INTO search_addresses (search_addresses) VALUES ('integrity-check')");
}

// A sender's first page is found by testing the newest threads' messages
// one by one, and what that walk leaves by the trigram index: both fold the
// two characters outside ASCII that the index folds into ASCII (KELVIN SIGN,
// LONG S), so a match is found the same whichever way reaches it.
TEST_P(SearchTest, AddressWalkFoldsAsTheIndexDoes) {
  search_.SetWalkBudget(1);  // hand over after the first batch of threads
  const std::string senders = R"([{"name":"\u212Aate \u017Fmith","email":"k@x.example"}])";
  Mail("t_new", "2024-06-01T10:00:00Z", "a", "x", senders);
  for (int i = 0; i < 300; ++i) {
    char at[32];
    snprintf(at, sizeof at, "2024-05-%02dT%02d:%02d:00Z", 2 + i / 60 % 27, i / 60, i % 60);
    Mail("t_" + std::to_string(i), at, "b", "x");
  }
  Mail("t_old", "2024-01-01T10:00:00Z", "c", "x", senders);
  SearchQuery from;
  from.Field = "from";
  from.Limit = 2;
  // "ſmith" is not ASCII, so the index alone answers it.
  for (const char* word : {"kate", "KATE SMITH", "smith", "ſmith"}) {
    EXPECT_EQ(Threads(model::JoinFieldQuery(word, ""), from),
              (std::vector<std::string>{"t_new", "t_old"}))
        << word;
    EXPECT_EQ(Count(model::JoinFieldQuery(word, ""), from), 2) << word;
  }
}

TEST_P(SearchTest, ScopeAndTrashOrSpam) {
  // t_in: the matching text is in a sent message, the thread's other message
  // is in the inbox. t_trash: matching message in inbox and trash. t_spam:
  // only in spam.
  Msg("t_in", "m_in1", "2024-05-03T10:00:00Z", "hello", "no match", "[]", {"f_inbox"});
  Msg("t_in", "m_in2", "2024-05-03T11:00:00Z", "re: hello", "kiwi", "[]", {"f_sent"});
  Mail("t_trash", "2024-05-02T10:00:00Z", "kiwi", "x", "[]", {"f_inbox", "f_trash"});
  Mail("t_spam", "2024-05-01T10:00:00Z", "kiwi", "x", "[]", {"f_spam"}, true);
  Mail("t_unread", "2024-04-30T10:00:00Z", "kiwi", "x", "[]", {"f_inbox"}, true);

  struct Case {
    std::string name;
    SearchQuery q;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"unscoped", {}, {"t_in", "t_unread"}},
      {"inbox", {.FolderID = "f_inbox"}, {"t_in", "t_unread"}},
      {"trash", {.FolderID = "f_trash"}, {"t_trash"}},
      {"spam", {.FolderID = "f_spam"}, {"t_spam"}},
      {"all inboxes", {.FolderID = "f_spam", .AllInboxes = true}, {"t_in", "t_trash", "t_unread"}},
      {"unread", {.UnreadOnly = true}, {"t_unread"}},
      {"unread spam", {.FolderID = "f_spam", .UnreadOnly = true}, {"t_spam"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Threads("kiwi", c.q), c.want) << c.name;
    EXPECT_EQ(Count("kiwi", c.q), static_cast<int64_t>(c.want.size())) << c.name;
  }
}

// A folder of 20,000 threads where one message in ten (2,000) holds the
// word. A scope planned as the set of the folder's threads probes every
// folder thread for every match and runs for minutes; planned from the
// matches the page and the count take a few thousand lookups. The deadline
// only guards against the slow plan: it stops the statement.
TEST(SearchScaleTest, ScopedSearchPlansFromTheMatches) {
  TestDB t;
  ASSERT_TRUE(t.ok());
  t.AddAccount("a_1", "me@example.com");
  for (const char* role : {"inbox", "archive", "trash", "spam"}) {
    t.Exec(
        "INSERT INTO folders (id, account_id, provider_id, name, role) VALUES (?, 'a_1', ?, ?, ?)",
        std::string("f_") + role, role, role, role);
  }
  // Ids in the store's own form, so an index row's rowid is the id's number.
  t.Exec(R"(
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
    INSERT INTO threads (id, account_id, provider_id, last_message_at, unread)
    SELECT printf('t_%016x', i * 2654435761), 'a_1', 'p' || i,
           strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 60, 'unixepoch'), i % 3 = 0 FROM n)");
  t.Exec(R"(
    INSERT INTO messages (id, account_id, thread_id, provider_id, from_json, subject, date, unread)
    SELECT 'm_' || substr(id, 3), 'a_1', id, provider_id,
           '[{"name":"Sam","email":"sam@example.com"}]', 'subject', last_message_at, unread
    FROM threads)");
  t.Exec(
      "INSERT INTO message_folders (message_id, folder_id) "
      "SELECT id, CASE WHEN rowid % 7 = 0 THEN 'f_archive' ELSE 'f_inbox' END FROM messages");
  t.Exec(R"(
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
    INSERT INTO search_docs (id, message_id, subject, participants, body)
    SELECT i * 2654435761, printf('m_%016x', i * 2654435761), 'subject', 'Sam',
           CASE WHEN i % 10 = 0 THEN 'kiwi harvest' ELSE 'plain words' END FROM n)");
  t.Exec("INSERT INTO search_index (search_index) VALUES ('rebuild')");
  ASSERT_EQ(t.Int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'kiwi'"), 2000);
  const int64_t in_inbox = t.Int(
      "SELECT COUNT(*) FROM search_index s JOIN message_folders mf ON mf.message_id = s.message_id "
      "WHERE search_index MATCH 'kiwi' AND mf.folder_id = 'f_inbox'");

  auto [ctx, cancel] = base::Context::WithTimeout(Bg(), std::chrono::seconds(30));
  Search search(t.db());
  for (bool inboxes : {false, true}) {
    SearchQuery q;
    q.FolderID = inboxes ? "" : "f_inbox";
    q.AllInboxes = inboxes;
    auto page = search.Page(ctx, "kiwi", q);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->size(), 50u);
    auto count = search.Count(ctx, "kiwi", q);
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, in_inbox);
  }
  cancel();
}

INSTANTIATE_TEST_SUITE_P(JoinAndWalk, SearchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "Join"; });

}  // namespace
}  // namespace varlo::repo
