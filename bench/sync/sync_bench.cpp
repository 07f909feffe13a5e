// Initial fill of 10,000 messages (20 folders of a full 500-message window,
// half HTML newsletters with style sheets, half plain text) from the fake
// provider into a fresh, migrated database file: fetch, sanitise, store,
// index, thread recomputation and coverage, end to end.
//
// Reports messages per second (items_per_second), the process's peak
// resident memory (peak_rss_mb) and the bytes a fill wrote against the size
// of the database it left (written_per_db). The argument is the number of threads that
// prepare (sanitise, extract the text of) each fetched batch: 1 is the
// storing thread alone, 0 the engine's default (the cores, at most 8).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bytes_written.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/db/db.h"
#include "internal/provider/providertest/fake_provider.h"
#include "internal/sync/engine.h"

namespace {

using namespace varlo;

constexpr int kFolders = 20;
constexpr int kPerFolder = 500;

// The body depends on i alone, so runs compare the same bytes. It carries a style sheet, an
// onclick handler and a script besides the text, markup that a sanitiser has to deal with.
std::string Newsletter(int i) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
      "body{margin:0;padding:0;background:#f4f4f4;font-family:Helvetica,Arial,sans-serif}"
      ".wrap{width:600px;margin:0 auto;background:#ffffff}"
      ".hdr td{padding:24px;background:#1a73e8;color:#ffffff;font-size:22px}"
      ".item h2{font-size:18px;margin:0 0 8px 0;color:#202124}"
      ".item p{font-size:14px;line-height:20px;color:#5f6368}"
      "a.btn{display:inline-block;padding:10px 18px;background:#1a73e8;color:#fff;"
      "text-decoration:none;border-radius:4px}"
      "@media (max-width:480px){.wrap{width:100%!important}}"
      "</style></head><body><table class=\"wrap\" role=\"presentation\" cellpadding=\"0\" "
      "cellspacing=\"0\"><tr class=\"hdr\"><td>Weekly digest #";
  html += std::to_string(i);
  html += "</td></tr>";
  for (int k = 0; k < 6; ++k) {
    html += "<tr class=\"item\"><td style=\"padding: 16px 24px;\"><h2>Story ";
    html += std::to_string(k);
    html +=
        "</h2><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod "
        "tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis "
        "nostrud exercitation ullamco laboris &amp; nisi ut aliquip.</p><img "
        "src=\"https://img.example.com/p/";
    html += std::to_string(i * 10 + k);
    html +=
        ".png\" width=\"552\" height=\"200\" alt=\"\"><p><a class=\"btn\" "
        "href=\"https://example.com/track?id=";
    html += std::to_string(i);
    html += "&amp;k=" + std::to_string(k) + "\" onclick=\"steal()\">Read more</a></p></td></tr>";
  }
  html +=
      "<tr><td style=\"font-size:11px;color:#999;padding:24px\">You are receiving this because "
      "you subscribed. <a href=\"https://example.com/unsubscribe\">Unsubscribe</a></td></tr>"
      "</table><script>track()</script></body></html>";
  return html;
}

std::string PlainBody(int i) {
  std::string text = "Hi,\n\n";
  for (int k = 0; k < 12; ++k) {
    text += "Line " + std::to_string(k) + " of message " + std::to_string(i) +
            ": the quarterly numbers are in, see the attached sheet for details.\n";
  }
  return text + "\nThanks,\nBob\n";
}

