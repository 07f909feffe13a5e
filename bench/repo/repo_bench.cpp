// The local store at the size of a well-used mailbox: 100,000 messages in
// 30,000 threads over 3 accounts and 40 folders, with generated but
// mail-like subjects, senders, recipients and bodies (word frequencies
// follow a Zipf curve, a few senders write most of the mail, threads grow
// over days).
//
// The corpus is built once, the way the sync engine stores fetched mail: in
// chunks of 200 messages, each chunk one transaction that writes the thread,
// message, membership, body and index rows and recomputes the touched
// threads. The reads go through the read-only handle, as the services do.
//
// Measured: storing (messages per second), recomputing 10,000 threads, the
// first and the 50th page of a folder list and of All Inboxes (200 rows), an
// unread-only page, the sidebar counts (warm, and on a freshly opened read
// handle), opening the read handle to the first page, and the first page and
// the count of local searches: a common word, a rare word, a word matching
// nothing, a prefix, "from:" a full address and a name part, "subject:" a
// word, each unscoped, in one folder, in All Inboxes and unread only.
//
// BM_Import stores mail-shaped messages (plain text and HTML newsletters)
// through the sync engine's own path (fetch from a fake provider, sanitise,
// store, index, recompute) in batches of 200 into a fresh database and
// reports the rate of every 10,000 messages, the bytes the process wrote and
// the database size against the size of the mail.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/model/search.h"
#include "internal/provider/providertest/fake_provider.h"
#include "internal/repo/folders.h"
#include "internal/repo/messages.h"
#include "internal/repo/search.h"
#include "internal/repo/threads.h"
#include "internal/sync/engine.h"

namespace varlo::repo {
namespace {

base::Context Bg() { return base::Context::Background(); }

constexpr int kAccounts = 3;
constexpr int kThreads = 30'000;
constexpr int kMessages = 100'000;
constexpr int kChunk = 200;
constexpr int kPageRows = 200;

const char* const kFirstNames[] = {
    "Alice", "Bruno", "Chloe", "Daniel", "Elena", "Farid", "Grace", "Hugo",    "Ines",   "Jonas",
    "Keiko", "Liam",  "Maya",  "Noah",   "Olga",  "Pedro", "Quinn", "Rosa",    "Samir",  "Tara",
    "Umar",  "Vera",  "Wendy", "Xavier", "Yara",  "Zoe",   "Anton", "Beatriz", "Carlos", "Dana"};
const char* const kLastNames[] = {"Martin", "Okafor",    "Schmidt",  "Nakamura",  "Rossi",
                                  "Dubois", "Silva",     "Kowalski", "Johansson", "Haddad",
                                  "Novak",  "Murphy",    "Fischer",  "Tanaka",    "Moreau",
                                  "Costa",  "Lindqvist", "Petrov",   "Garcia",    "Chen"};
const char* const kDomains[] = {"example.com",      "acme-corp.example",
                                "mail.example.org", "university.example.edu",
                                "shop.example.net", "studio.example"};

// Ordered roughly by how often mail uses them, so the Zipf draw makes the
// first ones everywhere and the last ones uncommon.
const char* const kWords[] = {"the",
                              "to",
                              "and",
                              "of",
                              "a",
                              "in",
                              "for",
                              "is",
                              "on",
                              "that",
                              "we",
                              "you",
                              "this",
                              "with",
                              "be",
                              "it",
                              "are",
                              "will",
                              "have",
                              "please",
                              "meeting",
                              "thanks",
                              "can",
                              "from",
                              "at",
                              "as",
                              "not",
                              "team",
                              "your",
                              "our",
                              "all",
                              "if",
                              "week",
                              "new",
                              "project",
                              "time",
                              "update",
                              "know",
                              "let",
                              "would",
                              "next",
                              "about",
                              "review",
                              "call",
                              "today",
                              "tomorrow",
                              "report",
                              "attached",
                              "could",
                              "monday",
                              "friday",
                              "schedule",
                              "budget",
                              "plan",
                              "draft",
                              "client",
                              "question",
                              "agenda",
                              "notes",
                              "follow",
                              "deadline",
                              "projects",
                              "launch",
                              "design",
                              "invoice",
                              "order",
                              "shipping",
                              "contract",
                              "feedback",
                              "proposal",
                              "quarter",
                              "numbers",
                              "slides",
                              "summary",
                              "travel",
                              "flight",
                              "hotel",
                              "dinner",
                              "lunch",
                              "coffee",
                              "office",
                              "remote",
                              "server",
                              "release",
                              "version",
                              "bug",
                              "fix",
                              "customer",
                              "support",
                              "ticket",
                              "account",
                              "payment",
                              "receipt",
                              "subscription",
                              "newsletter",
                              "event",
                              "conference",
                              "workshop",
                              "training",
                              "hiring",
                              "interview",
                              "candidate",
                              "offer",
                              "salary",
                              "holiday",
                              "vacation",
                              "weekend",
                              "birthday",
                              "party",
                              "family",
                              "garden",
                              "recipe",
                              "projection",
                              "forecast",
                              "analysis",
                              "dashboard",
                              "metrics",
                              "roadmap",
                              "milestone",
                              "sprint",
                              "retrospective",
                              "architecture",
                              "database",
                              "migration",
                              "backup",
                              "security",
                              "password",
                              "policy",
                              "compliance",
                              "audit",
                              "legal",
                              "signature",
                              "approval",
                              "warehouse",
                              "inventory",
                              "supplier",
                              "logistics",
                              "quotation",
                              "renewal",
                              "insurance",
                              "mortgage",
                              "apartment",
                              "lease",
                              "furniture",
                              "photography",
                              "concert",
                              "museum",
                              "marathon",
                              "volunteer",
                              "charity",
                              "podcast",
                              "manuscript",
                              "chapter",
                              "editor",
                              "publisher",
                              "translation",
                              "glossary",
                              "symposium"};

const char* const kRareWord = "quokkaberry";  // in a handful of messages only

struct Contact {
  std::string name;
  std::string email;
};

// Draws ranks 0..n-1 with probability proportional to 1/(rank+1)^s.
class Zipf {
 public:
  Zipf(size_t n, double s) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      sum += 1.0 / std::pow(static_cast<double>(i + 1), s);
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()) %
           cdf_.size();
  }

