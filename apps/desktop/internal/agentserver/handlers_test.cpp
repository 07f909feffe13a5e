// The agent methods through the real socket server, over a real database
// file, the real thread, search, folder, contact, access and action
// services; only the providers (server search, attachment downloads, body
// fetches) are stand-ins.
#include "internal/agentserver/handlers.h"

#include <future>
#include <set>

#include <fmt/ranges.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentserver/backend.h"
#include "internal/agentserver/server.h"
#include "internal/agentserver/sockettest.h"
#include "internal/repo/contacts.h"
#include "internal/repo/search.h"
#include "internal/service/actions/actionstest.h"

namespace varlo::agentserver {
namespace {

using agentapi::Json;
using repo::testing::Bg;
using ::testing::HasSubstr;

// Stores a body on fetch, as the sync engine would.
class FetchingReader final : public ThreadReader {
 public:
  // Holds the wrapped reader by shared pointer but the database by plain address, so the database
  // has to outlive this object.
  FetchingReader(std::shared_ptr<ThreadReader> real, db::DB& db)
      : real_(std::move(real)), db_(&db) {}
  // Counts the fetch and writes a plain-text body such as "fetched m-r2" with no HTML. The body
  // goes to the database and not to the caller, so it shows up when the thread is read through Get
  // afterwards.
  base::Status FetchMessageBody(const std::string& id) override {
    ++fetches;
    return repo::Messages(*db_).SetBody(Bg(), {id, "", "fetched " + id});
  }
  base::Result<service::ThreadDetail> Get(const std::string& id) override { return real_->Get(id); }
  base::Result<std::vector<repo::ThreadListItem>> List(
      const service::ThreadListInput& in) override {
    return real_->List(in);
  }
  // Atomic because the server's tasks raise it while the test's own thread reads it.
  std::atomic<int> fetches = 0;

 private:
  std::shared_ptr<ThreadReader> real_;
  db::DB* db_;
};

// The actions, failing for chosen threads.
class FailingTriager final : public Triager {
 public:
  // Keeps the address alone, so the actions have to outlive this object.
  explicit FailingTriager(service::Actions& a) : a_(&a) {}
  // Thread ids for which Archive fails; the other actions ignore the set. The transparent
  // comparison lets a string_view be looked up without building a string. No lock guards it, so
  // fill it before the server starts.
  std::set<std::string, std::less<>> fail;
  base::Result<std::string> Archive(std::string_view id, std::string_view viewed) override {
    // A plain error and not an agent error: the agent is told "internal", which lets a test check
    // that this text stays out of both the answer and the log.
    if (fail.contains(id)) return base::Error::New("archive: disk I/O error");
    return a_->Archive(id, viewed);
  }
  base::Status MarkRead(std::string_view id) override { return a_->MarkRead(id); }
  base::Result<std::string> MarkUnread(std::string_view id) override { return a_->MarkUnread(id); }
  base::Result<std::string> Move(const service::MoveInput& in) override { return a_->Move(in); }
  base::Result<std::string> Snooze(std::string_view id, std::string_view at) override {
    return a_->Snooze(id, at);
  }
  base::Result<std::string> Trash(std::string_view id, std::string_view viewed) override {
    return a_->Trash(id, viewed);
  }
  base::Result<std::string> Unsnooze(std::string_view id) override { return a_->Unsnooze(id); }

 private:
  service::Actions* a_;
};

// Answers with a path built from the id and writes no file, so a test can check the path but not
// open it.
class Downloads final : public AttachmentDownloader {
 public:
  base::Result<std::string> Download(const std::string& id) override {
    return "/data/varlo/attachments/" + id + "/report.pdf";
  }
};

// Accounts: a1 and a5 "act", a2 and a4 "read", a3 "none".
class World {
 public:
  // Sets up accounts and folders first, then access levels, then the backend, and last swaps the
  // test's own pieces into that backend. No server runs until Start, so a test can still change
  // the backend before it.
  World() {
    for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) {
      w.Account(id, "imap", {{"archive", "Archive"}, {"trash", "Trash"}});
    }
    w.Build();
    agents = std::make_unique<service::Agents>(db(), service::CtxFn());
    // Comes before the levels below. a1 and a5 are given no level by name and keep the one that
    // this first enabling brings, while an account added later starts at "none".
    EXPECT_TRUE(agents->SetAgentAccessEnabled(true));
    EXPECT_TRUE(agents->SetAgentAccessLevel("a2", "read"));
    EXPECT_TRUE(agents->SetAgentAccessLevel("a3", "none"));
    EXPECT_TRUE(agents->SetAgentAccessLevel("a4", "read"));

    // One database serves as both the reading and the writing handle, so what a test stores is
    // visible to the handlers at once.
    backend = newAgentBackend({.ro = &db(),
                               .rw = &db(),
                               .runner = w.h.runner.get(),
                               .accounts = [this] { return repo::Accounts(db()).List(Bg()); },
                               .agents = agents.get(),
                               .actions = w.actions.get(),
                               .serverSearch =
                                   [this](const ServerSearchInput& in) {
                                     // Searches arrive on the server's tasks, so the record is
                                     // written under the lock. The lookup below throws for an
                                     // account without an entry: a test has to fill `server_hits`
                                     // for each account that a server search may reach.
                                     std::lock_guard l(mu);
                                     searched.push_back(in);
                                     return server_hits.at(in.AccountID);
                                   },
                               .attachments = std::make_shared<Downloads>()});
    // Wraps the reader that newAgentBackend made, so it has to be built before the next line
    // replaces that reader. The extra pointer kept here lets tests read the fetch count.
    reader = std::make_shared<FetchingReader>(backend.Threads, db());
    backend.Threads = reader;
    triager = std::make_shared<FailingTriager>(*w.actions);
    backend.Triage = triager;
    backend.Clock = [this] { return w.h.clockNow(); };
    // Limiter time stands still unless a test moves it; waits return at once.
    backend.Limiter = std::make_shared<Limiter>(
        [this] { return w.h.clockNow(); },
        [](const base::Context&, std::chrono::nanoseconds) { return base::Ok(); });
  }
  // Drops the server first, while the database, the services and the members that its handlers
  // reach through `this` are still alive.
  ~World() { server.reset(); }

  db::DB& db() { return w.h.t.db(); }

