// Local search over a few thousand generated threads, every scope and kind
// of query, compared with an answer worked out here from the rows
// themselves: the full-text matches come from the index, everything else
// (scopes, Trash and Spam, unread, the address words, the order and the
// split between the two stages) is decided in plain C++.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/model/search.h"
#include "internal/repo/search.h"
#include "internal/repo/testdb.h"
#include "internal/repo/text.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

struct Person {
  std::string name;
  std::string email;
};

struct Msg {
  std::string id;
  std::string thread;
  std::vector<std::string> folders;
  std::vector<Person> from, to, cc, bcc;
  // What a reader sees of the senders, of the other addresses, and of the
  // columns a plain query reads, made once: the answer key reads them for
  // every query in every scope.
  std::string from_text, to_text, columns_text;
};

struct Thread {
  std::string id;
  std::string at;
  bool unread = false;
};

const char* const kFirst[] = {"Alice", "Bruno", "Chloe", "Daniel", "Elena", "Farid", "Grace"};
const char* const kLast[] = {"Martin", "Okafor", "Schmidt", "Nakamura", "Rossi"};
const char* const kWords[] = {"meeting", "budget",  "review", "kiwi",  "launch", "invoice",
                              "travel",  "release", "agenda", "notes", "design", "quokka"};

std::string AddressJSON(const std::vector<Person>& people) {
  std::string out = "[";
  for (size_t i = 0; i < people.size(); ++i) {
    if (i) out += ",";
    out += R"({"name":")" + people[i].name + R"(","email":")" + people[i].email + R"("})";
  }
  return out + "]";
}

// What a reader sees of an address list.
std::string Readable(const std::vector<Person>& people) {
  std::string out;
  for (const Person& p : people) out += p.name + " " + p.email + " ";
  return ToLower(out);
}

// Run with the stages joining their matches, walking the threads in page
// order as they would at scale, and walking with a handover to the join
// after the first batch of threads whenever the page is not full by then, so
// both halves of a page are compared too, and joining in page order from the
// start, as a stage too sparse for a walk does at scale.
enum class Plans { kJoin, kWalk, kWalkThenJoin, kPageOrderJoin };

