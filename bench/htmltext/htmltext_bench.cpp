// htmlToText over a newsletter of about 1 MB, shaped like the mail people
// forward and reply to: a large style sheet, nested layout tables, one
// block of articles after another with links, images and inline styles,
// and a footer of small print. Reports the time per conversion and the
// throughput in bytes per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "internal/service/compose/compose.h"

namespace {

// Plain words are mixed with two entities and a two-byte UTF-8 letter, so the conversion meets
// more than bare ASCII. A hex escape takes in as many hex digits as follow it, so split the string
// literal before adding such a letter after the last escape.
const char* const kWords[] = {"the",   "quarterly", "report", "shows",  "growth", "in",
                              "every", "region",    "and",    "we",     "would",  "like",
                              "to",    "thank",     "you",    "for",    "your",   "support",
                              "find",  "attached",  "agenda", "&amp;",  "caf\xC3\xA9",
                              "&nbsp;"};

// Joins n words with single spaces and none at the ends; n of 0 gives an empty string. The
// generator is taken by reference, so each call goes on from where the last one stopped.
std::string Words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

std::string Newsletter(size_t target) {
  // The fixed seed gives repeated runs of one build the same input.
  std::mt19937 rng(7);
  std::string s =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly picks</title>"
      "<style type=\"text/css\">\n";
  for (int i = 0; i < 400; ++i) {
    s += ".s" + std::to_string(i) + " td.col" + std::to_string(i % 5) +
         " { color: #333; padding: 0 12px; font: 14px/1.4 Helvetica, Arial, sans-serif; }\n";
  }
  s += "@media only screen and (max-width: 600px) { .wrap { width: 100% !important; } }\n"
       "</style></head><body><table class=\"wrap\" width=\"600\" align=\"center\">";
  int article = 0;
  // The size is tested only between articles, so the text passes the target by up to one article
  // and then the footer. One article draws 6 + 60 + 40 + 20 + 8 + 8 + 5 = 147 words.
  while (s.size() < target) {
    ++article;
    s += "<tr><td><table width=\"100%\"><tr><td class=\"col1\" style=\"padding:24px\">"
         "<h2 style=\"margin:0\">" +
         Words(rng, 6) + "</h2><img src=\"https://cdn.example.com/i/" + std::to_string(article) +
         ".jpg\" width=\"552\" alt=\"\"><p>" + Words(rng, 60) + " <a href=\"https://example.com/a/" +
         std::to_string(article) + "?utm_source=news\">Read more</a></p><div>" + Words(rng, 40) +
         "<br>" + Words(rng, 20) + "</div><ul><li>" + Words(rng, 8) + "</li><li>" +
         Words(rng, 8) + "</li></ul></td><td class=\"col2\"><span>" + Words(rng, 5) +
         "</span></td></tr></table></td></tr>\n";
  }
  s += "<tr><td style=\"font-size:11px\"><p>You receive this because you subscribed.<br>"
       "<a href=\"https://example.com/unsubscribe\">Unsubscribe</a></p></td></tr>"
       "</table><script>track()</script></body></html>";
  return s;
}

void BM_HTMLToTextNewsletter(benchmark::State& state) {
  // The target is 1,048,576 bytes, and the page is built before the loop so that only the
  // conversion is timed.
  const std::string html = Newsletter(1 << 20);
  size_t out = 0;
  for (auto _ : state) {
    std::string text = varlo::service::htmlToText(html);
    out = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Throughput counts the HTML read, not the text produced; the two counters below give both
  // sizes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  state.counters["html_bytes"] = static_cast<double>(html.size());
  state.counters["text_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_HTMLToTextNewsletter)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
