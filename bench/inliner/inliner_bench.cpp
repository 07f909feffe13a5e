// Style-sheet inlining over generated mail: a newsletter laid out with
// tables, a large style sheet and phone/desktop media queries (next to the
// HTML parse alone of the same document); a plain reply without any style
// element; and the CSS parser alone on the newsletter's sheet. Reports bytes
// per second.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/cssinline/inliner/inliner.h"
#include "internal/cssinline/inliner/stylesheets.h"
#include "internal/cssinline/parser/parser.h"
#include "internal/html/dom.h"

namespace {

std::string NewsletterSheet(int rules) {
  std::string css;
  for (int i = 0; i < rules; ++i) {
    const std::string n = std::to_string(i);
    css += ".c" + n + " td.col" + std::to_string(i % 7) + ", #hero" + n +
           " { color: #333; font-family: Helvetica, Arial, sans-serif; padding: " +
           std::to_string(i % 20) + "px 0; }\n";
    if (i % 10 == 0) {
      css += "@media only screen and (max-width: 600px) { .c" + n +
             " { display: block !important; width: 100% !important } }\n";
      css += "@media screen and (min-width: 480px) { table.w" + n + " { width: 640px } }\n";
      css += "a.btn" + n + ":hover { background-color: #0a0 }\n";
    }
  }
  css +=
      "body { margin: 0; background-color: #f4f4f4 } td { vertical-align: top; "
      "text-align: left } img { border: 0; float: none } p { margin: 0 0 12px }\n";
  return css;
}

// Laid out as mail is: a wrapper table holding one table per section, ten
// rows each.
std::string Newsletter(int rules, int rows) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>News</title><style>" +
      NewsletterSheet(rules) + "</style></head><body style=\"margin:0\">";
  html += "<table width=\"100%\" class=\"w0\"><tbody><tr><td>";
  for (int r = 0; r < rows; ++r) {
    if (r % 10 == 0) html += "<table class=\"section\"><tbody>";
    const std::string n = std::to_string(r % rules);
    html += "<tr class=\"c" + n + "\"><td class=\"col" + std::to_string(r % 7) +
            "\" style=\"font-size:14px\"><a class=\"btn" + n +
            "\" href=\"https://example.com/x?r=" + std::to_string(r) +
            "\"><img src=\"https://example.com/i.png\" width=\"120\" alt=\"\"></a></td><td><p>"
            "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
            "incididunt ut labore et dolore magna aliqua.</p></td></tr>";
    if (r % 10 == 9 || r == rows - 1) html += "</tbody></table>";
  }
  html += "</td></tr></tbody></table></body></html>";
  return html;
}

std::string PlainReply() {
  std::string html = "<div dir=\"ltr\">";
  for (int i = 0; i < 40; ++i) {
    html +=
        "<p>Thanks, that works for me. See you on <b>Tuesday</b>.</p><blockquote>On Mon, "
        "someone wrote: &gt; a quoted line</blockquote>";
  }
  return html + "</div>";
}

void BM_InlineStyleSheets_Newsletter(benchmark::State& state) {
  const std::string html = Newsletter(static_cast<int>(state.range(0)), 200);
  for (auto _ : state) benchmark::DoNotOptimize(varlo::inliner::InlineStyleSheets(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  state.counters["bytes"] = static_cast<double>(html.size());
}
BENCHMARK(BM_InlineStyleSheets_Newsletter)->Arg(50)->Arg(300);

// The HTML parse alone on the same documents, for comparison: the parse is a
// fixed share of every inlining.
void BM_HtmlParse_Newsletter(benchmark::State& state) {
  const std::string html = Newsletter(static_cast<int>(state.range(0)), 200);
  for (auto _ : state) benchmark::DoNotOptimize(varlo::html::Parse(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlParse_Newsletter)->Arg(50)->Arg(300);

void BM_InlineStyleSheets_NoStyle(benchmark::State& state) {
  const std::string html = PlainReply();
  for (auto _ : state) benchmark::DoNotOptimize(varlo::inliner::InlineStyleSheets(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_InlineStyleSheets_NoStyle);

void BM_ParseSheet(benchmark::State& state) {
  const std::string css = NewsletterSheet(300);
  for (auto _ : state) benchmark::DoNotOptimize(varlo::parser::Parse(css));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * css.size()));
}
BENCHMARK(BM_ParseSheet);

}  // namespace