class SearchOracleTest : public ::testing::TestWithParam<Plans> {
 protected:
  static void SetUpTestSuite() { db_ = new Mailbox(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  struct Mailbox {
    TestDB t;
    std::map<std::string, std::string> role;  // folder id -> role
    std::map<std::string, Thread> threads;
    std::vector<Msg> messages;
    // The answer to each query in each scope, by its name: it does not
    // depend on the plan, so the plans after the first reuse it.
    std::map<std::string, std::vector<std::string>> expected;

    Mailbox() {
      std::mt19937 rng(17);
      t.AddAccount("a_1", "me@example.com");
      t.AddAccount("a_2", "me@work.example");
      for (const char* acct : {"a_1", "a_2"}) {
        for (const char* r : {"inbox", "archive", "sent", "trash", "spam", "drafts", "custom"}) {
          const std::string id = std::string("f_") + acct + "_" + r;
          t.Exec(
              "INSERT INTO folders (id, account_id, provider_id, name, role) VALUES (?, ?, ?, ?, "
              "?)",
              id, acct, r, r, r);
          role[id] = r;
        }
      }
      auto person = [&] {
        std::string first = kFirst[rng() % std::size(kFirst)];
        std::string last = kLast[rng() % std::size(kLast)];
        return Person{first + " " + last, ToLower(first + "." + last) + "@corp.example"};
      };
      const char* const roles[] = {"inbox", "inbox", "inbox", "inbox",  "archive",
                                   "sent",  "trash", "spam",  "custom", "drafts"};
      auto st = db::WithTx(Bg(), t.db(), [&](db::Tx& tx) -> base::Status {
        for (int i = 0; i < 3000; ++i) {
          Thread th;
          char buf[40];
          snprintf(buf, sizeof buf, "t_%016x", static_cast<unsigned>(rng()));
          th.id = buf;
          const std::string acct = i % 3 == 0 ? "a_2" : "a_1";
          const int n = 1 + static_cast<int>(rng() % 3);
          std::string at;
          for (int k = 0; k < n; ++k) {
            Msg m;
            snprintf(buf, sizeof buf, "m_%08x%08x", static_cast<unsigned>(rng()),
                     static_cast<unsigned>(rng()));
            // A few ids not in the store's form, as older rows have.
            m.id = i % 97 == 0 ? "legacy-" + std::to_string(i) + "-" + std::to_string(k) : buf;
            m.thread = th.id;
            m.folders.push_back("f_" + acct + "_" + roles[rng() % std::size(roles)]);
            if (rng() % 8 == 0) m.folders.push_back("f_" + acct + "_" + roles[rng() % 7]);
            std::sort(m.folders.begin(), m.folders.end());
            m.folders.erase(std::unique(m.folders.begin(), m.folders.end()), m.folders.end());
            m.from = {person()};
            m.to = {person()};
            if (rng() % 3 == 0) m.cc = {person()};
            if (rng() % 5 == 0) m.bcc = {person()};
            snprintf(buf, sizeof buf, "2024-%02u-%02uT%02u:%02u:00Z", 1 + rng() % 12,
                     1 + rng() % 28, rng() % 24, rng() % 60);
            const std::string date = buf;
            at = std::max(at, date);
            const bool unread = rng() % 4 == 0;
            th.unread = th.unread || unread;
            std::string subject, body;
            for (int w = 0; w < 3; ++w) subject += std::string(kWords[rng() % 6]) + " ";
            for (int w = 0; w < 8; ++w) body += std::string(kWords[rng() % 11]) + " ";
            if (rng() % 300 == 0) body += "quokka";
            TRY(tx.Exec(Bg(),
                        "INSERT INTO threads (id, account_id, provider_id, last_message_at) "
                        "VALUES (?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
                        th.id, acct, th.id, date));
            TRY(tx.Exec(Bg(),
                        "INSERT INTO messages (id, account_id, thread_id, provider_id, from_json, "
                        "to_json, cc_json, bcc_json, subject, date, unread) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        m.id, acct, th.id, m.id, AddressJSON(m.from), AddressJSON(m.to),
                        AddressJSON(m.cc), AddressJSON(m.bcc), subject, date, unread));
            for (const std::string& f : m.folders) {
              TRY(tx.Exec(Bg(), "INSERT INTO message_folders (message_id, folder_id) VALUES (?, ?)",
                          m.id, f));
            }
            // Some rows are indexed without their participants, so that the
            // address stage finds what the index does not.
            const std::string participants =
                rng() % 3 == 0 ? "" : m.from[0].name + " " + m.from[0].email;
            TRY(indexMessage(Bg(), tx, m.id, subject, participants, body));
            m.from_text = Readable(m.from);
            m.to_text = Readable(m.to) + Readable(m.cc) + Readable(m.bcc);
            m.columns_text = Readable(m.from) + "\n" + Readable(m.to) + "\n" + Readable(m.cc);
            messages.push_back(std::move(m));
          }
          th.at = at;
          TRY(tx.Exec(Bg(), "UPDATE threads SET last_message_at = ?, unread = ? WHERE id = ?", at,
                      th.unread, th.id));
          threads[th.id] = th;
        }
        return base::Ok();
      });
      EXPECT_TRUE(st) << st.error().text();
    }
  };

  // The threads a query finds, in page order, each with its stage.
  std::vector<std::string> Expected(const std::string& text, const SearchQuery& q) {
    Mailbox& mb = *db_;
    const std::string& field = q.Field.value;
    std::string match_text = text, address_text;
    bool address_only = false;
    if (field == "from" || field == "to") {
      auto [value, rest] = model::SplitFieldQuery(q.Field, text);
      address_text = value;
      match_text = rest;
      address_only = rest.empty();
    }
    std::set<std::string> fts;
    if (!address_only) {
      std::string expr;
      std::vector<std::string> words;
      for (size_t p = 0; p < match_text.size();) {
        size_t e = match_text.find(' ', p);
        if (e == std::string::npos) e = match_text.size();
        if (e > p) words.push_back(match_text.substr(p, e - p));
        p = e + 1;
      }
      for (size_t i = 0; i < words.size(); ++i) {
        if (i) expr += " ";
        if (field == "subject" || field == "body") expr += field + " : ";
        expr += "\"" + words[i] + "\"" + (i + 1 == words.size() ? "*" : "");
      }
      auto rows = mb.t.db().Query(
          Bg(), "SELECT message_id FROM search_index WHERE search_index MATCH ?", expr);
      EXPECT_TRUE(rows);
      while (rows && rows->Next()) {
        std::string id;
        (void)rows->Scan(id);
        fts.insert(id);
      }
    }
    auto words_in = [](const std::string& words, const std::string& hay) {
      for (size_t p = 0; p < words.size();) {
        size_t e = words.find(' ', p);
        if (e == std::string::npos) e = words.size();
        if (e > p && hay.find(ToLower(words.substr(p, e - p))) == std::string::npos) return false;
        p = e + 1;
      }
      return true;
    };
    auto in_trash_or_spam = [&](const Msg& m) {
      for (const std::string& f : m.folders) {
        if (mb.role[f] == "trash" || mb.role[f] == "spam") return true;
      }
      return false;
    };
    const bool unscoped = !q.AllInboxes && q.FolderID.empty();
    std::set<std::string> in_scope;  // threads the folder or inbox scope admits
    for (const Msg& m : mb.messages) {
      for (const std::string& f : m.folders) {
        if (q.AllInboxes ? mb.role[f] == "inbox"
                         : f == q.FolderID && (mb.role[f] == "trash" || mb.role[f] == "spam" ||
                                               !in_trash_or_spam(m))) {
          in_scope.insert(m.thread);
        }
      }
    }
    std::set<std::string> stage1, stage2;
    for (const Msg& m : mb.messages) {
      const Thread& th = mb.threads[m.thread];
      if (q.UnreadOnly && !th.unread) continue;
      if (unscoped ? in_trash_or_spam(m) : !in_scope.contains(m.thread)) continue;
      const std::string& from = m.from_text;
      const std::string& to = m.to_text;
      auto address_words_in = [&](const std::string& hay) {
        for (size_t p = 0; p < address_text.size();) {
          size_t e = address_text.find(' ', p);
          if (e == std::string::npos) e = address_text.size();
          if (e > p && hay.find(ToLower(address_text.substr(p, e - p))) == std::string::npos)
            return false;
          p = e + 1;
        }
        return true;
      };
      const bool address_ok = field == "from" ? address_words_in(from)
                              : field == "to" ? address_words_in(to)
                                              : true;
      if (address_only) {
        if (address_ok) stage1.insert(m.thread);
        continue;
      }
      if (fts.contains(m.id) && address_ok) stage1.insert(m.thread);
      if (field.empty()) {
        // Every word in one of the columns; a word holds no blank, so the
        // joined text gives the same answer.
        if (words_in(text, m.columns_text)) stage2.insert(m.thread);
      }
    }
    auto ordered = [&](const std::set<std::string>& ids, const char* tag) {
      std::vector<const Thread*> ts;
      for (const std::string& id : ids) ts.push_back(&mb.threads[id]);
      std::sort(ts.begin(), ts.end(), [](const Thread* a, const Thread* b) {
        return a->at != b->at ? a->at > b->at : a->id < b->id;
      });
      std::vector<std::string> out;
      for (const Thread* t : ts) out.push_back(t->id + tag);
      return out;
    };
    std::vector<std::string> out = ordered(stage1, "/fts");
    for (const std::string& id : stage1) stage2.erase(id);
    for (std::string& s : ordered(stage2, "/fallback")) out.push_back(std::move(s));
    return out;
  }

  static Mailbox* db_;
};

SearchOracleTest::Mailbox* SearchOracleTest::db_ = nullptr;

TEST_P(SearchOracleTest, EveryScopeAndQueryMatchesTheRows) {
  ASSERT_TRUE(db_->t.ok());
  Search search(db_->t.db());
  if (GetParam() != Plans::kJoin) search.SetWalkThreshold(0);
  if (GetParam() == Plans::kWalkThenJoin) search.SetWalkBudget(1);
  if (GetParam() == Plans::kPageOrderJoin) search.SetWalkStart(WalkStart::kNever);
  struct QueryCase {
    std::string text;
    std::string field;
  };
  const std::vector<QueryCase> queries = {
      {"meeting", ""},        // most threads
      {"quokka", ""},         // a handful
      {"zebra", ""},          // nothing
      {"rev", ""},            // a prefix
      {"budget launch", ""},  // two words
      {"artin", ""},          // inside a name: the address stage only
      {"okafor@corp", ""},    // an address part
      {model::JoinFieldQuery("alice.martin@corp.example", ""), "from"},
      {model::JoinFieldQuery("Grace", ""), "from"},
      {model::JoinFieldQuery("rossi", "kiwi"), "from"},
      {model::JoinFieldQuery("Chloe Okafor", ""), "to"},
      {"kiwi", "subject"},
      {"notes", "body"},
  };
  // Each kind of scope: none, every inbox, a plain folder, Trash and Spam
  // (which keep their own members), unread only.
  std::vector<SearchQuery> scopes = {
      {},
      {.AllInboxes = true},
      {.FolderID = "f_a_1_inbox"},
      {.FolderID = "f_a_1_archive"},
      {.FolderID = "f_a_1_trash"},
      {.FolderID = "f_a_1_spam"},
      {.UnreadOnly = true},
      {.AllInboxes = true, .UnreadOnly = true},
      {.FolderID = "f_a_1_inbox", .UnreadOnly = true},
  };
  for (const QueryCase& c : queries) {
    for (SearchQuery q : scopes) {
      q.Field = model::SearchField(c.field);
      const std::string name = c.field + ":" + c.text + " in " +
                               (q.AllInboxes ? "all inboxes" : q.FolderID) +
                               (q.UnreadOnly ? " unread" : "");
      auto [known, fresh] = db_->expected.try_emplace(name);
      if (fresh) known->second = Expected(c.text, q);
      const std::vector<std::string>& want = known->second;
      // A first page alone, as an older page asked for it (fifty threads)
      // and as the results window does (two hundred): the walk's batches
      // and its handover depend on the page's size.
      for (const int64_t size : {50, 200}) {
        q.Limit = size;
        auto first = search.Page(Bg(), c.text, q);
        ASSERT_TRUE(first) << name << ": " << first.error().text();
        std::vector<std::string> got_first;
        for (const SearchHit& h : *first) {
          got_first.push_back(h.ThreadID + (h.Fallback ? "/fallback" : "/fts"));
        }
        EXPECT_EQ(got_first, std::vector<std::string>(
                                 want.begin(), want.begin() + std::min<size_t>(size, want.size())))
            << name << ", first " << size;
      }
      q.Limit = 400;
      std::vector<std::string> got;
      for (int page = 0; page < 100; ++page) {
        auto hits = search.Page(Bg(), c.text, q);
        ASSERT_TRUE(hits) << name << ": " << hits.error().text();
        if (hits->empty()) break;
        for (const SearchHit& h : *hits) {
          got.push_back(h.ThreadID + (h.Fallback ? "/fallback" : "/fts"));
        }
        q.After = hits->back().Cursor();
      }
      EXPECT_EQ(got, want) << name;
      q.After.reset();
      auto n = search.Count(Bg(), c.text, q);
      ASSERT_TRUE(n) << name << ": " << n.error().text();
      EXPECT_EQ(*n, static_cast<int64_t>(want.size())) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(JoinAndWalk, SearchOracleTest,
                         ::testing::Values(Plans::kJoin, Plans::kWalk, Plans::kWalkThenJoin,
                                           Plans::kPageOrderJoin),
                         [](const auto& info) {
                           switch (info.param) {
                             case Plans::kJoin:
                               return "Join";
                             case Plans::kWalk:
                               return "Walk";
                             case Plans::kWalkThenJoin:
                               return "WalkThenJoin";
                             default:
                               return "PageOrderJoin";
                           }
                         });

}  // namespace
}  // namespace varlo::repo