// Messages are numbered through all folders: the number divided by 500 picks the folder, so 0 to
// 499 land in INBOX and 500 to 999 in F1. The fields that vary derive from that number, which
// makes the mailbox the same on each run.
std::shared_ptr<providertest::FakeProvider> Mailbox() {
  auto p = providertest::NewFakeProvider("me@example.com", providertest::kAllCapabilities);
  p->AddFolder({"INBOX", "Inbox", "", "inbox"});
  for (int f = 1; f < kFolders; ++f) {
    p->AddFolder({"F" + std::to_string(f), "Folder " + std::to_string(f), "", "custom"});
  }
  for (int i = 0; i < kFolders * kPerFolder; ++i) {
    int f = i / kPerFolder;
    provider::Message m;
    m.ProviderID = "m" + std::to_string(i);
    // Three consecutive messages share a thread. 500 is not a multiple of 3, so some threads cross
    // folders: t166 holds 498 and 499 from INBOX and 500 from F1.
    m.ThreadProviderID = "t" + std::to_string(i / 3);
    m.MessageID = "<" + m.ProviderID + "@example.com>";
    m.FolderProviderIDs = {f == 0 ? "INBOX" : "F" + std::to_string(f)};
    m.From = {
        {"Sender " + std::to_string(i % 97), "sender" + std::to_string(i % 97) + "@example.com"}};
    m.To = {{"Me", "me@example.com"}};
    if (i % 5 == 0) m.Cc = {{"", "team" + std::to_string(i % 13) + "@example.com"}};
    m.Subject = "Subject of message " + std::to_string(i);
    // Message 1234 gets 2024-01-04T20:34:00Z: day 1 + 3, hour 20, minute 34. Dates do not simply
    // rise with the number, since the hour wraps after 1440 messages and the day moves on after
    // 400.
    m.Date = base::Sprintf("2024-%02d-%02dT%02d:%02d:00Z", 1 + (i / 10000) % 12, 1 + (i / 400) % 28,
                           (i / 60) % 24, i % 60);
    m.Snippet = "A short preview of message " + std::to_string(i);
    // Remainder 0 is also the first message of a thread, so each thread starts out with one unread
    // message.
    m.Unread = i % 3 == 0;
    if (i % 2 == 0) {
      m.HTML = Newsletter(i);
    } else {
      m.Text = PlainBody(i);
    }
    p->PutMessage(std::move(m));
  }
  return p;
}

std::string NoSnippet(std::string_view, std::string_view) { return ""; }

using bench::BytesWritten;

// The mailbox is built once and shared by the iterations, while each iteration fills a database
// file of its own. Opening, checkpointing and deleting happen with the timer paused, which leaves
// InitialSync as the measured work.
void BM_InitialFill(benchmark::State& state) {
  auto p = Mailbox();
  char tmpl[] = "/tmp/varlo-sync-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = dir + "/fill" + std::to_string(run++) + ".db";
    auto db = db::Open(base::Context::Background(), path, NoSnippet);
    // SkipWithError records the error but does not leave the loop body; without the break the
    // failed result would be dereferenced below.
    if (!db) {
      state.SkipWithError(db.error().text().c_str());
      break;
    }
    auto added = (*db)->Exec(base::Context::Background(),
                             "INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'fastmail', "
                             "'me@example.com')");
    if (!added) {
      state.SkipWithError(added.error().text().c_str());
      break;
    }
    auto engine = sync::New(**db);
    if (state.range(0) > 0) engine->SetPrepareWorkers(static_cast<int>(state.range(0)));
    // Read after the open and the account insert, so the bytes of creating and migrating the file
    // stay out of written_per_db.
    const int64_t written_before = BytesWritten();
    state.ResumeTiming();

    auto filled = engine->InitialSync(base::Context::Background(), "a_1", *p);

    state.PauseTiming();
    // There is no break here: the steps below still have to close the database and delete its
    // files after a failed fill.
    if (!filled) state.SkipWithError(filled.error().text().c_str());
    engine.reset();
    (void)(*db)->Exec(base::Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)");
    (void)(*db)->Close();
    std::error_code ec;
    // The checkpoint moves the write-ahead log into the main file, so the difference counts those
    // writes too and file_size sees the filled database. Each iteration overwrites the counter,
    // leaving the ratio of the last one.
    state.counters["written_per_db"] =
        static_cast<double>(BytesWritten() - written_before) /
        static_cast<double>(std::filesystem::file_size(path, ec));
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
    // The timer has to run again before the loop goes round, because PauseTiming at the top
    // expects a running timer.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kPerFolder);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, so the division yields MiB. It is the high-water mark of the
  // whole process, so it includes the mailbox and whatever benchmarks ran before.
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The share of the fill that the sanitising pipeline alone takes: the same
// 5,000 HTML bodies, without the store.
void BM_SanitizeOnly(benchmark::State& state) {
  std::vector<std::string> bodies;
  // The step of 2 picks the even numbers, the ones Mailbox gives an HTML body.
  for (int i = 0; i < kFolders * kPerFolder; i += 2) bodies.push_back(Newsletter(i));
  for (auto _ : state) {
    for (const auto& b : bodies) benchmark::DoNotOptimize(sync::SanitizeFetchedHTML(b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bodies.size()));
}

BENCHMARK(BM_SanitizeOnly)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
// Real time matters here because the work of the preparing threads would not show in the CPU time
// of the benchmark's own thread.
BENCHMARK(BM_InitialFill)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