  // Serves a copy of `backend` as it is now. Replacing a member of `backend` after this call no
  // longer reaches the handlers, but changes to `server_hits`, to access levels and to the
  // database do, as those are reached through pointers.
  void Start(Handlers extra = {}) {
    Handlers table = MakeHandlers(backend);
    // An extra handler with the name of a built-in method replaces it.
    for (auto& [name, h] : extra) table[name] = h;
    auto s = Server::Start({dir.Socket(),
                            "1.0",
                            std::move(table),
                            NewGate({[this] { return agents->AgentAccessEnabled(); }}),
                            {}});
    // A failed assertion leaves this function but not the test that called it, so the test would
    // go on with `server` still null.
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    // Set after the server is stored, because the callback uses it. From here on, turning agent
    // access off also closes the open connections.
    agents->setOnDisable([this] { server->CloseConnections(); });
  }

  // One exchange; the whole answer, or {"unanswered": true}.
  Json Call(std::string method, std::optional<Json> params = std::nullopt, std::string agent = "") {
    // The request id is 1 throughout, as one exchange carries a single request. An empty answer
    // means that the connection closed without a reply, which is told apart from an error reply
    // below.
    std::string line = agentapi::EncodeLine(
        agentapi::Request{1, std::move(method), std::move(params), std::move(agent), ""});
    std::string answer = testing::Exchange(dir.Socket(), line);
    if (answer.empty()) return Json{{"unanswered", true}};
    return Json::parse(answer);
  }
  // For calls that should succeed. An unexpected error is reported with the whole answer, and the
  // test goes on with a null value because such an answer has no "result".
  Json Result(std::string method, std::optional<Json> params = std::nullopt) {
    Json r = Call(method, params);
    EXPECT_FALSE(r.contains("error")) << method << " " << r.dump();
    return r.value("result", Json());
  }
  // "code: message" of an answer's error, or "ok".
  static std::string Outcome(const Json& r) {
    if (!r.contains("error")) return "ok";
    return r["error"]["code"].get<std::string>() + ": " + r["error"]["message"].get<std::string>();
  }

  // A thread "t-<pid>" of one message "m-<pid>" at the given minute, in the
  // given folders (local ids), with a stored body unless both are empty.
  std::string Thread(const std::string& account, const std::string& pid, int minute,
                     std::vector<std::string> folders, std::string text = "hello",
                     std::string html = "") {
    // The row starts with nothing but its ids. AddMessage then stores the message and has the row
    // recomputed from it.
    model::Thread t{.ID = "t-" + pid, .AccountID = account, .ProviderID = pid};
    EXPECT_TRUE(repo::Threads(db()).Upsert(Bg(), t));
    AddMessage(account, t.ID, pid, minute, std::move(folders), text, html);
    return t.ID;
  }
  void AddMessage(const std::string& account, const std::string& thread, const std::string& pid,
                  int minute, std::vector<std::string> folders, const std::string& text,
                  const std::string& html = "") {
    // Minutes count from midnight UTC: 75 gives 01:15, and values above 1439 would give an hour
    // that no day has. The messages are all unread and from one sender, so tests tell threads
    // apart by id, time and folder.
    model::Message m{.ID = "m-" + pid,
                     .AccountID = account,
                     .ThreadID = thread,
                     .ProviderID = pid,
                     .From = {{"Zed", "zed@example.org"}},
                     .To = {{"", account + "@example.com"}},
                     .Subject = "Invoice " + pid,
                     .Date = base::Sprintf("2026-12-01T%02d:%02d:00Z", minute / 60, minute % 60),
                     .Unread = true,
                     .FolderIDs = std::move(folders)};
    EXPECT_TRUE(repo::Messages(db()).Insert(Bg(), m));
    // With neither text nor HTML no body row is written. The thread tests rely on that to get a
    // message whose body still has to be fetched.
    if (!text.empty() || !html.empty()) {
      EXPECT_TRUE(repo::Messages(db()).SetBody(Bg(), {m.ID, html, text}));
    }
    // The index receives the plain text alone, so words that occur only in `html` are not found by
    // a search. The sender text is what a "from" search matches.
    EXPECT_TRUE(repo::Search(db()).Index(Bg(), m.ID, m.Subject, "Zed zed@example.org", text));
    // Last, so that the thread's dates, counts and unread state take in the message just stored.
    EXPECT_TRUE(repo::Threads(db()).Recompute(Bg(), thread));
  }
  static std::string Inbox(const std::string& account) { return "f-" + account + "-inbox"; }
  // Keeps the order of the answer, so comparing the result with a list also checks the sorting.
  static std::vector<std::string> Ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& t : list) out.push_back(t["id"]);
    return out;
  }

  // Declared first and so destroyed last: the services, the reader and the triager below keep
  // addresses into it.
  service::testing::ActionsWorld w;
  std::unique_ptr<service::Agents> agents;
  Backend backend;
  std::shared_ptr<FetchingReader> reader;
  std::shared_ptr<FailingTriager> triager;
  std::mutex mu;
  // What the provider answers, by account id: either rows or an error.
  std::map<std::string, base::Result<std::vector<repo::ThreadListItem>>> server_hits;
  // The provider searches in the order they arrived, one entry per account and call. Tests clear
  // it before they count again.
  std::vector<ServerSearchInput> searched;
  testing::TempDir dir;
  std::unique_ptr<Server> server;
};

