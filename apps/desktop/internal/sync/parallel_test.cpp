/*
 * Checks the worker pool by itself and then through mail storage. The pool tests count how often
 * items run, submit from several threads, and make items throw or cancel. The storage test builds
 * one made-up mailbox, stores it in two separate databases, once with one prepare worker and once
 * with four, and compares a text dump of both. Mailbox depends only on its argument and Dump
 * replaces local ids, so a difference points to the storing.
 */
#include "internal/sync/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/sync/synctest.h"

namespace varlo::sync {
namespace {

using testing::Bg;
using testing::Harness;
using testing::kAccount;
using testing::Minute;
using testing::Msg;

TEST(WorkerPool, EveryItemOnceWhateverTheWorkers) {
  for (int workers : {0, 1, 4, 64}) {
    // The constructor raises 0 to 1, so the first two pools start no thread and run everything in
    // the calling one. A pool serves all four sizes in turn, and sizes 0 and 1 are never queued.
    WorkerPool pool(workers);
    for (size_t n : {0, 1, 3, 1000}) {
      std::vector<std::atomic<int>> seen(n);
      ASSERT_TRUE(pool.Run(Bg(), n, [&](size_t i) { seen[i].fetch_add(1); }));
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(seen[i].load(), 1) << "n=" << n << " workers=" << workers << " i=" << i;
      }
    }
  }
}

TEST(WorkerPool, BatchesFromSeveralThreadsAtOnce) {
  WorkerPool pool(4);
  std::atomic<int> total{0};
  {
    // These threads join at the end of the scope, so the total is read only after every Finish has
    // returned: 4 callers, 20 rounds and 50 items make 4000.
    std::vector<std::jthread> callers;
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
          auto job = pool.Submit(Bg(), 50, [&](size_t) { total.fetch_add(1); });
          EXPECT_TRUE(pool.Finish(job));
        }
      });
    }
  }
  EXPECT_EQ(total.load(), 4 * 20 * 50);
}

