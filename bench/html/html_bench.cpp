// Throughput of the html layer on mail-like HTML: a newsletter built of
// nested layout tables with a large style sheet, and a plain reply thread
// with quoted blocks. Reports bytes per second per stage.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/html/dom.h"
#include "internal/html/selector.h"
#include "internal/html/serialize.h"
#include "internal/html/tokenizer.h"

namespace {

using namespace varlo::html;

// Builds the same text on every call, with nothing random in it. The sheet names classes c0 to
// c119 while the body holds only blocks c0 to c39, so two thirds of the rules match no element.
std::string Newsletter() {
  std::string s =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n<html><head>"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
      "<title>Weekly news</title><style type=\"text/css\">\n";
  for (int i = 0; i < 120; ++i) {
    s += ".c" + std::to_string(i) + " td.x a:hover, .c" + std::to_string(i) +
         " > p { color: #333333; font-family: Helvetica, Arial, sans-serif; padding: 0 10px; }\n";
  }
  s += "@media only screen and (max-width: 600px) { .col { width: 100% !important; } }\n";
  s += "</style></head><body bgcolor=\"#f4f4f4\" style=\"margin:0;padding:0\">\n";
  for (int block = 0; block < 40; ++block) {
    // Each block nests a second table inside a td with the classes x and col. Its paragraphs are
    // children of that td, not of the table that carries the cN class.
    s += "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" align=\"center\" "
         "class=\"c" +
         std::to_string(block) +
         "\"><tr><td class=\"x col\" style=\"padding: 20px "
         "30px; font-size: 14px; line-height: 20px\" valign=\"top\">\n"
         "<table width=\"100%\"><tr><td><a href=\"https://news.example.com/track?u=12345&amp;id=" +
         std::to_string(block) +
         "&amp;utm_source=mail\" target=\"_blank\"><img src=\"https://img."
         "example.com/p/" +
         std::to_string(block) +
         ".jpg\" width=\"540\" height=\"200\" alt=\"\" "
         "style=\"display:block;border:0\"></a></td></tr></table>\n"
         "<h2 style=\"margin:0 0 10px\">Headline number " +
         std::to_string(block) +
         " &mdash; "
         "read&nbsp;more</h2><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
         "eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, "
         "quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.</p>"
         "<p><span style=\"font-weight:bold\">Duis aute</span> irure dolor in reprehenderit in "
         "voluptate velit esse cillum dolore eu fugiat nulla pariatur &copy; 2024.</p>\n"
         "</td></tr></table>\n";
  }
  s += "</body></html>\n";
  return s;
}

// Each of the 30 levels leaves a div and a blockquote open, which the second loop closes innermost
// first. With the outer div the deepest text therefore sits under 1 + 30 * 2 = 61 elements, a test
// of depth where the newsletter tests breadth.
std::string Reply() {
  std::string s = "<div dir=\"ltr\">Thanks, see below.<br><br>";
  for (int i = 0; i < 30; ++i) {
    s += "<div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">On Mon, Jan " +
         std::to_string(i + 1) +
         ", 2024 at 10:00 AM Someone &lt;someone@example.com&gt; wrote:"
         "<br></div><blockquote class=\"gmail_quote\" style=\"margin:0px 0px 0px 0.8ex;"
         "border-left:1px solid rgb(204,204,204);padding-left:1ex\">Sounds good to me. Let's "
         "meet at 3pm &amp; discuss the plan.<br>";
  }
  for (int i = 0; i < 30; ++i) s += "</blockquote></div>";
  s += "</div>";
  return s;
}

const std::string& Corpus() {
  // Built once, on first use, so all the benchmarks below read the same bytes and may keep a
  // reference to them. The reply's markup follows the newsletter's closing html tag, so the parser
  // also meets content after the document's end.
  static const std::string corpus = Newsletter() + Reply();
  return corpus;
}

void BM_Tokenize(benchmark::State& state) {
  const std::string& in = Corpus();
  for (auto _ : state) {
    // A tokenizer is used up by one pass, so each iteration needs a fresh one. The token count
    // exists only to give the loop a result that the compiler must keep.
    Tokenizer t(in);
    size_t n = 0;
    while (t.Next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Tokenize);

void BM_Parse(benchmark::State& state) {
  const std::string& in = Corpus();
  for (auto _ : state) {
    // The result goes out of scope at the end of the loop body, so the time covers its destruction
    // as well as the parse.
    auto doc = Parse(in);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Parse);

void BM_ParseSerialize(benchmark::State& state) {
  const std::string& in = Corpus();
  for (auto _ : state) {
    auto doc = Parse(in);
    // The figure includes the parse; take the time of BM_Parse from it to estimate what
    // serialising costs.
    std::string out = Serialize((*doc)->root());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ParseSerialize);

void BM_QueryAll(benchmark::State& state) {
  // Parsing happens once, before the timed loop, and the document is moved out of the temporary
  // result so that it outlives this statement.
  auto doc = std::move(*Parse(Corpus()));
  // One selector list mixes descendant, child, first-child, attribute and sibling tests. Its
  // second and third alternatives find nothing in this corpus, since each p sits in a td behind a
  // table and an h2, so the cost of failed matches is measured too.
  auto sel = *Selector::Compile("td.x a, .c7 > p, table td p:first-child, [style], h2 + p");
  for (auto _ : state) {
    auto hits = QueryAll(doc->root(), sel);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
}
BENCHMARK(BM_QueryAll);

// The inliner's load: one query per selector of the newsletter's sheet.
std::vector<Selector> SheetSelectors() {
  // Two selectors for each of the sheet's 120 rules make 240. The :hover part of the sheet's first
  // selector is left out here.
  std::vector<Selector> out;
  for (int i = 0; i < 120; ++i) {
    out.push_back(*Selector::Compile(".c" + std::to_string(i) + " td.x a"));
    out.push_back(*Selector::Compile(".c" + std::to_string(i) + " > p"));
  }
  return out;
}

void BM_QueryPerSelector(benchmark::State& state) {
  auto doc = std::move(*Parse(Corpus()));
  std::vector<Selector> sels = SheetSelectors();
  for (auto _ : state) {
    size_t n = 0;
    // Makes 240 separate QueryAll calls per iteration, yet the bytes below count the corpus once,
    // which keeps the figure comparable with BM_QueryAllEach.
    for (const Selector& s : sels) n += QueryAll(doc->root(), s).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
}
BENCHMARK(BM_QueryPerSelector);

void BM_QueryAllEach(benchmark::State& state) {
  auto doc = std::move(*Parse(Corpus()));
  std::vector<Selector> sels = SheetSelectors();
  for (auto _ : state) {
    // The same document and the same 240 selectors as BM_QueryPerSelector, handed over in one
    // call, so the difference between the two is what batching gains.
    auto hits = QueryAllEach(doc->root(), sels);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
}
BENCHMARK(BM_QueryAllEach);

}  // namespace