// Runs seven methods against one account of each level and compares the error codes. Reading
// methods pass with "act" and "read"; triage passes with "act" alone.
TEST(AgentMethodsTest, AnswersPerAccessLevel) {
  World x;
  // Ids follow from the account: a1 gets thread "t-pa1", message "m-pa1" and attachment "at-a1".
  // The cases below can therefore build their parameters from the account id.
  for (const char* a : {"a1", "a2", "a3"}) {
    x.Thread(a, std::string("p") + a, 1, {World::Inbox(a)});
    ASSERT_TRUE(repo::Messages(x.db()).ReplaceAttachments(
        Bg(), std::string("m-p") + a,
        {{.ID = std::string("at-") + a, .ProviderPartID = "2", .Filename = "report.pdf"}}));
  }
  x.Start();
  // One method with its parameters for a given account and the codes expected for a1, a2 and a3,
  // in that order.
  struct Case {
    std::string method;
    std::function<Json(const std::string& account)> params;
    std::string act, read, none;  // the outcome's code per level
  };
  auto email = [](const std::string& a) { return a + "@example.com"; };
  const Case cases[] = {
      {"folders",
       [&](auto a) {
         return Json{{"account", email(a)}};
       },
       "ok", "ok", "access_denied"},
      {"list",
       [&](auto a) {
         return Json{{"account", email(a)}};
       },
       "ok", "ok", "access_denied"},
      {"search",
       [&](auto a) {
         return Json{{"account", email(a)}, {"query", "invoice"}};
       },
       "ok", "ok", "access_denied"},
      {"contacts",
       [&](auto a) {
         return Json{{"account", email(a)}};
       },
       "ok", "ok", "access_denied"},
      {"thread",
       [&](auto a) {
         return Json{{"id", "t-p" + a}};
       },
       "ok", "ok", "access_denied"},
      {"attachment.save",
       [&](auto a) {
         return Json{{"id", "at-" + a}};
       },
       "ok", "ok", "access_denied"},
      // Triage answers per thread.
      {"triage",
       [&](auto a) {
         return Json{{"action", "read"}, {"ids", {"t-p" + a}}};
       },
       "ok", "access_denied", "access_denied"},
  };
  for (const Case& c : cases) {
    const std::pair<std::string, std::string> levels[] = {
        {"a1", c.act}, {"a2", c.read}, {"a3", c.none}};
    for (const auto& [account, want] : levels) {
      SCOPED_TRACE(c.method + " " + account);
      Json r = x.Call(c.method, c.params(account));
      std::string got = r.contains("error") ? r["error"]["code"].get<std::string>() : "ok";
      // Triage reports a refused thread inside a successful answer, so the code is taken from the
      // first thread's error. Without this step a denied triage would count as "ok".
      if (c.method == "triage" && got == "ok" && !r["result"]["threads"][0]["ok"]) {
        got = r["result"]["threads"][0]["error"]["code"];
      }
      EXPECT_EQ(got, want) << r.dump();
    }
  }
  // Asking for the whole text, quoted history included, needs no more than the "read" level.
  EXPECT_EQ(World::Outcome(x.Call("thread", Json{{"id", "t-pa2"}, {"full", true}})), "ok");
  // The loop compares codes alone; this pins the wording once, with the level the account has and
  // the one the command needs.
  EXPECT_EQ(
      World::Outcome(x.Call("folders", Json{{"account", "a3@example.com"}})),
      R"(access_denied: Agents have "None" access to a3@example.com, and this command needs "Read only". Ask the user to change it in Varlo > Settings > AI.)");

  // With the switch off every method is refused, but an unknown one is
  // still reported as such.
  ASSERT_TRUE(x.agents->SetAgentAccessEnabled(false));
  // The parameters are a1's, whose level permits all these methods, so a refusal can come from the
  // switch alone.
  for (const Case& c : cases) {
    EXPECT_EQ(x.Call(c.method, c.params("a1"))["error"]["code"], "agent_access_off") << c.method;
  }
  EXPECT_EQ(x.Call("accounts")["error"]["code"], "agent_access_off");
  EXPECT_EQ(x.Call("draft.sign")["error"]["code"], "unknown_method");
}

TEST(AgentMethodsTest, AccountsAndFolders) {
  World x;
  x.w.h.AddAccount("a6");  // no folders; level "none" (added after the first enabling)
  // A folder below another one. Its answer carries "parent_id", while the inbox, which has no
  // parent, leaves the key out instead of sending it empty.
  ASSERT_TRUE(repo::Folders(x.db()).Upsert(Bg(), {.ID = "f-a1-receipts",
                                                  .AccountID = "a1",
                                                  .ProviderID = "Archive/Receipts",
                                                  .Name = "Receipts",
                                                  .ParentID = "f-a1-archive",
                                                  .Role = "custom"}));
  x.Start();
  // "accounts" reads no parameters, so an odd one does no harm here. The last check of this test
  // shows "folders" refusing an unknown option.
  Json accounts = x.Result("accounts", Json{{"ignored", 1}});
  ASSERT_EQ(accounts.size(), 6u);
  // Comparing the dumped text also fixes the order of the keys. An account that agents may not use
  // is still listed, with its level.
  EXPECT_EQ(accounts[2].dump(),
            R"({"email":"a3@example.com","name":"","kind":"imap","status":"ok","access":"none"})");
  EXPECT_EQ(accounts[1]["access"], "read");
  EXPECT_EQ(accounts[5]["access"], "none");

  // The address is matched without its surrounding spaces and in any letter case.
  Json folders = x.Result("folders", Json{{"account", " A1@Example.COM "}});
  // Looked up by id, so the order of the folders is left open.
  std::map<std::string, Json> by_id;
  for (const Json& f : folders) by_id[f["id"]] = f;
  EXPECT_FALSE(by_id.at("f-a1-inbox").contains("parent_id"));
  EXPECT_EQ(
      by_id.at("f-a1-receipts").dump(),
      R"({"id":"f-a1-receipts","name":"Receipts","role":"custom","parent_id":"f-a1-archive","unread_count":0,"total_count":0})");

  // a6 was at "none" above. Once readable, an account without folders answers with an empty list,
  // not with an error or null.
  ASSERT_TRUE(x.agents->SetAgentAccessLevel("a6", "read"));
  EXPECT_EQ(x.Call("folders", Json{{"account", "a6@example.com"}})["result"].dump(), "[]");
  EXPECT_EQ(
      World::Outcome(x.Call("folders", Json{{"account", "zed@example.com"}})),
      "not_found: Varlo has no account zed@example.com. Run `varlo-cli accounts` to list them.");
  EXPECT_EQ(World::Outcome(x.Call("folders", Json{{"account", "a1@example.com"}, {"x", 1}})),
            R"(invalid_input: The command's options could not be read: unknown option "x")");
}