 private:
  std::vector<double> cdf_;
};

std::string HexID(std::string_view prefix, std::mt19937_64& rng) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.*s_%016llx", static_cast<int>(prefix.size()), prefix.data(),
           static_cast<unsigned long long>(rng()));
  return buf;
}

std::string Participants(const model::Message& m) {
  std::string out;
  std::set<std::string> seen;
  for (const auto* list : {&m.From, &m.To, &m.Cc}) {
    for (const model::Address& a : *list) {
      std::string label = a.Name.empty() ? a.Email : a.Name + " " + a.Email;
      if (!seen.insert(label).second) continue;
      if (!out.empty()) out += ", ";
      out += label;
    }
  }
  return out;
}

struct Folder {
  std::string id;
  std::string role;
};

struct Account {
  std::string id;
  Contact me;
  std::map<std::string, std::string> by_role;  // role -> folder id
  std::vector<std::string> custom;             // custom folder ids
};

// One generated message with what storing it writes beside the row.
struct Generated {
  model::Message msg;
  model::Thread thread;  // what ensureThread creates when the thread is new
  std::string body;
};

class Corpus {
 public:
  Corpus() : rng_(20240502), words_(std::size(kWords), 1.05), senders_(0, 1.0) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "varlo-repo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir_ = tmpl;
    path_ = dir_ + "/varlo.db";
    // VARLO_REPO_BENCH_COPY=<file> keeps a copy of the built corpus there
    // for looking at query plans.
    if (const char* copy = getenv("VARLO_REPO_BENCH_COPY")) copy_to_ = copy;
    auto opened = db::Open(Bg(), path_, [](std::string_view text, std::string_view html) {
      return std::string((text.empty() ? html : text).substr(0, 200));
    });
    if (!opened) {
      fprintf(stderr, "open: %s\n", opened.error().text().c_str());
      abort();
    }
    rw_ = std::move(*opened);
    MakeContacts();
    MakeAccountsAndFolders();
    PlanThreads();

