// The corpus of the store and service benchmarks: a well-used mailbox of
// 100,000 messages in 30,000 threads over 3 accounts and 40 folders, with
// generated but mail-like subjects, senders, recipients and bodies (word
// frequencies follow a Zipf curve, a few senders write most of the mail,
// threads grow over days).
//
// It is built once per program, the way the sync engine stores fetched
// mail: in chunks of 200 messages, each chunk one transaction that writes
// the thread, message, membership, body and index rows and recomputes the
// touched threads. Reads belong on its read-only handle, as the services
// read.
//
// Included by exactly one source file of each benchmark program.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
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
#include "internal/model/message.h"
#include "internal/model/thread.h"
#include "internal/repo/messages.h"
#include "internal/repo/search.h"
#include "internal/repo/threads.h"

namespace varlo::repo {
namespace {

base::Context Bg() { return base::Context::Background(); }

constexpr int kAccounts = 3;
// kMessages must not be below kThreads, since PlanThreads gives each thread one message before it
// shares out the other 70,000.
constexpr int kThreads = 30'000;
constexpr int kMessages = 100'000;
constexpr int kChunk = 200;
constexpr int kPageRows = 200;

// Every first name is paired with every last name, so 30 by 20 names give 600 contacts.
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
  // Keeps the running sum of the weights and divides it by the total, so cdf_ rises to 1. With n =
  // 3 and s = 1 the weights 1, 0.5 and 0.333 become 0.545, 0.818 and 1.
  Zipf(size_t n, double s) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      sum += 1.0 / std::pow(static_cast<double>(i + 1), s);
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }
  // Finds the first entry not below u by binary search, so with the three entries 0.545, 0.818 and
  // 1 a draw of 0.6 gives rank 1. The remainder keeps the result a valid index, but it also means
  // that an instance built with n = 0 must not be drawn from.
  size_t operator()(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()) %
           cdf_.size();
  }

 private:
  std::vector<double> cdf_;
};

// Pads to 16 hex digits, so ids under one prefix have equal length and sort as text in numeric
// order; a draw of 255 with prefix t gives t_00000000000000ff. The buffer leaves room for a prefix
// of 22 characters. Each call takes one draw from rng, so an added call shifts all that is
// generated after it.
std::string HexID(std::string_view prefix, std::mt19937_64& rng) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.*s_%016llx", static_cast<int>(prefix.size()), prefix.data(),
           static_cast<unsigned long long>(rng()));
  return buf;
}

// Builds the participants text for the full-text index, From first, then To and Cc. A Cc drawn at
// random can be the sender again, and the set keeps such a label from being listed twice.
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

// Owns a temporary directory with the database in it, a writing and a reading handle, and the plan
// from which messages are generated. Nearly all random choices come from the one stream in rng_,
// so within one build of the program the same code gives the same corpus, and inserting or
// reordering a draw changes everything after it.
class Corpus {
 public:
  // senders_ starts empty because the number of contacts is not known yet; MakeContacts replaces
  // it before anything draws from it.
  Corpus() : rng_(20240502), words_(std::size(kWords), 1.05), senders_(0, 1.0) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "varlo-repo-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real
    // directory name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir_ = tmpl;
    path_ = dir_ + "/varlo.db";
    // VARLO_REPO_BENCH_COPY=<file> keeps a copy of the built corpus there
    // for looking at query plans.
    if (const char* copy = getenv("VARLO_REPO_BENCH_COPY")) copy_to_ = copy;
    // The snippet is cut from the plain text when there is some and from the HTML otherwise, at
    // 200 bytes.
    auto opened = db::Open(Bg(), path_, [](std::string_view text, std::string_view html) {
      return std::string((text.empty() ? html : text).substr(0, 200));
    });
    if (!opened) {
      fprintf(stderr, "open: %s\n", opened.error().text().c_str());
      abort();
    }
    rw_ = std::move(*opened);
    // The order matters: accounts are inserted through rw_, which has to be open, and planning a
    // thread picks its people from the contacts and its home from the folders.
    MakeContacts();
    MakeAccountsAndFolders();
    PlanThreads();