// Checks that offset and limit count rows before the unreadable ones are removed. A page can
// therefore come back shorter than its limit, or empty, while more rows follow.
TEST(AgentMethodsTest, ListPagesAndFolders) {
  World x;
  // Every inbox together, newest first: a readable thread of a1 or a2 at
  // even minutes, an unreadable one of a3 at every third.
  std::vector<std::pair<std::string, bool>> newest_first;  // id, readable
  // The test for three comes first: minute 6 goes to a3, 4 to a1 and 5 to a2. That gives ten
  // threads per account. Inserting at the front keeps the newest first.
  for (int m = 1; m <= 30; ++m) {
    std::string account = m % 3 == 0 ? "a3" : m % 2 == 0 ? "a1" : "a2";
    std::string id = x.Thread(account, "p" + std::to_string(m), m, {World::Inbox(account)});
    newest_first.insert(newest_first.begin(), {id, account != "a3"});
  }
  // In no inbox, so it must not appear in the pages over all inboxes. The folder cases below find
  // it by the archive's name and id.
  x.Thread("a1", "old", 0, {"f-a1-archive"});
  x.Start();
  // The expected page: `n` rows from `from`, of which the readable ones stay. From 0 with 25 rows
  // it spans minutes 30 down to 6, drops the nine that are multiples of three and leaves 16 ids.
  auto readable = [&](size_t from, size_t n) {
    std::vector<std::string> out;
    for (size_t i = from; i < std::min(from + n, newest_first.size()); ++i) {
      if (newest_first[i].second) out.push_back(newest_first[i].first);
    }
    return out;
  };

  // Without parameters the answer is the first 25 rows of every inbox.
  EXPECT_EQ(World::Ids(x.Result("list")), readable(0, 25));
  EXPECT_EQ(World::Ids(x.Result("list", Json{{"offset", 10}, {"limit", 5}})), readable(10, 5));
  // A negative offset counts as zero.
  EXPECT_EQ(World::Ids(x.Result("list", Json{{"offset", -4}, {"limit", 2}})), readable(0, 2));
  // "inbox" needs no account and matches in any letter case. Offset 28 leaves the two oldest rows,
  // minutes 2 and 1, both readable.
  EXPECT_EQ(World::Ids(x.Result("list", Json{{"folder", "INBOX"}, {"offset", 28}})),
            readable(28, 25));
  // The deepest offset that is still allowed: past the end it gives an empty list, whereas one
  // more is an error below.
  EXPECT_EQ(x.Result("list", Json{{"offset", 10000}}).dump(), "[]");
  // The newest thread is a3's: a page of one holds nothing to read.
  EXPECT_EQ(x.Result("list", Json{{"limit", 1}}).dump(), "[]");
  // The page of two holds p30 and p29. The first is a3's and falls out, so index 0 is p29, which
  // belongs to a2 because 29 is odd and no multiple of three.
  Json first = x.Result("list", Json{{"limit", 2}})[0];
  EXPECT_EQ(
      first.dump(),
      R"({"id":"t-p29","account":"a2@example.com","subject":"Invoice p29","participants":"Zed","snippet":"","last_message_at":"2026-12-01T00:29:00Z","message_count":1,"unread":true,"has_attachments":false,"has_draft":false})");

  struct Case {
    Json params;
    std::string want;  // ids joined, or the error
  };
  const std::string too_deep = "invalid_input: --offset must be at most 10000.";
  // The second offset is the largest unsigned 64-bit number. Wrapped into a signed one it would be
  // -1 and pass as the first page, so it has to be refused as too deep. Numbers given as text and
  // fractions are refused, not rounded. A folder id works without an account, a folder name does
  // not, and an id from an account at "none" gives the access error.
  const Case cases[] = {
      {{{"offset", 10001}}, too_deep},
      {{{"offset", 18446744073709551615u}}, too_deep},
      {{{"limit", "5"}},
       R"(invalid_input: The command's options could not be read: json: option "limit" must be a whole number)"},
      {{{"limit", 2.5}},
       R"(invalid_input: The command's options could not be read: json: option "limit" must be a whole number)"},
      {{{"account", "a1@example.com"}, {"folder", "ARCHIVE"}}, "t-old"},
      {{{"folder", "f-a1-archive"}}, "t-old"},
      {{{"account", "a1@example.com"}, {"folder", "f-a1-archive"}, {"unread", true}}, "t-old"},
      {{{"folder", "Receipts"}},
       "not_found: Varlo has no folder \"Receipts\". Pass --account with a folder name, or a "
       "folder ID from `varlo-cli folders`."},
      {{{"account", "a1@example.com"}, {"folder", "Nope"}},
       "not_found: a1@example.com has no folder \"Nope\". Run `varlo-cli folders --account "
       "a1@example.com` to list them."},
      {{{"folder", "f-a3-inbox"}},
       R"(access_denied: Agents have "None" access to a3@example.com, and this command needs "Read only". Ask the user to change it in Varlo > Settings > AI.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Json r = x.Call("list", c.params);
    std::string got = World::Outcome(r);
    // Turns a list into one text so that successes and errors share the `want` field; an empty
    // list becomes an empty text.
    if (got == "ok") got = fmt::format("{}", fmt::join(World::Ids(r["result"]), ","));
    EXPECT_EQ(got, c.want);
  }
}

// Searches the local index by words, account, folder and sender, then checks the option
// combinations that are refused.
TEST(AgentMethodsTest, LocalSearch) {
  World x;
  // All four threads match "invoice", and inv3 belongs to a3. It must be missing from the results
  // below even though the index finds it.
  x.Thread("a1", "inv1", 1, {World::Inbox("a1")}, "the invoice is attached");
  x.Thread("a2", "inv2", 2, {World::Inbox("a2")}, "second invoice");
  x.Thread("a3", "inv3", 3, {World::Inbox("a3")}, "hidden invoice");
  x.Thread("a1", "inv4", 4, {"f-a1-archive"}, "archived invoice");
  x.Start();
  EXPECT_EQ(World::Ids(x.Result("search", Json{{"query", "invoice"}})),
            (std::vector<std::string>{"t-inv4", "t-inv2", "t-inv1"}));
  EXPECT_EQ(
      World::Ids(x.Result("search", Json{{"query", "invoice"}, {"account", "a1@example.com"}})),
      (std::vector<std::string>{"t-inv4", "t-inv1"}));
  // The inbox is the one folder name that works across accounts. It leaves out inv4, which lies in
  // the archive.
  EXPECT_EQ(World::Ids(x.Result("search", Json{{"query", "invoice"}, {"folder", "Inbox"}})),
            (std::vector<std::string>{"t-inv2", "t-inv1"}));
  EXPECT_EQ(World::Ids(x.Result("search", Json{{"query", "invoice"},
                                               {"account", "a1@example.com"},
                                               {"folder", "archive"},
                                               {"limit", 1}})),
            (std::vector<std::string>{"t-inv4"}));
  // Without an account the index is asked for the limit alone, so a3's
  // hit takes a place in the page.
  EXPECT_EQ(World::Ids(x.Result("search", Json{{"from", "zed@example.org"}, {"limit", 2}})),
            (std::vector<std::string>{"t-inv4"}));
  // No match is a success with an empty list.
  EXPECT_EQ(x.Result("search", Json{{"query", "nothing-like-this"}}).dump(), "[]");

  struct Case {
    Json params;
    std::string want;
  };
  // Blank text counts as not given: "in" with two spaces as the query is refused just as it is
  // without a query. The three narrowing options exclude each other, whether or not there are
  // search words as well.
  const Case cases[] = {
      {{{"from", "a"}, {"to", "b"}}, "invalid_input: Use only one of --from, --to and --in."},
      {{{"query", "x"}, {"to", "b"}, {"in", "body"}},
       "invalid_input: Use only one of --from, --to and --in."},
      {{{"in", "body"}}, "invalid_input: --in needs search words."},
      {{{"in", "body"}, {"query", "  "}}, "invalid_input: --in needs search words."},
      {{{"in", "title"}, {"query", "x"}}, "invalid_input: --in must be subject or body."},
      {{{"query", " \t"}}, "invalid_input: Give search words, or --from or --to."},
      {{{"query", "x"}, {"folder", "Archive"}},
       "invalid_input: Searching one folder needs --account, except --folder inbox."},
      {{{"query", "x"}, {"account", "a1@example.com"}, {"folder", "Junk"}},
       "not_found: a1@example.com has no folder \"Junk\". Run `varlo-cli folders --account "
       "a1@example.com` to list them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(World::Outcome(x.Call("search", c.params)), c.want);
  }
}

// Follows one search as it goes out to several accounts: how results merge, which error is
// reported when nothing is found, and when an account's pace runs out.
TEST(AgentMethodsTest, ServerSearchAcrossAccounts) {
  World x;
  x.Thread("a2", "s1", 5, {World::Inbox("a2")});
  x.Thread("a2", "s2", 9, {World::Inbox("a2")});
  x.Thread("a4", "s3", 7, {World::Inbox("a4")});
  // Picks full list rows by id, in the order of the ids given. Ids that are in no inbox are left
  // out silently. It uses the backend directly, so it works before the server starts.
  auto rows = [&](std::vector<std::string> ids) {
    auto all = x.backend.Threads->List({.AllInboxes = true, .Limit = 100});
    std::vector<repo::ThreadListItem> out;
    for (const std::string& id : ids) {
      for (const auto& t : *all) {
        if (t.ID == id) out.push_back(t);
      }
    }
    return out;
  };
  // a3 gets no entry on purpose: a search that reached it would throw in the lookup instead of
  // passing unnoticed. The rows for a2 are given oldest first, so the newest-first answer below
  // proves that the merge sorts.
  x.server_hits["a1"] = base::Error::New("imap: connection reset");
  x.server_hits["a2"] = rows({"t-s1", "t-s2"});
  x.server_hits["a4"] = std::vector<repo::ThreadListItem>{};
  x.server_hits["a5"] = std::vector<repo::ThreadListItem>{};
  x.Start();
  // One provider fails, one finds nothing, one finds two: newest first.
  EXPECT_EQ(World::Ids(x.Result("search", Json{{"query", "q"}, {"server", true}})),
            (std::vector<std::string>{"t-s2", "t-s1"}));
  ASSERT_EQ(x.searched.size(), 4u);  // a1, a2, a4, a5; never a3
  // The accounts are searched in their own order, so index 1 is a2 and index 2 is a4.
  EXPECT_EQ(x.searched[1].AccountID, "a2");
  // Each account is asked for the whole default page, not for a share of it.
  EXPECT_EQ(x.searched[1].Limit, 25);
  // Without a folder option the provider gets an empty folder id.
  EXPECT_EQ(x.searched[0].FolderID, "");

  // Every inbox: each account's own inbox is searched.
  x.searched.clear();
  // The word "inbox" is turned into a folder id per account. The answer is not needed, but Result
  // still checks that it is no error.
  x.Result("search", Json{{"query", "q"}, {"server", true}, {"folder", "inbox"}});
  EXPECT_EQ(x.searched[2].FolderID, "f-a4-inbox");

  // Nothing found and a failure: the agent error wins over the other one.
  x.server_hits["a2"] = agentapi::MakeError({"rate_limited", "slow down", 7});
  // a1 still fails with its plain error and is searched first, yet the later agent error from a2
  // is the one reported, with its wait unchanged.
  EXPECT_EQ(x.Call("search", Json{{"query", "q"}, {"server", true}})["error"].dump(),
            R"({"code":"rate_limited","message":"slow down","retry_after_seconds":7})");
  // With a2 merely empty, a1's plain error is all that remains, and the agent sees it as
  // "internal". A failure is not passed off as an empty result.
  x.server_hits["a2"] = std::vector<repo::ThreadListItem>{};
  EXPECT_EQ(x.Call("search", Json{{"query", "q"}, {"server", true}})["error"]["code"], "internal");

  // One account's pace (time stands still here): its fifth search in a
  // row is its last.
  x.server_hits["a2"] = rows({"t-s1"});
  // The four searches over all accounts above each reached a2 as well, so this is the fifth one
  // for it.
  EXPECT_EQ(World::Outcome(x.Call(
                "search", Json{{"query", "q"}, {"server", true}, {"account", "a2@example.com"}})),
            "ok");
  Json refused =
      x.Call("search", Json{{"query", "q"}, {"server", true}, {"account", "a2@example.com"}});
  EXPECT_EQ(refused["error"]["code"], "rate_limited");
  // An exact number can be expected because the limiter's clock does not move during the test.
  EXPECT_EQ(refused["error"]["retry_after_seconds"], 6);
}

// Covers three kinds of stored body: text with quoted history, none at all, and HTML alone.
TEST(AgentMethodsTest, ThreadBodiesAndFetching) {
  World x;
  std::string id = x.Thread("a1", "r1", 1, {World::Inbox("a1")},
                            "Sounds good.\n\nOn Mon, Dec 1, 2026 Ann wrote:\n> earlier text");
  x.AddMessage("a1", id, "r2", 2, {World::Inbox("a1")}, "");  // never downloaded
  // HTML without a text part. The answer shows it as plain text, with the link's target in angle
  // brackets after its words.
  x.AddMessage("a1", id, "r3", 3, {World::Inbox("a1")}, "",
               "<p>Hi <a href=\"https://example.org/x\">there</a></p>");
  // An attachment with a content id, which the answer marks as inline.
  ASSERT_TRUE(repo::Messages(x.db()).ReplaceAttachments(Bg(), "m-r1",
                                                        {{.ID = "at1",
                                                          .ProviderPartID = "2",
                                                          .ContentID = "logo@x",
                                                          .Filename = "logo.png",
                                                          .MimeType = "image/png",
                                                          .Size = 120}}));
  x.Start();

  Json t = x.Result("thread", Json{{"id", id}});
  // One fetch for three messages: r1 has text and r3 has HTML, so just r2 needs the provider.
  EXPECT_EQ(x.reader->fetches, 1);
  EXPECT_EQ(t["account"], "a1@example.com");
  ASSERT_EQ(t["messages"].size(), 3u);
  const Json& m1 = t["messages"][0];
  // The quoted lines and the "wrote:" line above them are gone, along with the empty line before
  // them. The flag checked next tells the agent that something was cut.
  EXPECT_EQ(m1["body_untrusted"], "Sounds good.");
  EXPECT_EQ(m1["quoted_history_trimmed"], true);
  EXPECT_EQ(m1["cc"].dump(), "[]");
  EXPECT_EQ(
      m1["attachments"].dump(),
      R"([{"id":"at1","filename":"logo.png","mime_type":"image/png","size":120,"inline":true}])");
  // The text fetched during this call is already part of its answer.
  EXPECT_EQ(t["messages"][1]["body_untrusted"], "fetched m-r2");
  EXPECT_EQ(t["messages"][1]["body_loaded"], true);
  EXPECT_EQ(t["messages"][2]["body_untrusted"], "Hi there <https://example.org/x>");

  // With "full" the quoted history stays in the body and the flag turns false.
  Json full = x.Result("thread", Json{{"id", id}, {"full", true}});
  EXPECT_THAT(full["messages"][0]["body_untrusted"].get<std::string>(), HasSubstr("> earlier"));
  EXPECT_EQ(full["messages"][0]["quoted_history_trimmed"], false);
  // Still one: the first call stored the body, so the second finds it in the database.
  EXPECT_EQ(x.reader->fetches, 1);

  EXPECT_EQ(World::Outcome(x.Call("thread", Json{{"id", "t-none"}})),
            "not_found: Varlo has no thread t-none.");
  // A blank id and a missing one give the same message, which differs from the one for an id that
  // is not known.
  EXPECT_EQ(World::Outcome(x.Call("thread", Json{{"id", " "}})),
            "invalid_input: Give a thread ID from `varlo-cli list` or `varlo-cli search`.");
  EXPECT_EQ(World::Outcome(x.Call("thread")),
            "invalid_input: Give a thread ID from `varlo-cli list` or `varlo-cli search`.");
}

// When an account's fetches are used up, the thread is still answered at once. Its missing bodies
// are marked as not loaded, so the agent can tell them from empty messages.
TEST(AgentMethodsTest, ThreadLeavesBodiesUnloadedOncePaced) {
  World x;
  std::string id = x.Thread("a1", "u1", 1, {World::Inbox("a1")}, "");
  x.AddMessage("a1", id, "u2", 2, {World::Inbox("a1")}, "");
  // The account's fetch bucket already owes three units: one more would
  // mean a wait of four seconds.
  ASSERT_TRUE(x.backend.Limiter->take("a1", kClassFetch, 20, 1, 20));
  ASSERT_TRUE(x.backend.Limiter->take("a1", kClassFetch, 20, 1, 3));
  x.Start();
  Json t = x.Result("thread", Json{{"id", id}});
  // Zero shows that the limiter is asked before the provider, not after.
  EXPECT_EQ(x.reader->fetches, 0);
  for (const Json& m : t["messages"]) {
    EXPECT_EQ(m["body_loaded"], false);
    EXPECT_EQ(m["body_untrusted"], "");
  }
}

TEST(AgentMethodsTest, AttachmentsAndContacts) {
  World x;
  x.Thread("a2", "p1", 1, {World::Inbox("a2")});
  ASSERT_TRUE(repo::Messages(x.db()).ReplaceAttachments(
      Bg(), "m-p1", {{.ID = "at1", .ProviderPartID = "2", .Filename = "report.pdf"}}));
  repo::Contacts contacts(x.db());
  // Ten contacts, more than the contacts service hands out at once, so that its own bound shows in
  // the counts below.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(contacts.Save(Bg(), "a2",
                              {"Ann " + std::to_string(i), base::Sprintf("ann%d@x.org", i)},
                              "2026-12-01T00:00:00Z"));
  }
  x.Start();
  EXPECT_EQ(x.Result("attachment.save", Json{{"id", "at1"}}).dump(),
            R"({"path":"/data/varlo/attachments/at1/report.pdf","filename":"report.pdf"})");
  EXPECT_EQ(World::Outcome(x.Call("attachment.save", Json{{"id", "at9"}})),
            "not_found: Varlo has no attachment at9.");
  EXPECT_EQ(World::Outcome(x.Call("attachment.save", Json{})),
            "invalid_input: Give an attachment ID from `varlo-cli thread`.");

  auto count = [&](Json params) { return x.Result("contacts", params).size(); };
  // A small limit is kept. The default of 25 and the 100 that is cut to 50 both end at eight,
  // because the service returns no more than that.
  EXPECT_EQ(count({{"account", "a2@example.com"}, {"limit", 3}}), 3u);
  EXPECT_EQ(count({{"account", "a2@example.com"}}), 8u);
  EXPECT_EQ(count({{"account", "a2@example.com"}, {"limit", 100}}), 8u);
  EXPECT_EQ(x.Result("contacts", Json{{"account", "a2@example.com"}, {"query", "Ann 7"}}).dump(),
            R"([{"name":"Ann 7","email":"ann7@x.org"}])");
  // Contacts belong to one account: those saved for a2 do not show up for a1.
  EXPECT_EQ(x.Result("contacts", Json{{"account", "a1@example.com"}}).dump(), "[]");
  // Unlike "list" and "search", this method cannot do without an account.
  EXPECT_EQ(
      World::Outcome(x.Call("contacts")),
      "invalid_input: Name an account with --account <email>. Run `varlo-cli accounts` to list "
      "them.");
}