    const auto start = std::chrono::steady_clock::now();
    if (const char* reuse = getenv("VARLO_REPO_BENCH_REUSE")) {
      // Profiling the reads: start from a corpus kept by an earlier run
      // (VARLO_REPO_BENCH_COPY) instead of building one.
      (void)rw_->Close();
      std::filesystem::remove(path_ + "-wal");
      std::filesystem::remove(path_ + "-shm");
      std::filesystem::copy_file(reuse, path_, std::filesystem::copy_options::overwrite_existing);
      rw_ = std::move(*db::Open(Bg(), path_, [](std::string_view t, std::string_view) {
        return std::string(t.substr(0, 200));
      }));
    } else {
      BuildAll();
    }
    build_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)rw_->Exec(Bg(), "PRAGMA wal_checkpoint(TRUNCATE)");
    (void)rw_->Exec(Bg(), "ANALYZE");
    if (!copy_to_.empty()) {
      std::error_code ec;
      std::filesystem::copy_file(path_, copy_to_, std::filesystem::copy_options::overwrite_existing,
                                 ec);
    }

    auto ro = db::OpenReadOnly(path_);
    if (!ro) abort();
    ro_ = std::move(*ro);
    fprintf(stderr, "corpus: %d messages stored in %.1f s (%.0f messages/s), %lld threads\n",
            kMessages, build_seconds_, kMessages / build_seconds_,
            static_cast<long long>(Count("SELECT COUNT(*) FROM threads")));
  }

  ~Corpus() {
    if (ro_) (void)ro_->Close();
    if (rw_) (void)rw_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  db::DB& rw() { return *rw_; }
  db::DB& ro() { return *ro_; }
  const std::string& path() const { return path_; }
  double build_rate() const { return kMessages / build_seconds_; }
  const Account& account(int i) const { return accounts_[i]; }
  const Contact& top_sender() const { return contacts_[0]; }

  int64_t Count(std::string_view sql) {
    int64_t n = 0;
    (void)rw_->QueryRow(Bg(), sql).Scan(n);
    return n;
  }

  // `n` new messages in new threads, for the storing benchmark.
  std::vector<Generated> Fresh(int n) {
    std::vector<Generated> out;
    for (int i = 0; i < n; ++i) {
      ThreadPlan p = NewThreadPlan(static_cast<int>(rng_() % kAccounts));
      p.first = base::Time{} + std::chrono::seconds(1'750'000'000 + fresh_++);
      plans_.push_back(p);
      out.push_back(Generate(plans_.size() - 1, 0));
    }
    return out;
  }

  // Stores one chunk the way the sync engine does.
  void Store(const std::vector<Generated>& chunk) {
    // As the sync engine stores fetched mail: without a sync per commit.
    auto st = db::WithTx(Bg(), *rw_, db::Durability::kRelaxed, [&](db::Tx& tx) -> base::Status {
      std::vector<std::string> touched;
      std::set<std::string> seen;
      Messages messages(tx);
      for (const Generated& g : chunk) {
        TRY(ensureThread(Bg(), tx, g.thread));
        TRY(messages.Upsert(Bg(), g.msg));
        TRY(messages.SetBody(Bg(), {g.msg.ID, "", g.body}));
        if (seen.insert(g.msg.ThreadID).second) touched.push_back(g.msg.ThreadID);
      }
      for (const std::string& t : touched) TRY(recomputeThread(Bg(), tx, t));
      // The full-text rows last, together, as the engine writes them.
      for (const Generated& g : chunk) {
        TRY(indexMessage(Bg(), tx, g.msg.ID, g.msg.Subject, Participants(g.msg), g.body));
      }
      return base::Ok();
    });
    if (!st) {
      fprintf(stderr, "store: %s\n", st.error().text().c_str());
      abort();
    }
  }

  void BuildAll() {
    std::vector<Generated> chunk;
    for (int i = 0; i < kMessages; ++i) {
      chunk.push_back(NextMessage(i));
      if (chunk.size() == kChunk) {
        Store(chunk);
        chunk.clear();
      }
    }
    if (!chunk.empty()) Store(chunk);
  }

  std::vector<std::string> ThreadIDs(int n) {
    std::vector<std::string> out;
    auto rows = rw_->Query(Bg(), "SELECT id FROM threads ORDER BY id LIMIT ?", n);
    if (!rows) abort();
    while (rows->Next()) {
      std::string id;
      (void)rows->Scan(id);
      out.push_back(id);
    }
    return out;
  }

 private:
  struct ThreadPlan {
    int account = 0;
    std::string id;
    std::string provider_id;
    std::string home;  // folder id of the received mail
    std::string subject;
    std::vector<size_t> people;  // contacts in the conversation
    base::Time first;
    int size = 1;
    int stored = 0;
  };

  void MakeContacts() {
    std::mt19937_64 rng(7);
    for (const char* first : kFirstNames) {
      for (const char* last : kLastNames) {
        std::string email =
            std::string(first) + "." + last + "@" + kDomains[rng() % std::size(kDomains)];
        for (char& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        contacts_.push_back({std::string(first) + " " + last, email});
      }
    }
    std::shuffle(contacts_.begin(), contacts_.end(), rng);
    senders_ = Zipf(contacts_.size(), 1.1);
  }

  void MakeAccountsAndFolders() {
    const char* const emails[] = {"me@example.com", "me@work.example", "me@club.example.org"};
    // 40 folders: the six standard roles per account and 22 labels.
    const int customs[] = {8, 7, 7};
    for (int a = 0; a < kAccounts; ++a) {
      Account acct;
      acct.id = "a_" + std::to_string(a + 1);
      acct.me = {"Sam Rivers", emails[a]};
      (void)rw_->Exec(
          Bg(), "INSERT INTO accounts (id, kind, email, display_name) VALUES (?, 'imap', ?, ?)",
          acct.id, acct.me.email, acct.me.name);
      for (const char* role : {"inbox", "sent", "drafts", "archive", "trash", "spam"}) {
        std::string id = HexID("f", rng_);
        (void)rw_->Exec(Bg(),
                        "INSERT INTO folders (id, account_id, provider_id, name, role) "
                        "VALUES (?, ?, ?, ?, ?)",
                        id, acct.id, role, role, role);
        acct.by_role[role] = id;
      }
      for (int c = 0; c < customs[a]; ++c) {
        std::string id = HexID("f", rng_);
        std::string name = std::string(kWords[60 + 3 * c + a]);
        (void)rw_->Exec(Bg(),
                        "INSERT INTO folders (id, account_id, provider_id, name, role) "
                        "VALUES (?, ?, ?, ?, 'custom')",
                        id, acct.id, name, name);
        acct.custom.push_back(id);
      }
      accounts_.push_back(std::move(acct));
    }
  }

  ThreadPlan NewThreadPlan(int account) {
    ThreadPlan p;
    p.account = account;
    p.id = HexID("t", rng_);
    p.provider_id = HexID("thr", rng_);
    const Account& a = accounts_[account];
    const int roll = static_cast<int>(rng_() % 100);
    if (roll < 75) {
      p.home = a.by_role.at("inbox");
    } else if (roll < 85) {
      p.home = a.by_role.at("archive");
    } else if (roll < 95) {
      p.home = a.custom[rng_() % a.custom.size()];
    } else if (roll < 98) {
      p.home = a.by_role.at("trash");
    } else {
      p.home = a.by_role.at("spam");
    }
    const int n = 3 + static_cast<int>(rng_() % 5);
    for (int i = 0; i < n; ++i)
      p.subject += std::string(i ? " " : "") + kWords[20 + words_(rng_) % 130];
    p.subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p.subject[0])));
    const int people = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < people; ++i) p.people.push_back(senders_(rng_));
    return p;
  }

  void PlanThreads() {
    // Half the threads in the first account, the rest split 3:2.
    for (int t = 0; t < kThreads; ++t) {
      const int account = t % 10 < 5 ? 0 : (t % 10 < 8 ? 1 : 2);
      ThreadPlan p = NewThreadPlan(account);
      // Spread over three years.
      p.first =
          base::Time{} +
          std::chrono::seconds(1'640'995'200 + static_cast<int64_t>(rng_() % (3 * 365 * 86400LL)));
      plans_.push_back(std::move(p));
    }
    // Every thread has one message; the rest go mostly to a minority of
    // threads, as long conversations do.
    for (int i = kThreads; i < kMessages; ++i) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      plans_[static_cast<size_t>(std::pow(u, 1.5) * kThreads)].size++;
    }
    for (size_t t = 0; t < plans_.size(); ++t) {
      for (int k = 0; k < plans_[t].size; ++k) order_.push_back(t);
    }
    std::shuffle(order_.begin(), order_.end(), rng_);
  }

  Generated NextMessage(int i) {
    const size_t t = order_[static_cast<size_t>(i)];
    return Generate(t, plans_[t].stored++);
  }

  std::string Body(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      if (i) out += (i % 12 == 0) ? ". " : " ";
      out += kWords[words_(rng_)];
    }
    return out + ".";
  }

  Generated Generate(size_t t, int k) {
    ThreadPlan& p = plans_[t];
    const Account& a = accounts_[p.account];
    Generated g;
    model::Message& m = g.msg;
    m.ID = HexID("m", rng_);
    m.AccountID = a.id;
    m.ThreadID = p.id;
    m.ProviderID = HexID("p", rng_);
    m.MessageID = "<" + m.ProviderID + "@mail.example>";
    const Contact& other = contacts_[p.people[static_cast<size_t>(k) % p.people.size()]];
    const bool mine = k > 0 && rng_() % 10 < 3;
    const Contact& from = mine ? a.me : other;
    m.From = {{from.name, from.email}};
    m.To = {{mine ? other.name : a.me.name, mine ? other.email : a.me.email}};
    if (rng_() % 4 == 0) {
      const Contact& cc = contacts_[senders_(rng_)];
      m.Cc = {{cc.name, cc.email}};
    }
    m.Subject = k == 0 ? p.subject : "Re: " + p.subject;
    m.Date =
        base::FormatRFC3339(p.first + std::chrono::hours(k * (1 + static_cast<int>(rng_() % 30))) +
                            std::chrono::minutes(rng_() % 60));
    g.body = Body(30 + static_cast<int>(rng_() % 90));
    if (rng_() % 20'000 == 0 || (t % 6'007 == 0 && k == 0)) g.body += std::string(" ") + kRareWord;
    m.Snippet = g.body.substr(0, 140);
    // Newer mail is more often unread.
    m.Unread = !mine && rng_() % 100 < (m.Date > "2024-09-01" ? 40u : 5u);
    m.HasAttachments = rng_() % 10 == 0;
    if (mine) {
      m.FolderIDs = {a.by_role.at("sent")};
    } else if (k > 0 && rng_() % 100 == 0) {
      m.FolderIDs = {a.by_role.at("drafts")};
    } else {
      m.FolderIDs = {p.home};
    }
    g.thread.ID = p.id;
    g.thread.AccountID = a.id;
    g.thread.ProviderID = p.provider_id;
    g.thread.Subject = m.Subject;
    g.thread.LastMessageAt = m.Date;
    return g;
  }

  std::mt19937_64 rng_;
  Zipf words_;
  Zipf senders_;
  std::string dir_;
  std::string path_;
  std::string copy_to_;
  std::unique_ptr<db::DB> rw_;
  std::unique_ptr<db::DB> ro_;
  std::vector<Contact> contacts_;
  std::vector<Account> accounts_;
  std::vector<ThreadPlan> plans_;
  std::vector<size_t> order_;
  int fresh_ = 0;
  double build_seconds_ = 0;
};