    const auto start = std::chrono::steady_clock::now();
    // The contacts, accounts and plans above are made in this case too. Their ids come from the
    // fixed seed, so they match the rows of the kept file as long as the generator has not changed
    // since that file was written.
    if (const char* reuse = getenv("VARLO_REPO_BENCH_REUSE")) {
      // Profiling the reads: start from a corpus kept by an earlier run
      // (VARLO_REPO_BENCH_COPY) instead of building one.
      (void)rw_->Close();
      // The log and shared-memory files belong to the database that is about to be overwritten.
      // SQLite must not find them beside the copied file, or it could apply old pages to it.
      std::filesystem::remove(path_ + "-wal");
      std::filesystem::remove(path_ + "-shm");
      std::filesystem::copy_file(reuse, path_, std::filesystem::copy_options::overwrite_existing);
      rw_ = std::move(*db::Open(Bg(), path_, [](std::string_view t, std::string_view) {
        return std::string(t.substr(0, 200));
      }));
    } else {
      BuildAll();
    }
    // With a reused file this is the time of the copy, so build_rate() tells something about
    // storing only when the corpus was really built.
    build_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)rw_->Exec(Bg(), "PRAGMA wal_checkpoint(TRUNCATE)");
    (void)rw_->Exec(Bg(), "ANALYZE");
    // The checkpoint above moved the write-ahead log into the main file, so this one file holds
    // the stored messages. A copy that fails is ignored, as the benchmarks do not depend on it.
    if (!copy_to_.empty()) {
      std::error_code ec;
      std::filesystem::copy_file(path_, copy_to_, std::filesystem::copy_options::overwrite_existing,
                                 ec);
    }

    // Opened only now, when the rows are in place, so readers start on the finished corpus.
    auto ro = db::OpenReadOnly(path_);
    if (!ro) abort();
    ro_ = std::move(*ro);
    fprintf(stderr, "corpus: %d messages stored in %.1f s (%.0f messages/s), %lld threads\n",
            kMessages, build_seconds_, kMessages / build_seconds_,
            static_cast<long long>(Count("SELECT COUNT(*) FROM threads")));
  }

  // Both handles are closed before the directory goes. The error_code overload reports a failed
  // removal without throwing, which a destructor must not do.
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
  // Rank 0 of senders_ is index 0 here, so this contact is the likeliest draw: with 600 contacts
  // and exponent 1.1 it takes about 19 in 100.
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
      // Accounts are drawn evenly here, unlike the 5:3:2 split of the built corpus.
      ThreadPlan p = NewThreadPlan(static_cast<int>(rng_() % kAccounts));
      // Starts later than any thread PlanThreads makes, whose latest start is 1,640,995,200 +
      // 94,607,999 seconds. fresh_ carries on across calls, so each new thread begins one second
      // after the one before it.
      p.first = base::Time{} + std::chrono::seconds(1'750'000'000 + fresh_++);
      // The plan is appended first because Generate looks it up by index. The append may move the
      // whole vector, so no reference into plans_ may be held across it.
      plans_.push_back(p);
      out.push_back(Generate(plans_.size() - 1, 0));
    }
    return out;
  }

  // Stores one chunk the way the sync engine does.
  void Store(const std::vector<Generated>& chunk) {
    // As the sync engine stores fetched mail: without a sync per commit.
    auto st = db::WithTx(Bg(), *rw_, db::Durability::kRelaxed, [&](db::Tx& tx) -> base::Status {
      // touched keeps each thread once, in the order first seen, and seen does the duplicate
      // check. A chunk with three messages of one thread recomputes that thread once.
      std::vector<std::string> touched;
      std::set<std::string> seen;
      Messages messages(tx);
      for (const Generated& g : chunk) {
        // The thread comes first because the message row names it. For a thread stored by an
        // earlier chunk the call finds it already there.
        TRY(ensureThread(Bg(), tx, g.thread));
        TRY(messages.Upsert(Bg(), g.msg));
        TRY(messages.SetBody(Bg(), {g.msg.ID, "", g.body}));
        if (seen.insert(g.msg.ThreadID).second) touched.push_back(g.msg.ThreadID);
      }
      // Runs after all messages of the chunk are written, so the totals of a thread take in every
      // one of them.
      for (const std::string& t : touched) TRY(recomputeThread(Bg(), tx, t));
      // The full-text rows last, together, as the engine writes them.
      for (const Generated& g : chunk) {
        TRY(indexMessage(Bg(), tx, g.msg.ID, g.msg.Subject, Participants(g.msg), g.body));
      }
      return base::Ok();
    });
    // A lost chunk would leave a smaller corpus than the figures assume, so the program stops
    // here.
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
    // Stores a last, partial chunk. With the present constants there is none, as 100,000 / 200 is
    // exactly 500.
    if (!chunk.empty()) Store(chunk);
  }

  // Ids are random hex digits, so ordering by them mixes accounts, dates and thread sizes while
  // returning the same threads on every call. The result is shorter than n when the table is.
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
  // The script for one conversation. size is how many messages it will have and stored how many
  // were generated so far, which is also the position of the next one; people holds indexes into
  // contacts_.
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
    // A generator of its own keeps the contacts apart from rng_, so changing the name lists does
    // not shift the draws made there for ids.
    std::mt19937_64 rng(7);
    for (const char* first : kFirstNames) {
      for (const char* last : kLastNames) {
        std::string email =
            std::string(first) + "." + last + "@" + kDomains[rng() % std::size(kDomains)];
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char can have.
        for (char& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        contacts_.push_back({std::string(first) + " " + last, email});
      }
    }
    // Position decides how much a contact writes, so without the shuffle those who share the first
    // name in the list would send most of the mail.
    std::shuffle(contacts_.begin(), contacts_.end(), rng);
    senders_ = Zipf(contacts_.size(), 1.1);
  }

  void MakeAccountsAndFolders() {
    // This array and customs are indexed by account, so raising kAccounts needs an entry more in
    // both.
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
        // The step of three and the offset a keep the accounts apart: they take words 60 to 81,
        // each of the 22 just once.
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

  // Leaves first unset and does not add the plan to plans_; both are up to the caller.
  ThreadPlan NewThreadPlan(int account) {
    ThreadPlan p;
    p.account = account;
    p.id = HexID("t", rng_);
    p.provider_id = HexID("thr", rng_);
    const Account& a = accounts_[account];
    const int roll = static_cast<int>(rng_() % 100);
    // The cut points are running totals: 75 in 100 threads live in the inbox, 10 in the archive,
    // 10 in a custom folder, 3 in the trash and 2 in spam.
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
    // Skips the first 20 words, which would make empty-sounding subjects, and wraps higher ranks
    // round: rank 0 gives word 20, "meeting", and rank 131 gives word 21.
    for (int i = 0; i < n; ++i)
      p.subject += std::string(i ? " " : "") + kWords[20 + words_(rng_) % 130];
    p.subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p.subject[0])));
    // One to three draws, made independently, so a frequent sender can fill more than one place.
    const int people = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < people; ++i) p.people.push_back(senders_(rng_));
    return p;
  }

  void PlanThreads() {
    // Half the threads in the first account, the rest split 3:2.
    for (int t = 0; t < kThreads; ++t) {
      // The last digit of t decides: 0 to 4, 5 to 7, and 8 or 9, which makes 15,000, 9,000 and
      // 6,000 threads.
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
      // Raising u to the power 1.5 pushes the index towards 0. At u = 0.25 it is 0.125 * 30,000 =
      // 3,750, so a quarter of the extra messages falls on the first eighth of the threads.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      plans_[static_cast<size_t>(std::pow(u, 1.5) * kThreads)].size++;
    }
    // order_ gets a thread's index once for each of its messages. After the shuffle a chunk mixes
    // many threads, and a thread grows over many transactions, as it would in a live mailbox.
    for (size_t t = 0; t < plans_.size(); ++t) {
      for (int k = 0; k < plans_[t].size; ++k) order_.push_back(t);
    }
    std::shuffle(order_.begin(), order_.end(), rng_);
  }

  Generated NextMessage(int i) {
    const size_t t = order_[static_cast<size_t>(i)];
    // stored goes up with each call, so a thread's messages come out as 0, 1, 2 wherever the
    // shuffle put them. For this reason each i is to be asked for just once.
    return Generate(t, plans_[t].stored++);
  }

  std::string Body(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      // Ends a sentence before words 12, 24 and so on; the first word gets no separator.
      if (i) out += (i % 12 == 0) ? ". " : " ";
      out += kWords[words_(rng_)];
    }
    return out + ".";
  }

  // k is the message's place in its thread, and 0 is the opening message, which is always received
  // and never sent by the account's owner.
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
    // The people take turns: with two of them, messages 0, 2 and 4 belong to the first. In a
    // message of the owner's, the same contact is the recipient instead.
    const Contact& other = contacts_[p.people[static_cast<size_t>(k) % p.people.size()]];
    // About three in ten replies are the owner's. For k = 0 the test stops early and takes no
    // draw.
    const bool mine = k > 0 && rng_() % 10 < 3;
    const Contact& from = mine ? a.me : other;
    m.From = {{from.name, from.email}};
    m.To = {{mine ? other.name : a.me.name, mine ? other.email : a.me.email}};
    if (rng_() % 4 == 0) {
      const Contact& cc = contacts_[senders_(rng_)];
      m.Cc = {{cc.name, cc.email}};
    }
    m.Subject = k == 0 ? p.subject : "Re: " + p.subject;
    // Each message draws its own step of 1 to 30 hours and multiplies it by k, so dates need not
    // rise with k: message 1 can fall 30 hours after the start and message 2 only 2 hours after
    // it.
    m.Date =
        base::FormatRFC3339(p.first + std::chrono::hours(k * (1 + static_cast<int>(rng_() % 30))) +
                            std::chrono::minutes(rng_() % 60));
    g.body = Body(30 + static_cast<int>(rng_() % 90));
    // Threads 0, 6,007, 12,014, 18,021 and 24,028 carry the word in their first message for
    // certain, and the one-in-20,000 draw adds about five more over the build.
    if (rng_() % 20'000 == 0 || (t % 6'007 == 0 && k == 0)) g.body += std::string(" ") + kRareWord;
    m.Snippet = g.body.substr(0, 140);
    // Newer mail is more often unread.
    m.Unread = !mine && rng_() % 100 < (m.Date > "2024-09-01" ? 40u : 5u);
    m.HasAttachments = rng_() % 10 == 0;
    // A thread's first message fails both tests and lands in p.home, so every thread has at least
    // one message in its home folder.
    if (mine) {
      m.FolderIDs = {a.by_role.at("sent")};
    } else if (k > 0 && rng_() % 100 == 0) {
      m.FolderIDs = {a.by_role.at("drafts")};
    } else {
      m.FolderIDs = {p.home};
    }
    // A thread's first message to be generated is k = 0, so a new thread row gets the subject
    // without "Re:". The date is a starting value, as Store recomputes the thread once its
    // messages are in.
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
  // The first call pays for the whole build, so a benchmark should make it before its timed loop.
  static Corpus corpus;
  return corpus;
}

}  // namespace
}  // namespace varlo::repo