// The activity rows of the log, oldest first, as "kind|summary|thread|result".
std::vector<std::string> Activity(World& x) {
  // The repository returns the newest row first, so the rows are walked backwards to get them in
  // the order they were written.
  std::vector<std::string> out;
  auto rows = repo::AgentActivities(x.db()).List(Bg());
  EXPECT_TRUE(rows);
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    // The account id and the agent's name follow the result, as in "archive|Archived 1
    // thread|t-k5|ok|a5|Claude Code".
    out.push_back(it->Kind + "|" + it->Summary + "|" + it->ThreadID + "|" + it->Result + "|" +
                  it->AccountID + "|" + it->Agent);
  }
  return out;
}

// Archives threads of several accounts in one call, where some fail for different reasons. One
// failure must not stop the others, and each thread gets its own answer.
TEST(AgentMethodsTest, TriagePartialFailures) {
  World x;
  // Lies in two folders, so that the check near the end can see archiving take away the inbox and
  // leave the other folder.
  std::string t1 = x.Thread("a1", "k1", 1, {World::Inbox("a1"), "f-a1-archive"});
  std::string t2 = x.Thread("a1", "k2", 2, {World::Inbox("a1")});
  std::string t3 = x.Thread("a1", "k3", 3, {World::Inbox("a1")});
  std::string r1 = x.Thread("a2", "k4", 4, {World::Inbox("a2")});
  std::string f1 = x.Thread("a5", "k5", 5, {World::Inbox("a5")});
  x.triager->fail.insert(t3);
  x.Start();

  ::testing::internal::CaptureStderr();
  Json r = x.Call(
      "triage",
      Json{{"action", "archive"}, {"ids", {" " + t1 + " ", "", t2, t1, "t-missing", r1, t3, f1}}},
      "Claude Code");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.contains("error")) << r.dump();
  Json res = r["result"];
  // Eight ids were given. The spaces around the first are trimmed, the empty one is dropped and
  // the repeated t-k1 counts once, which leaves six: three succeed and three fail.
  EXPECT_EQ(res["succeeded"], 3);
  EXPECT_EQ(res["failed"], 3);
  // This field is left out for an action that does not snooze.
  EXPECT_FALSE(res.contains("wake_at"));
  // The threads come back in the order of their first mention, not grouped by account. Each
  // failure keeps its own code: unknown thread, level too low, and the stored error of t-k3, which
  // appears as a general message.
  EXPECT_EQ(
      res["threads"].dump(),
      R"([{"id":"t-k1","ok":true},{"id":"t-k2","ok":true},)"
      R"({"id":"t-missing","ok":false,"error":{"code":"not_found","message":"Varlo has no thread t-missing."}},)"
      R"({"id":"t-k4","ok":false,"error":{"code":"access_denied","message":"Agents have \"Read only\" access to a2@example.com, and this command needs \"Read and act\". Ask the user to change it in Varlo > Settings > AI."}},)"
      R"({"id":"t-k3","ok":false,"error":{"code":"internal","message":"Varlo could not do this. Details are in Varlo's log."}},)"
      R"({"id":"t-k5","ok":true}])");
  // The log names the class of the failure. The error's own text is kept out of it, as the next
  // check shows.
  EXPECT_THAT(log, HasSubstr("agent triage failed: class=error"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("disk I/O")));
  // One row per account with a success; the thread named only when one
  // alone succeeded.
  EXPECT_EQ(Activity(x),
            (std::vector<std::string>{"archive|Archived 2 threads||partial|a1|Claude Code",
                                      "archive|Archived 1 thread|t-k5|ok|a5|Claude Code"}));

  // Archiving leaves every other folder and reaches the server only after
  // the undo window.
  EXPECT_EQ(x.w.FoldersOf("a1", "k1"), (std::vector<std::string>{"f-a1-archive"}));
  auto rows = x.w.Rows();
  // Stops the test here if nothing was queued, since the next line reads the first row.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].due, "2026-12-16T10:00:06Z");
}