static_assert(std::size(kWords) >= 150, "subjects draw from words 20 to 149");

// Built on first use; removed with its files at exit.
Corpus& C() {
  static Corpus corpus;
  return corpus;
}

// ---- lists ----

ThreadQuery FolderQuery() {
  ThreadQuery q;
  q.FolderID = C().account(0).by_role.at("inbox");
  q.Limit = kPageRows;
  return q;
}

ThreadQuery InboxesQuery() {
  ThreadQuery q;
  q.AllInboxes = true;
  q.Limit = kPageRows;
  return q;
}

// The query of page `n` (1-based), found by walking the pages before it.
ThreadQuery NthPage(ThreadQuery q, int n) {
  Threads threads(C().ro());
  for (int page = 1; page < n; ++page) {
    auto items = threads.List(Bg(), q);
    if (!items || items->empty()) {
      fprintf(stderr, "list ends before page %d\n", n);
      abort();
    }
    q.After = *DecodeThreadCursor(items->back().Cursor);
  }
  return q;
}

void RunList(benchmark::State& state, const ThreadQuery& q) {
  Threads threads(C().ro());
  size_t rows = 0;
  for (auto _ : state) {
    auto items = threads.List(Bg(), q);
    if (!items) state.SkipWithError(items.error().text().c_str());
    rows = items ? items->size() : 0;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_FolderListFirstPage(benchmark::State& state) { RunList(state, FolderQuery()); }
void BM_FolderListPage50(benchmark::State& state) { RunList(state, NthPage(FolderQuery(), 50)); }
void BM_AllInboxesFirstPage(benchmark::State& state) { RunList(state, InboxesQuery()); }
void BM_AllInboxesPage50(benchmark::State& state) { RunList(state, NthPage(InboxesQuery(), 50)); }
void BM_AllInboxesUnreadFirstPage(benchmark::State& state) {
  ThreadQuery q = InboxesQuery();
  q.UnreadOnly = true;
  RunList(state, q);
}

void BM_SidebarCounts(benchmark::State& state) {
  Folders folders(C().ro());
  for (auto _ : state) {
    auto all = folders.ListAllWithCounts(Bg());
    if (!all) state.SkipWithError(all.error().text().c_str());
    benchmark::DoNotOptimize(all);
  }
}

void BM_SidebarCountsAfterReopen(benchmark::State& state) {
  for (auto _ : state) {
    auto ro = db::OpenReadOnly(C().path());
    if (!ro) {
      state.SkipWithError(ro.error().text().c_str());
      break;
    }
    Folders folders(**ro);
    auto all = folders.ListAllWithCounts(Bg());
    if (!all) state.SkipWithError(all.error().text().c_str());
    benchmark::DoNotOptimize(all);
    state.PauseTiming();
    (void)(*ro)->Close();
    state.ResumeTiming();
  }
}

// What the window waits for at start: the read handle, the sidebar and the
// first 50 rows of the inbox.
void BM_ReopenToFirstPage(benchmark::State& state) {
  for (auto _ : state) {
    auto ro = db::OpenReadOnly(C().path());
    if (!ro) {
      state.SkipWithError(ro.error().text().c_str());
      break;
    }
    auto all = Folders(**ro).ListAllWithCounts(Bg());
    ThreadQuery q = FolderQuery();
    q.Limit = 50;
    auto items = Threads(**ro).List(Bg(), q);
    if (!all || !items) state.SkipWithError("reopen: read failed");
    benchmark::DoNotOptimize(items);
    state.PauseTiming();
    (void)(*ro)->Close();
    state.ResumeTiming();
  }
}

// ---- local search ----

struct SearchCase {
  std::string text;
  model::SearchField field;
};

const char* const kCaseNames[] = {"common_word",  "rare_word",      "no_match",    "prefix",
                                  "from_address", "from_name_part", "subject_word"};
const char* const kScopeNames[] = {"unscoped", "folder", "all_inboxes", "unread"};

SearchCase Case(int which) {
  switch (which) {
    case 0:
      return {"meeting", ""};
    case 1:
      return {kRareWord, ""};
    case 2:
      return {"zyzzogeton", ""};
    case 3:
      return {"proj", ""};
    case 4:
      return {model::JoinFieldQuery(C().top_sender().email, ""), "from"};
    case 5: {
      const std::string& name = C().top_sender().name;
      return {model::JoinFieldQuery(name.substr(name.find(' ') + 1), ""), "from"};
    }
    default:
      return {"budget", "subject"};
  }
}

SearchQuery Scope(int which) {
  SearchQuery q;
  if (which == 1) q.FolderID = C().account(0).by_role.at("inbox");
  if (which == 2) q.AllInboxes = true;
  if (which == 3) q.UnreadOnly = true;
  return q;
}

void BM_SearchFirstPage(benchmark::State& state) {
  const SearchCase c = Case(static_cast<int>(state.range(0)));
  Search search(C().ro());
  SearchQuery q = Scope(static_cast<int>(state.range(1)));
  q.Field = c.field;
  size_t hits = 0;
  for (auto _ : state) {
    auto page = search.Page(Bg(), c.text, q);
    if (!page) state.SkipWithError(page.error().text().c_str());
    hits = page ? page->size() : 0;
  }
  state.SetLabel(std::string(kCaseNames[state.range(0)]) + " " + kScopeNames[state.range(1)]);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_SearchCount(benchmark::State& state) {
  const SearchCase c = Case(static_cast<int>(state.range(0)));
  Search search(C().ro());
  SearchQuery q = Scope(static_cast<int>(state.range(1)));
  q.Field = c.field;
  int64_t n = 0;
  for (auto _ : state) {
    auto count = search.Count(Bg(), c.text, q);
    if (!count) state.SkipWithError(count.error().text().c_str());
    n = count ? *count : 0;
  }
  state.SetLabel(std::string(kCaseNames[state.range(0)]) + " " + kScopeNames[state.range(1)]);
  state.counters["threads"] = static_cast<double>(n);
}

// ---- import through the sync engine ----

// Bytes this process has had written to storage so far (the kernel's
// write_bytes; wchar where the kernel does not count it).
int64_t BytesWritten() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0, wchar = 0, write_bytes = 0;
  while (in >> key >> value) {
    if (key == "wchar:") wchar = value;
    if (key == "write_bytes:") write_bytes = value;
  }
  return write_bytes > 0 ? write_bytes : wchar;
}

std::string Newsletter(std::mt19937_64& rng, int i) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
      "body{margin:0;padding:0;background:#f4f4f4;font-family:Helvetica,Arial,sans-serif}"
      ".wrap{width:600px;margin:0 auto;background:#ffffff}"
      ".item h2{font-size:18px;margin:0 0 8px 0;color:#202124}"
      ".item p{font-size:14px;line-height:20px;color:#5f6368}"
      "@media (max-width:480px){.wrap{width:100%!important}}"
      "</style></head><body><table class=\"wrap\" role=\"presentation\"><tr><td>Digest #" +
      std::to_string(i) + "</td></tr>";
  for (int k = 0; k < 5; ++k) {
    html += "<tr class=\"item\"><td style=\"padding:16px 24px\"><h2>";
    html += kWords[60 + rng() % 90];
    html += "</h2><p>";
    for (int w = 0; w < 40; ++w) html += std::string(kWords[rng() % std::size(kWords)]) + " ";
    html += "</p><img src=\"https://img.example.com/p/" + std::to_string(i * 10 + k) +
            ".png\" width=\"552\" height=\"200\" alt=\"\"><p><a href=\"https://example.com/r?id=" +
            std::to_string(i) + "\">Read more</a></p></td></tr>";
  }
  return html + "</table><script>track()</script></body></html>";
}

void BM_Import(benchmark::State& state) {
  int total = 100'000;
  if (const char* n = getenv("VARLO_REPO_BENCH_IMPORT")) total = atoi(n);
  constexpr int kPerRate = 10'000;
  std::mt19937_64 rng(99);
  Zipf words(std::size(kWords), 1.05);
  Zipf people(std::size(kFirstNames) * std::size(kLastNames), 1.1);
  auto p = providertest::NewFakeProvider("me@example.com", providertest::kAllCapabilities);
  const char* const folders[] = {"INBOX", "Archive", "Sent", "Lists", "Work"};
  p->AddFolder({"INBOX", "Inbox", "", "inbox"});
  p->AddFolder({"Archive", "Archive", "", "archive"});
  p->AddFolder({"Sent", "Sent", "", "sent"});
  p->AddFolder({"Lists", "Lists", "", "custom"});
  p->AddFolder({"Work", "Work", "", "custom"});
  int64_t mail_bytes = 0;
  std::vector<std::string> ids;
  for (int i = 0; i < total; ++i) {
    provider::Message m;
    m.ProviderID = "m" + std::to_string(i);
    // Threads of one to a dozen messages, the sizes skewed small.
    m.ThreadProviderID = "t" + std::to_string(i - static_cast<int>(rng() % 3) * (i % 4));
    m.MessageID = "<" + m.ProviderID + "@mail.example>";
    m.FolderProviderIDs = {folders[rng() % 10 < 6 ? 0 : 1 + rng() % 4]};
    const size_t who = people(rng);
    const std::string first = kFirstNames[who % std::size(kFirstNames)];
    const std::string last = kLastNames[who / std::size(kFirstNames)];
    m.From = {{first + " " + last, first + "." + last + "@" + kDomains[who % std::size(kDomains)]}};
    m.To = {{"Sam Rivers", "me@example.com"}};
    if (rng() % 4 == 0) m.Cc = {{"", "team" + std::to_string(rng() % 13) + "@example.com"}};
    for (int w = 0; w < 5; ++w)
      m.Subject += std::string(w ? " " : "") + kWords[20 + words(rng) % 130];
    m.Date = base::Sprintf("20%02d-%02d-%02dT%02d:%02d:00Z", 22 + i * 3 / total, 1 + rng() % 12,
                           1 + rng() % 28, rng() % 24, rng() % 60);
    m.Unread = rng() % 5 == 0;
    if (i % 4 == 0) {
      m.HTML = Newsletter(rng, i);
    } else {
      for (int w = 0, n = 40 + static_cast<int>(rng() % 200); w < n; ++w) {
        m.Text += std::string(w ? (w % 14 ? " " : ".\n") : "") + kWords[words(rng)];
      }
    }
    m.Snippet = (m.Text.empty() ? m.Subject : m.Text).substr(0, 140);
    // What the message weighs as mail: its headers and its body.
    mail_bytes += 400 + static_cast<int64_t>(m.Subject.size() + m.HTML.size() + m.Text.size());
    ids.push_back(m.ProviderID);
    p->PutMessage(std::move(m));
  }

  for (auto _ : state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varlo-import-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    const std::string path = tmpl + "/varlo.db";
    auto db = db::Open(Bg(), path, [](std::string_view text, std::string_view html) {
      return std::string((text.empty() ? html : text).substr(0, 200));
    });
    if (!db) {
      state.SkipWithError(db.error().text().c_str());
      break;
    }
    (void)(*db)->Exec(Bg(),
                      "INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'imap', "
                      "'me@example.com')");
    Folders local(**db);
    for (const char* f : folders) {
      const std::string role = std::string(f) == "INBOX"     ? "inbox"
                               : std::string(f) == "Archive" ? "archive"
                               : std::string(f) == "Sent"    ? "sent"
                                                             : "custom";
      (void)local.Upsert(Bg(), {.ID = std::string("f_") + f,
                                .AccountID = "a_1",
                                .ProviderID = f,
                                .Name = f,
                                .Role = role});
    }
    auto engine = sync::New(**db);
    const int64_t written_before = BytesWritten();
    auto start = std::chrono::steady_clock::now();
    auto lap = start;
    for (int i = 0; i < total; i += kChunk) {
      std::vector<std::string> batch(ids.begin() + i, ids.begin() + std::min(total, i + kChunk));
      auto st = engine->FetchAndStore(Bg(), "a_1", *p, batch);
      if (!st) {
        state.SkipWithError(st.error().text().c_str());
        break;
      }
      if ((i + kChunk) % kPerRate == 0) {
        const auto now = std::chrono::steady_clock::now();
        state.counters["msgs_per_s_to_" + std::to_string((i + kChunk) / 1000) + "k"] =
            kPerRate / std::chrono::duration<double>(now - lap).count();
        lap = now;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    engine.reset();
    (void)(*db)->Exec(Bg(), "PRAGMA wal_checkpoint(TRUNCATE)");
    (void)(*db)->Close();
    const int64_t written = BytesWritten() - written_before;
    std::error_code ec;
    const auto db_bytes = static_cast<int64_t>(std::filesystem::file_size(path, ec));
    state.counters["msgs_per_s"] = total / seconds;
    state.counters["written_mb"] = static_cast<double>(written) / 1e6;
    state.counters["db_mb"] = static_cast<double>(db_bytes) / 1e6;
    state.counters["mail_mb"] = static_cast<double>(mail_bytes) / 1e6;
    state.counters["db_per_mail"] = static_cast<double>(db_bytes) / static_cast<double>(mail_bytes);
    // VARLO_REPO_BENCH_IMPORT_COPY=<file> keeps the imported database there
    // for looking at what takes its space.
    if (const char* copy = getenv("VARLO_REPO_BENCH_IMPORT_COPY")) {
      std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
    }
    std::filesystem::remove_all(tmpl, ec);
  }
}

// ---- writes (last: they grow the corpus) ----

void BM_RecomputeThreads10k(benchmark::State& state) {
  const std::vector<std::string> ids = C().ThreadIDs(10'000);
  for (auto _ : state) {
    for (size_t i = 0; i < ids.size(); i += kChunk) {
      auto st = db::WithTx(Bg(), C().rw(), [&](db::Tx& tx) -> base::Status {
        for (size_t j = i; j < std::min(ids.size(), i + kChunk); ++j) {
          TRY(recomputeThread(Bg(), tx, ids[j]));
        }
        return base::Ok();
      });
      if (!st) state.SkipWithError(st.error().text().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}

// What a user action waits for: one thread's read state committed with the
// disk sync user actions keep (its messages, the thread row and the folder
// counts in one transaction).
void BM_UserActionCommit(benchmark::State& state) {
  const std::vector<std::string> ids = C().ThreadIDs(64);
  Threads threads(C().rw());
  size_t i = 0;
  for (auto _ : state) {
    const std::string& id = ids[i % ids.size()];
    auto st = (i++ / ids.size()) % 2 ? threads.MarkUnread(Bg(), id) : threads.MarkRead(Bg(), id);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
}

void BM_StoreChunkOf200(benchmark::State& state) {
  state.counters["corpus_build_msgs_per_s"] = C().build_rate();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Generated> chunk = C().Fresh(kChunk);
    state.ResumeTiming();
    C().Store(chunk);
  }
  state.SetItemsProcessed(state.iterations() * kChunk);
}

BENCHMARK(BM_FolderListFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_FolderListPage50)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_AllInboxesFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_AllInboxesPage50)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_AllInboxesUnreadFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SidebarCounts)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_SidebarCountsAfterReopen)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_ReopenToFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SearchFirstPage)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), benchmark::CreateDenseRange(0, 3, 1)})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SearchCount)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), benchmark::CreateDenseRange(0, 3, 1)})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_RecomputeThreads10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UserActionCommit)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_StoreChunkOf200)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Import)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace varlo::repo