TEST(WorkerPool, ExceptionAndCancellationReachTheCaller) {
  WorkerPool pool(4);
  EXPECT_THROW((void)pool.Run(Bg(), 100,
                              [](size_t i) {
                                if (i == 37) throw std::runtime_error("boom");
                              }),
               std::runtime_error);

  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  std::atomic<int> ran{0};
  auto st = pool.Run(ctx, 10000, [&, cancel = cancel](size_t) {
    // fetch_add returns the old value, so the eleventh item to run cancels. Items already past the
    // pool's check may still run, which is why the count is only required to stay below 10000.
    if (ran.fetch_add(1) == 10) cancel();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_LT(ran.load(), 10000);
  // The pool goes on with the next batch.
  EXPECT_TRUE(pool.Run(Bg(), 10, [](size_t) {}));
}

// Mail shaped like a real mailbox's: newsletters with style sheets and
// tracking links, plain text, images shown inline and real attachments,
// threads of several messages, messages in two folders.
std::vector<provider::Message> Mailbox(int n) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) {
    auto m = Msg("m" + std::to_string(i), {i % 4 == 0 ? "Sent" : "INBOX"}, Minute(i), i % 3 == 0);
    // Integer division puts three neighbours in a thread: m0, m1 and m2 share th-0, m3 opens th-1.
    m.ThreadProviderID = "th-" + std::to_string(i / 3);
    m.From = {{"Sender " + std::to_string(i % 7), "s" + std::to_string(i % 7) + "@example.com"}};
    if (i % 5 == 0) m.Cc = {{"", "team@example.com"}};
    // Message 6 lies in INBOX and Sent. Message 12 is a multiple of 4 as well and lists Sent
    // twice, so a repeated folder goes through the storing too.
    if (i % 6 == 0) m.FolderProviderIDs.push_back("Sent");
    if (i % 2 == 0) {
      m.Text.clear();
      m.HTML =
          "<html><head><style>p{color:#333;font-size:14px} .x{display:none}</style></head>"
          "<body><table><tr><td><p class=\"x\">Issue " +
          std::to_string(i) + "</p><p>Caf&eacute; news &amp; more</p><img src=\"cid:logo" +
          std::to_string(i) + "\"><a href=\"https://example.com/t?id=" + std::to_string(i) +
          "\" onclick=\"x()\">Read</a></td></tr></table><script>track()</script></body></html>";
      // The HTML refers to the image without the angle brackets that its id carries here.
      m.Attachments = {{"p1", "<logo" + std::to_string(i) + ">", "", "image/png", 10}};
    } else if (i % 3 == 0) {
      // Only odd multiples of 3 get here, such as 3, 9 and 15.
      m.Attachments = {{"p2", "", "report.pdf", "application/pdf", 99}};
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Every stored row the fill writes, local ids replaced by what they stand
// for (provider ids), sorted.
std::vector<std::string> Dump(db::DB& db) {
  static const char* const kQueries[] = {
      "SELECT json_array(m.provider_id, t.provider_id, m.message_id, m.from_json, m.to_json, "
      "m.cc_json, m.bcc_json, m.subject, m.date, m.snippet, m.unread, m.flagged, "
      "m.has_attachments, m.body_state) FROM messages m JOIN threads t ON t.id = m.thread_id",
      "SELECT json_array(provider_id, subject, snippet, participants, last_message_at, "
      "message_count, unread, has_attachments, list_subject, list_snippet, list_at, has_draft) "
      "FROM threads",
      "SELECT json_array(m.provider_id, f.provider_id) FROM message_folders mf JOIN messages m "
      "ON m.id = mf.message_id JOIN folders f ON f.id = mf.folder_id",
      "SELECT json_array(m.provider_id, b.html, b.text) FROM message_bodies b JOIN messages m ON "
      "m.id = b.message_id",
      "SELECT json_array(m.provider_id, a.provider_part_id, a.filename, a.mime_type, a.size, "
      "a.content_id, a.local_path) FROM attachments a JOIN messages m ON m.id = a.message_id",
      "SELECT json_array(m.provider_id, s.subject, s.participants, s.body) "
      "FROM search_index s JOIN messages m ON m.id = s.message_id",
      "SELECT json_array(m.provider_id, x.from_text, x.to_text, x.cc_text, x.bcc_text) FROM "
      "search_address_text x JOIN messages m ON m.id = x.message_id",
      "SELECT json_array(account_id, email, name, seen_count, last_seen_at, hidden) FROM contacts",
      "SELECT json_array(f.provider_id, t.provider_id, c.messages, c.unread) FROM "
      "folder_thread_counts c JOIN folders f ON f.id = c.folder_id JOIN threads t ON t.id = "
      "c.thread_id",
      "SELECT json_array(f.provider_id, c.total, c.threads, c.unread_threads) FROM folder_counts c "
      "JOIN folders f ON f.id = c.folder_id",
  };
  std::vector<std::string> rows;
  for (const char* q : kQueries) {
    // One JSON text per row lets tables of different shapes be compared as strings, and sorting by
    // it removes the effect of insertion order.
    auto r = db.Query(Bg(), std::string(q) + " ORDER BY 1");
    EXPECT_TRUE(r) << q;
    if (!r) continue;
    while (r->Next()) {
      std::string row;
      EXPECT_TRUE(r->Scan(row));
      rows.push_back(std::move(row));
    }
    EXPECT_TRUE(r->Err());
  }
  return rows;
}

// The same mail stored in one batch prepared on the storing thread, and by
// a first fill that prepares each batch on four threads while the ones
// before it are written (several fetched batches to a transaction, over
// several transactions), gives the same database, row for row, through the
// real pipeline.
TEST(ParallelStore, SameRowsAsOneThread) {
  constexpr int kMessages = 450;
  std::vector<std::string> ids;
  for (const auto& m : Mailbox(kMessages)) ids.push_back(m.ProviderID);

  Harness one;
  one.e = New(one.db());
  one.e->SetPrepareWorkers(1);
  ASSERT_TRUE(one.e->InitialSync(Bg(), kAccount, *one.p));  // the folders alone
  // Added after the first sync, so that FetchAndStore is what writes them; the other harness gets
  // its mail before InitialSync, which then stores it.
  for (auto& m : Mailbox(kMessages)) one.p->PutMessage(std::move(m));
  ASSERT_TRUE(one.e->FetchAndStore(Bg(), kAccount, *one.p, ids));

  Harness many;
  many.e = New(many.db());
  many.e->SetPrepareWorkers(4);
  for (auto& m : Mailbox(kMessages)) many.p->PutMessage(std::move(m));
  ASSERT_TRUE(many.e->InitialSync(Bg(), kAccount, *many.p));
  // Stored again, they are replaced rather than added to.
  ASSERT_TRUE(many.e->FetchAndStore(Bg(), kAccount, *many.p, {"m0", "m1", "m2", "m449"}));

  auto want = Dump(one.db());
  // Two empty dumps would be equal as well; the lower bound rules out such a match.
  ASSERT_GT(want.size(), 2000U);
  // The four messages stored twice must leave no extra row and no changed count, such as a
  // contact's seen_count, or the dumps differ.
  EXPECT_EQ(Dump(many.db()), want);
}

}  // namespace
}  // namespace varlo::sync