// Separates errors that refuse the whole call from those that fail single threads. The limits on
// distinct ids and on one account's share are tried just below and just above.
TEST(AgentMethodsTest, TriageBoundsAndRequestErrors) {
  World x;
  std::vector<std::string> a1_ids, a5_ids;
  // One more thread than a single call accepts for one account.
  for (int i = 0; i < 31; ++i)
    a1_ids.push_back(x.Thread("a1", "b" + std::to_string(i), i, {World::Inbox("a1")}));
  a5_ids.push_back(x.Thread("a5", "c1", 1, {World::Inbox("a5")}));
  x.Start();

  // 150 ids of which 100 are distinct are taken; 101 distinct are not.
  Json ids = Json::array();
  for (int i = 0; i < 150; ++i) ids.push_back("t-x" + std::to_string(i % 100));
  Json many = x.Call("triage", Json{{"action", "read"}, {"ids", ids}});
  // None of these threads exists, so all 100 fail one by one. What matters is that the call was
  // accepted, although it carried 150 ids.
  EXPECT_EQ(many["result"]["failed"], 100) << many.dump().substr(0, 300);
  // The hundred-and-first distinct id, used by the first case below.
  ids.push_back("t-x100");
  struct Case {
    Json params;
    std::string want;
  };
  // These are refused before any thread is touched, so there is one error and no list of threads.
  // Action names are matched by exact letter case. A list of blank ids counts as no list, and a
  // single id given as text instead of a list is refused.
  const Case cases[] = {
      {{{"action", "read"}, {"ids", ids}}, "invalid_input: At most 100 threads per call."},
      {{{"action", "Archive"}, {"ids", {"t-b1"}}},
       R"(invalid_input: Unknown triage action "Archive".)"},
      {{{"action", "read"}, {"ids", {" ", ""}}}, "invalid_input: Give at least one thread ID."},
      {{{"action", "read"}}, "invalid_input: Give at least one thread ID."},
      {{{"action", "move"}, {"ids", {"t-b1"}}, {"folder", " "}},
       "invalid_input: Moving needs --to <folder>."},
      {{{"action", "snooze"}, {"ids", {"t-b1"}}}, "invalid_input: Snoozing needs --until."},
      {{{"action", "snooze"}, {"ids", {"t-b1"}}, {"until", "30s"}},
       "invalid_input: --until must be in the future."},
      {{{"action", "read"}, {"ids", "t-b1"}},
       R"(invalid_input: The command's options could not be read: json: option "ids" must be a list of text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump().substr(0, 200));
    EXPECT_EQ(World::Outcome(x.Call("triage", c.params)), c.want);
  }

  // 31 threads of one account fail together; another account goes ahead.
  Json both = Json(a1_ids);
  both.push_back(a5_ids[0]);
  Json r = x.Call("triage", Json{{"action", "unread"}, {"ids", both}})["result"];
  // The one success is a5's. None of a1's 31 threads is acted on, not even the first 30.
  EXPECT_EQ(r["succeeded"], 1);
  EXPECT_EQ(r["threads"][0]["error"]["message"],
            "Varlo takes at most 30 of these per call for one account; split the request.");
  // Index 31 is the a5 thread that was added after a1's 31.
  EXPECT_EQ(r["threads"][31]["ok"], true);

  // A folder the account lacks fails its threads and records nothing.
  Json moved =
      x.Call("triage", Json{{"action", "move"}, {"ids", {a1_ids[0]}}, {"folder", "Receipts"}});
  EXPECT_EQ(moved["result"]["threads"][0]["error"]["code"], "not_found");
  // A single row after all the calls so far: those without a success left none. "Script" stands
  // for the agent because these calls give no name.
  EXPECT_EQ(Activity(x),
            (std::vector<std::string>{"unread|Marked 1 thread unread|t-c1|ok|a5|Script"}));
  // The folder option matches in any letter case. The log row checked below keeps the word as the
  // agent wrote it, not the folder's own name.
  Json to_archive =
      x.Call("triage", Json{{"action", "move"}, {"ids", {a1_ids[0]}}, {"folder", "archive"}});
  EXPECT_EQ(to_archive["result"]["succeeded"], 1);
  EXPECT_EQ(Activity(x).back(), "move|Moved 1 thread to \"archive\"|t-b0|ok|a1|Script");
}

// Turns access off while a request is being handled. The caller has to lose its connection right
// away, and the same server has to work again once access is back.
TEST(AgentMethodsTest, TurningAccessOffDropsOpenConnections) {
  World x;
  // `entered` tells the test that the handler is running, and `release` tells the handler to
  // finish.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Handlers slow;
  slow["slow"] = [&](const base::Context&, const Call&) -> base::Result<Json> {
    // A promise can be set once, so "slow" may be called a single time in this test.
    entered.set_value();
    // Bounded, so that a test that never releases the handler ends instead of hanging.
    released.wait_for(testing::kGuard);
    return Json("late");
  };
  x.Start(std::move(slow));
  // Runs on its own thread because the call blocks until the connection answers or closes.
  std::future<Json> pending = std::async(std::launch::async, [&] { return x.Call("slow"); });
  // Access must not be turned off before the handler runs. Otherwise the request could be refused
  // at the gate, and the test would see an ordinary error instead of a dropped connection.
  ASSERT_EQ(entered.get_future().wait_for(testing::kGuard), std::future_status::ready);
  ASSERT_TRUE(x.agents->SetAgentAccessEnabled(false));
  // The connection is closed at once, before the handler ends.
  ASSERT_EQ(pending.wait_for(testing::kGuard), std::future_status::ready);
  // The caller gets no reply at all, neither "late" nor a refusal.
  EXPECT_EQ(pending.get().dump(), R"({"unanswered":true})");
  // The handler is let go after the check above, which proves that closing the connection did not
  // wait for it.
  release.set_value();
  // A new connection is still accepted and told why it is refused: the listener survives the
  // switch.
  EXPECT_EQ(x.Call("accounts")["error"]["code"], "agent_access_off");
  ASSERT_TRUE(x.agents->SetAgentAccessEnabled(true));
  EXPECT_EQ(World::Outcome(x.Call("accounts")), "ok");
}

// Sets the process's time zone for one test.
class ZoneGuard {
 public:
  // Remembers the old value before overwriting it, then has the C library read the variable again.
  // The environment belongs to the whole process, so no other thread should use local time while a
  // guard lives.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // A variable that was not set before is removed again rather than left empty, since the two can
  // mean different zones.
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at the start.
  std::optional<std::string> old_;
};

// The time is passed in, so the results depend on the fixed zone and on the two moments below, not
// on the day the test runs.
TEST(WakeTimeTest, Rules) {
  // Berlin is one hour ahead of UTC in December, so 08:00 there appears as 07:00Z in the cases.
  ZoneGuard berlin("Europe/Berlin");
  auto at = [](const char* s) { return *base::ParseRFC3339(s); };
  // Sunday 13 December 2026, 23:30 in Berlin.
  const base::Time sunday = at("2026-12-13T22:30:00Z");
  // Monday, 10:00 in Berlin: already past eight, and the very weekday that "next-week" aims for.
  const base::Time monday = at("2026-12-14T09:00:00Z");
  struct Case {
    base::Time now;
    std::string text;
    std::string want;  // RFC 3339 in UTC, or the error
  };
  const std::string not_a_time =
      " is not a time. Use RFC3339, a duration like 3h or 2d, tomorrow or next-week.";
  // From Sunday night "tomorrow" and "next-week" mean the same Monday morning; from Monday
  // "next-week" is seven days on, not the same day. "1.5d" is 36 hours, so 09:00 on the 14th
  // becomes 21:00 on the 15th. Exactly one minute is too short, while 61 seconds pass. "2562047h",
  // about 292 years, still reads as a duration and fails on the ten-year rule; the longer number
  // of hours no longer reads as one.
  const Case cases[] = {
      {sunday, "tomorrow", "2026-12-14T07:00:00Z"},
      {sunday, " Next-Week ", "2026-12-14T07:00:00Z"},
      {monday, "next-week", "2026-12-21T07:00:00Z"},
      {monday, "2D", "2026-12-16T09:00:00Z"},
      {monday, "1.5d", "2026-12-15T21:00:00Z"},
      {monday, "1h30m", "2026-12-14T10:30:00Z"},
      {monday, "61s", "2026-12-14T09:01:01Z"},
      {monday, "2m", "2026-12-14T09:02:00Z"},
      {monday, "2026-12-20t10:00:00+01:00", "2026-12-20T09:00:00Z"},
      {monday, "30s", "invalid_input: --until must be in the future."},
      {monday, "1m", "invalid_input: --until must be in the future."},
      {monday, "-3h", "invalid_input: --until must be in the future."},
      {monday, "-1000000d", "invalid_input: --until must be in the future."},
      {monday, "2026-12-01T00:00:00Z", "invalid_input: --until must be in the future."},
      {monday, "", "invalid_input: Snoozing needs --until."},
      {monday, "soon", "invalid_input: --until \"soon\"" + not_a_time},
      {monday, "xd", "invalid_input: --until \"xd\" is not a time."},
      // Sizes from outside are bounded before any arithmetic.
      {monday, "100000000000d", "invalid_input: --until \"100000000000d\" is not a time."},
      {monday, "1000000d",
       "invalid_input: --until \"1000000d\" is too far ahead; snooze for at most ten years."},
      {monday, "2562047h",
       "invalid_input: --until \"2562047h\" is too far ahead; snooze for at most ten years."},
      {monday, "9999999999999999999h",
       "invalid_input: --until \"9999999999999999999h\"" + not_a_time},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseWakeAt(c.text, c.now);
    // An error's text starts with its code, so one string can hold either the expected time or the
    // whole refusal.
    EXPECT_EQ(got ? base::FormatRFC3339(*got) : got.error().text(), c.want);
  }
}

// Checks the syntax and the outer edge of the range, down to the last nanosecond.
TEST(WakeTimeTest, Durations) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    int64_t want;  // nanoseconds; -1 for an error
  };
  // "1h30m" is 5,400 seconds. The longest value accepted equals the largest signed 64-bit count of
  // nanoseconds, and one nanosecond more is an error, not a wrapped negative number. Digits on one
  // side of the point are enough, but a point alone is not. Zero may stand without a unit, "1" may
  // not. A sign is allowed at the front alone, so "1h-2m" fails.
  const Case cases[] = {
      {"0", 0},
      {"1h30m", 5'400'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+300ms", 300'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1\u00b5s", 1'000},
      {"1us2ns", 1'002},
      {"2562047h47m16.854775807s", 9'223'372'036'854'775'807},
      {"2562047h47m16.854775808s", -1},
      {"", -1},
      {"1", -1},
      {"1x", -1},
      {".s", -1},
      {"1h-2m", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseDuration(c.text);
    // Errors are mapped to -1, so "-1ns" could not be told from a failure and must not be added as
    // a valid case.
    EXPECT_EQ(got ? got->count() : -1, c.want);
  }
}

}  // namespace
}  // namespace varlo::agentserver
