// The four display steps over a varied corpus of generated HTML mail:
// newsletters with large style sheets and media queries, Outlook-style
// messages, plain HTML replies, and receipts laid out with tables. Reports
// throughput (bytes per second) and the mean time per message, for the
// whole pipeline, for each step alone, per kind of message, and for the
// HTML parse alone on the same corpus.
//
// Two more modes run instead of Google Benchmark:
//   sanitize_bench --corpus=DIR [--rounds=N]
//     reads every .html file of DIR (real mail, one body per file) and times
//     the storing pipeline, each step alone and the display sanitiser alone
//     in one process: a warm-up round, then N timed rounds (default 5);
//     prints MB/s, the per-message median and 99th percentile (CPU time of
//     the thread, so that a busy machine skews less), and how many HTML
//     parses each step made per round. --pipeline-only stops after the
//     pipeline's line (for profilers).
//   sanitize_bench --write-corpus=DIR
//     writes the generated corpus (plus promotional mail with embedded
//     frames, noscript fallbacks and survey forms) as .html files, for the
//     corpus mode when no real mail is at hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/html/dom.h"
#include "internal/html/tokenizer.h"
#include "internal/sanitize/pipeline.h"

namespace {

using varlo::sanitize::HTML;
using varlo::sanitize::InlineStyleSheets;
using varlo::sanitize::NormalizeInlineStyles;
using varlo::sanitize::NormalizeURLs;

// The values index messages, bytes, counts and make in the corpus as well as kKindNames, so a new
// kind needs an entry at the same position in each list. kKinds stays last because it serves as
// the array size and the loop bound.
enum Kind { kNewsletter, kOutlook, kReply, kReceipt, kKinds };
// Must follow the order of Kind. The names label the per-kind benchmark rows and begin the file
// names that WriteCorpus produces.
const char* const kKindNames[] = {"newsletter", "outlook", "reply", "receipt"};

std::string N(size_t i) { return std::to_string(i); }

const char* const kWords[] = {"the",   "quarterly", "report",    "shows",   "growth",
                              "in",    "every",     "region",    "and",     "we",
                              "would", "like",      "to",        "thank",   "you",
                              "for",   "your",      "continued", "support", "please",
                              "find",  "attached",  "details",   "meeting", "agenda"};

// Draws one random number per word, with repeats allowed, and joins the words with single spaces.
// Since all generators share one rng, changing n or the length of kWords changes the text that
// follows it in the corpus.
std::string Words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

// Builds a large style sheet first and then a body of tables that uses only a small part of it, so
// matching has many rules to reject. The class names in the body are chosen to agree with the
// selectors written in the loop below.
std::string Newsletter(std::mt19937& rng) {
  // Gives 150 to 399 rules. The body picks its classes below this number, so each class it picks
  // has a rule.
  int rules = 150 + rng() % 250;
  std::string s =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
      "<title>Our weekly picks</title><style type=\"text/css\">\n"
      "body { margin: 0; padding: 0; -webkit-text-size-adjust: 100%; }\n"
      "table, td { border-collapse: collapse; mso-table-lspace: 0pt; mso-table-rspace: 0pt; }\n"
      "img { border: 0; height: auto; line-height: 100%; outline: none; text-decoration: none; }\n"
      "a:hover { text-decoration: underline; }\n";
  // Each rule has two selectors. The first matches a td with class col(i % 5) inside a table with
  // class s(i). The second asks for a p directly under an element of class s(i), which the body
  // does not contain, so it costs matching work without a hit.
  for (int i = 0; i < rules; ++i) {
    // Starting at 100000 keeps the colour at six digits: rule 7 gets #100007. The other values
    // cycle at different lengths, so neighbouring rules differ in their declarations.
    s += ".s" + N(i) + " td.col" + N(i % 5) + ", .s" + N(i) + " > p { color: #" +
         N(100000 + i % 899999) +
         "; font-family: 'Helvetica Neue', Helvetica, Arial, sans-serif; font-size: " +
         N(12 + i % 8) + "px; line-height: 1.5; padding: " + N(i % 16) + "px " + N(i % 24) +
         "px; }\n";
    // Rules 0, 25, 50 and so on are followed by three media queries. The wide and hide classes
    // exist only for these multiples of 25, which the body has to respect when it names them.
    if (i % 25 == 0) {
      s += "@media only screen and (max-width: 600px) {\n  .s" + N(i) +
           " { width: 100% !important; display: block !important; }\n  .hide" + N(i) +
           " { display: none !important; }\n}\n";
      s += "@media screen and (min-width: 480px) { .wide" + N(i) + " { width: 600px; } }\n";
      s += "@media (prefers-color-scheme: dark) { .s" + N(i) +
           " { background-color: #111 !important } }\n";
    }
  }
  s += "</style></head>\n<body bgcolor=\"#f2f2f2\" style=\"margin:0; padding:0;\">\n"
       "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
       "border=\"0\">"
       "<tr><td align=\"center\">\n";
  // Gives 15 to 44 story blocks, far fewer than there are rules, so most rules find no element.
  int blocks = 15 + rng() % 30;
  for (int b = 0; b < blocks; ++b) {
    size_t r = rng() % rules;
    // Integer division rounds r down to a multiple of 25, the only numbers for which wide and hide
    // rules were written. For r = 137 the table gets the classes s137 and wide125, its cell col2,
    // and the paragraph below hide125.
    s += "<table class=\"s" + N(r) + " wide" + N(r / 25 * 25) +
         "\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\">\n<tr><td class=\"col" +
         N(r % 5) +
         "\" style=\"padding: 20px 30px;\n      font-size: 14px;  line-height: 20px\" "
         "valign=\"top\">\n"
         "<a href=\"https://click.news.example.com/?qs=" +
         N(rng()) + "&amp;u=" + N(b) +
         "\" target=\"_blank\"><img src=\"https://img.news.example.com/p/" + N(b) +
         ".jpg\" width=\"540\" height=\"220\" alt=\"Story " + N(b) +
         "\" style=\"display:block; border:0;\"></a>\n<h2 style=\"margin:0 0 10px; "
         "font-size:22px\">" +
         Words(rng, 6) + " &mdash; more</h2>\n<p>" + Words(rng, 60) + "</p>\n<p class=\"hide" +
         N(r / 25 * 25) + "\"><a href=\"https://news.example.com/read/" + N(b) +
         "\" style=\"color:#0066cc; font-weight: bold\">Read&nbsp;more "
         "&raquo;</a></p>\n</td></tr></table>\n";
  }
  s += "<table width=\"600\"><tr><td style=\"font-size:11px; color:#999999\">You received this "
       "because you "
       "subscribed. <a href=\"https://news.example.com/unsubscribe?id=" +
       N(rng()) + "\">Unsubscribe</a>.</td></tr></table>\n</td></tr></table>\n";
  // A one-pixel image with a random address, placed after the layout tables have been closed.
  s += "<img src=\"https://t.news.example.com/open.gif?u=" + N(rng()) +
       "\" width=\"1\" height=\"1\">\n";
  s += "</body></html>\n";
  return s;
}

// Covers markup the other kinds lack: a sheet wrapped in an HTML comment, @font-face and @page
// rules, a conditional comment holding XML, and o:p elements with a prefix. The sheet is small but
// breaks its declarations over lines and tabs.
std::string Outlook(std::mt19937& rng) {
  std::string s =
      "<html xmlns:v=\"urn:schemas-microsoft-com:vml\" "
      "xmlns:o=\"urn:schemas-microsoft-com:office:office\">"
      "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=us-ascii\">"
      "<meta name=\"Generator\" content=\"Microsoft Word 15 (filtered medium)\">"
      "<style><!--\n/* Font Definitions */\n"
      "@font-face\n\t{font-family:\"Cambria Math\";\n\tpanose-1:2 4 5 3 5 4 6 3 2 4;}\n"
      "@font-face\n\t{font-family:Calibri;\n\tpanose-1:2 15 5 2 2 2 4 3 2 4;}\n"
      "/* Style Definitions */\n"
      "p.MsoNormal, li.MsoNormal, div.MsoNormal\n\t{margin:0cm;\n\tfont-size:11.0pt;\n\t"
      "font-family:\"Calibri\",sans-serif;}\n"
      "a:link, "
      "span.MsoHyperlink\n\t{mso-style-priority:99;\n\tcolor:#0563C1;\n\ttext-decoration:underline;"
      "}\n"
      "span.EmailStyle17\n\t{mso-style-type:personal-compose;\n\tfont-family:\"Calibri\",sans-"
      "serif;\n\t"
      "color:windowtext;}\n"
      ".MsoChpDefault\n\t{mso-style-type:export-only;\n\tfont-family:\"Calibri\",sans-serif;}\n"
      "@page WordSection1\n\t{size:612.0pt 792.0pt;\n\tmargin:72.0pt 72.0pt 72.0pt 72.0pt;}\n"
      "div.WordSection1\n\t{page:WordSection1;}\n--></style><!--[if gte mso 9]><xml>\n"
      "<o:shapedefaults v:ext=\"edit\" spidmax=\"1026\" />\n</xml><![endif]--></head>"
      "<body lang=\"EN-US\" link=\"#0563C1\" vlink=\"#954F72\" style=\"word-wrap:break-word\">"
      "<div class=\"WordSection1\">";
  int paras = 5 + rng() % 20;
  for (int i = 0; i < paras; ++i) {
    s += "<p class=\"MsoNormal\">" + Words(rng, 25) + "<o:p></o:p></p>\n";
    // Adds a spacer paragraph after paragraphs 0, 4, 8 and so on. Ten paragraphs therefore get
    // three spacers.
    if (i % 4 == 0) s += "<p class=\"MsoNormal\"><o:p>&nbsp;</o:p></p>\n";
  }
  s += "<div style=\"border:none;border-top:solid #E1E1E1 1.0pt;padding:3.0pt 0cm 0cm 0cm\">"
       "<p class=\"MsoNormal\"><b>From:</b> Someone &lt;someone@example.com&gt;<br><b>Sent:</b> "
       "Monday"
       "<br><b>Subject:</b> RE: plans<o:p></o:p></p></div>"
       "<p class=\"MsoNormal\"><a "
       "href=\"mailto:someone@example.com\">someone@example.com</a><o:p></o:p></p>"
       "</div></body></html>";
  return s;
}

// A fragment without html, head or body tags and without a style element, so its styling is inline
// only. Its particular load is nesting, with each quoted message inside the one before.
std::string Reply(std::mt19937& rng) {
  std::string s = "<div dir=\"ltr\">" + Words(rng, 20) + "<br><br>" + Words(rng, 30) + "</div><br>";
  int depth = 1 + rng() % 6;
  // Each round leaves three elements open: the outer div, the blockquote and the div inside it.
  // The next round's quote thus lands within them, and the depth of 1 to 6 gives 3 to 18 open
  // elements.
  for (int i = 0; i < depth; ++i) {
    s += "<div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">On Tue, Mar " +
         N(i + 1) + ", 2024 at 9:1" + N(i % 10) +
         " AM Someone &lt;<a href=\"mailto:someone@example.com\">someone@example.com</a>&gt; "
         "wrote:<br></div>"
         "<blockquote class=\"gmail_quote\" style=\"margin:0px 0px 0px 0.8ex;border-left:1px solid "
         "rgb(204,204,204);padding-left:1ex\"><div dir=\"ltr\">" +
         Words(rng, 40) + "<br><div>" + Words(rng, 25) + " <a href=\"https://docs.example.com/d/" +
         N(rng()) + "\">https://docs.example.com/d/x</a></div>";
  }
  // Closes the three elements left open per level, innermost first. A change to the opening markup
  // above needs the matching change here to keep the tags balanced.
  for (int i = 0; i < depth; ++i) s += "</div></blockquote></div>";
  return s;
}

// Repeats short inline styles over many table cells and has no style element, so the weight is on
// the style attributes and not on selector matching.
std::string Receipt(std::mt19937& rng) {
  std::string s =
      "<html><body style=\"font-family: Arial, sans-serif; color: #222\">"
      "<table width=\"100%\" cellpadding=\"6\" cellspacing=\"0\" border=\"0\" "
      "style=\"border-collapse: collapse\">"
      "<thead><tr style=\"background-color:#eeeeee\"><th align=\"left\">Item</th><th "
      "align=\"right\">Qty</th>"
      "<th align=\"right\">Price</th></tr></thead><tbody>";
  // Gives 5 to 64 rows of three cells, each cell with its own style attribute.
  int items = 5 + rng() % 60;
  for (int i = 0; i < items; ++i) {
    // The cents are drawn from 10 to 99 so that they have two digits without padding.
    s += "<tr><td style=\"border-bottom: 1px solid #dddddd; padding: 6px 8px\">" + Words(rng, 4) +
         "</td><td align=\"right\" style=\"border-bottom: 1px solid #dddddd\">" + N(1 + rng() % 5) +
         "</td><td align=\"right\" style=\"border-bottom: 1px solid #dddddd; white-space: "
         "nowrap\">$" +
         N(rng() % 500) + "." + N(10 + rng() % 90) + "</td></tr>";
  }
  s += "</tbody><tfoot><tr><td colspan=\"2\" align=\"right\"><b>Total</b></td><td "
       "align=\"right\"><b>$" +
       N(rng() % 5000) +
       ".00</b></td></tr></tfoot></table><p style=\"font-size: 12px; color: #777\">Questions? "
       "<a href=\"https://shop.example.com/help\">Contact us</a>.</p></body></html>";
  return s;
}

// The strings in messages are owned here, and all points at them in order of kind. Adding to
// messages after all is filled, or copying the struct, would leave those pointers aimed at the
// wrong storage.
struct Corpus {
  std::vector<std::string> messages[kKinds];
  std::vector<const std::string*> all;
  size_t bytes[kKinds] = {};
  size_t total = 0;
};

// 30 newsletters, 20 Outlook messages, 120 replies and 30 receipts: replies
// are the most common mail, newsletters the most bytes.
const Corpus& TheCorpus() {
  // Built once, on the first call. The benchmarks call TheCorpus before their timing loop, so
  // generating the messages is not part of the measured time.
  static const Corpus c = [] {
    Corpus c;
    // The fixed seed gives the same number sequence on each run, so runs can be compared. One
    // generator feeds all kinds in turn, so a change to an early kind also changes the later ones.
    std::mt19937 rng(20240611);
    // In the order of Kind, as is the list of generators below. The sum of 200 is the number of
    // messages in one pass.
    const int counts[kKinds] = {30, 20, 120, 30};
    std::function<std::string(std::mt19937&)> make[kKinds] = {Newsletter, Outlook, Reply, Receipt};
    for (int k = 0; k < kKinds; ++k) {
      for (int i = 0; i < counts[k]; ++i) {
        c.messages[k].push_back(make[k](rng));
        c.bytes[k] += c.messages[k].back().size();
      }
      c.total += c.bytes[k];
    }
    // A separate pass after all messages exist, because push_back may move the strings of a
    // growing vector and invalidate pointers taken earlier. Returning the local struct keeps them
    // valid, as a moved vector hands over its buffer.
    for (int k = 0; k < kKinds; ++k) {
      for (const std::string& m : c.messages[k]) c.all.push_back(&m);
    }
    return c;
  }();
  return c;
}

// What the sync engine stores for each fetched body.
std::string Pipeline(std::string_view in) { return varlo::sanitize::ForStorage(in); }

// The same four steps each on the output of the one before.
std::string Chained(std::string_view in) {
  // Reads from the inside out: style sheets, inline styles, URLs, then HTML. Each temporary string
  // lives until the whole expression ends, so the views passed between the steps stay valid.
  return HTML(NormalizeURLs(NormalizeInlineStyles(InlineStyleSheets(in))));
}

// The bytes and messages passed in are those of one iteration, that is one pass over the inputs.
// They are multiplied here by the number of iterations.
void Report(benchmark::State& state, size_t bytes, size_t messages) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // A rate would be messages per second; kInvert turns it into seconds per message. With 200
  // messages, 10 iterations and 2 seconds, the counter shows 1 ms.
  state.counters["msg_time"] =
      benchmark::Counter(static_cast<double>(state.iterations() * messages),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["avg_bytes"] = static_cast<double>(bytes) / static_cast<double>(messages);
}

void BM_Pipeline(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    // DoNotOptimize makes the result count as used, so the compiler cannot drop the call.
    for (const std::string* m : c.all) benchmark::DoNotOptimize(Pipeline(*m));
  }
  Report(state, c.total, c.all.size());
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond);

void BM_PipelineByKind(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  // The argument is a Kind value used directly as an index here, for the label and for the byte
  // count.
  const auto& msgs = c.messages[state.range(0)];
  state.SetLabel(kKindNames[state.range(0)]);
  for (auto _ : state) {
    for (const std::string& m : msgs) benchmark::DoNotOptimize(Pipeline(m));
  }
  Report(state, c.bytes[state.range(0)], msgs.size());
}
// DenseRange includes both ends, hence kKinds - 1.
BENCHMARK(BM_PipelineByKind)->DenseRange(0, kKinds - 1)->Unit(benchmark::kMillisecond);

// Each step alone, on the output of the steps before it.
void BM_Step(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  // Static because the library may call this function several times, for each step and while it
  // searches for an iteration count. The four stages are then prepared once and shared.
  static const std::array<std::vector<std::string>, 4> inputs = [&] {
    std::array<std::vector<std::string>, 4> in;
    for (const std::string* m : c.all) {
      in[0].push_back(*m);
      // Each stage takes the string just added to the stage before it. So inputs[3] holds what
      // HTML receives after the other three steps.
      in[1].push_back(InlineStyleSheets(in[0].back()));
      in[2].push_back(NormalizeInlineStyles(in[1].back()));
      in[3].push_back(NormalizeURLs(in[2].back()));
    }
    return in;
  }();
  static const char* const names[] = {"InlineStyleSheets", "NormalizeInlineStyles", "NormalizeURLs",
                                      "HTML"};
  // Must be in the same order as names and as the stages in inputs. The pointer type also requires
  // each step to take a string_view and return a string.
  static std::string (*const steps[])(std::string_view) = {InlineStyleSheets, NormalizeInlineStyles,
                                                           NormalizeURLs, HTML};
  int step = static_cast<int>(state.range(0));
  state.SetLabel(names[step]);
  for (auto _ : state) {
    for (const std::string& m : inputs[step]) benchmark::DoNotOptimize(steps[step](m));
  }
  // Counts the bytes of the raw corpus, not of the step's own input, so the throughput of each
  // step can be set directly against that of BM_Pipeline.
  Report(state, c.total, c.all.size());
}
BENCHMARK(BM_Step)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The HTML parse alone (tree building into the DOM) on the same corpus: the floor
// for any step that must parse.
void BM_Parse(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    for (const std::string* m : c.all) benchmark::DoNotOptimize(varlo::html::Parse(*m));
  }
  Report(state, c.total, c.all.size());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The parse alone of the messages that style-sheet inlining must parse (those
// with a style element; the other steps parse only what they change): the
// floor for the whole pipeline. Throughput is over the whole corpus, as for
// BM_Pipeline.
void BM_ParseStyled(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  std::vector<const std::string*> styled;
  for (const std::string* m : c.all) {
    // Picks messages by effect: one that comes back unchanged from inlining is left out. This
    // selection runs before the timing loop.
    if (InlineStyleSheets(*m) != *m) styled.push_back(m);
  }
  state.SetLabel(std::to_string(styled.size()) + " of " + std::to_string(c.all.size()));
  for (auto _ : state) {
    for (const std::string* m : styled) benchmark::DoNotOptimize(varlo::html::Parse(*m));
  }
  Report(state, c.total, c.all.size());
}
BENCHMARK(BM_ParseStyled)->Unit(benchmark::kMillisecond);

void BM_Tokenize(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    for (const std::string* m : c.all) {
      // A tokenizer is used up by one pass, so each message gets a new one. Counting the tokens
      // gives the loop a result to keep, and no tree is built.
      varlo::html::Tokenizer t(*m);
      size_t n = 0;
      while (t.Next()) ++n;
      benchmark::DoNotOptimize(n);
    }
  }
  Report(state, c.total, c.all.size());
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

// Promotional mail as sent by shops and event sites: an embedded video
// frame, tracking images in noscript, a survey form with a text area, and
// the odd object element with fallback content.
std::string Promo(std::mt19937& rng) {
  std::string s =
      "<html><head><meta charset=\"utf-8\"><style>\n"
      ".btn { background-color: #e4002b; color: #ffffff; padding: 12px 24px; }\n"
      "@media only screen and (max-width: 480px) { .btn { display: block !important; } }\n"
      "</style></head><body style=\"margin:0\">\n<center><table width=\"640\" "
      "cellpadding=\"0\" cellspacing=\"0\">\n";
  // Gives 4 to 13 blocks, each with one of four kinds of embedded content picked at random below.
  int blocks = 4 + rng() % 10;
  for (int b = 0; b < blocks; ++b) {
    s += "<tr><td style=\"padding: 16px; font-family: Arial\"><h3>" + Words(rng, 5) + "</h3><p>" +
         Words(rng, 40) + "</p>";
    switch (rng() % 4) {
      case 0:
        s += "<iframe src=\"https://video.example.com/embed/" + N(rng()) +
             "\" width=\"560\" height=\"315\" frameborder=\"0\">" + Words(rng, 4) + "</iframe>";
        break;
      case 1:
        s += "<noscript><img src=\"https://px.example.com/t.gif?c=" + N(rng()) +
             "\" width=\"1\" height=\"1\"></noscript>";
        break;
      case 2:
        s += "<form action=\"https://survey.example.com/s\"><textarea name=\"c\" rows=\"3\">" +
             Words(rng, 6) + "</textarea></form>";
        break;
      default:
        s += "<object data=\"https://media.example.com/a.swf\"><p>" + Words(rng, 8) +
             "</p></object>";
        break;
    }
    // The btn class ties each block to the sheet in the head, so inlining has an element to style
    // in each one.
    s += "<a class=\"btn\" href=\"https://shop.example.com/p/" + N(b) + "?utm_source=mail\">" +
         Words(rng, 2) + "</a></td></tr>\n";
  }
  // Template engines wrap long style attributes and leave white space
  // around addresses.
  s += "<tr><td style=\"padding: 24px 16px;\n          font-size: 11px;\n          color: "
       "#888888\">Sent to you by Example Shop. <a href=\"\n  https://shop.example.com/"
       "unsubscribe?u=" +
       N(rng()) + "\n\">Unsubscribe</a></td></tr>\n</table></center></body></html>\n";
  return s;
}

// The number of document parses since the program started (see
// CountedBuildTree).
size_t g_parses = 0;

// CPU time of this thread: other programs on a busy machine slow the wall
// clock, not this.
double ThreadSeconds() {
  timespec ts{};
  // Work handed to another thread, or time spent waiting, would not show in this clock.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The times are in microseconds per call. The zeros stand when there are no samples.
struct Timing {
  double mb_per_s = 0;
  double median_us = 0;
  double p99_us = 0;
  double parses_per_round = 0;
};

// A warm-up round, then `rounds` timed rounds of `step` over `inputs`.
Timing TimeRounds(const std::vector<std::string>& inputs, int rounds,
                  const std::function<std::string(std::string_view)>& step) {
  // This round is neither timed nor included in the parse count, as g_parses is read only
  // afterwards.
  for (const std::string& m : inputs) benchmark::DoNotOptimize(step(m));
  std::vector<double> per_message;
  per_message.reserve(inputs.size() * rounds);
  size_t bytes = 0;
  for (const std::string& m : inputs) bytes += m.size();
  size_t parses_before = g_parses;
  double seconds = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& m : inputs) {
      // The clock is read around each single call. The returned string is destroyed at the end of
      // the statement between the readings, so freeing it is included, while storing the sample is
      // not.
      double start = ThreadSeconds();
      benchmark::DoNotOptimize(step(m));
      double took = ThreadSeconds() - start;
      seconds += took;
      per_message.push_back(took * 1e6);
    }
  }
  Timing t;
  // Uses megabytes of 1e6 bytes. A round of 2,000,000 bytes run 5 times in 0.5 seconds gives 20
  // MB/s. The test avoids dividing by zero when the clock has not advanced.
  t.mb_per_s = seconds > 0 ? static_cast<double>(bytes) * rounds / 1e6 / seconds : 0;
  std::sort(per_message.begin(), per_message.end());
  if (!per_message.empty()) {
    // Samples of all rounds are pooled, not averaged per message. With 200 messages and 5 rounds
    // there are 1000 samples: the median is at index 500 and the 99th percentile at index 990.
    t.median_us = per_message[per_message.size() / 2];
    t.p99_us = per_message[std::min(per_message.size() - 1, per_message.size() * 99 / 100)];
  }
  // Needs rounds to be at least 1, which main ensures.
  t.parses_per_round = static_cast<double>(g_parses - parses_before) / rounds;
  return t;
}

// The parse figure is the mean per round, printed as a whole number beside the message count. A
// figure above that count means that some messages are parsed more than once.
void PrintTiming(const char* name, const Timing& t, size_t messages) {
  std::printf("%-24s %8.1f MB/s  median %8.1f us  p99 %9.1f us  parses %6.0f of %zu\n", name,
              t.mb_per_s, t.median_us, t.p99_us, t.parses_per_round, messages);
}

int RunCorpus(const std::string& dir, int rounds, bool pipeline_only) {
  std::vector<std::filesystem::path> paths;
  // Also descends into subdirectories. The extension is compared exactly, so a file ending in
  // .HTML is passed over.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".html") paths.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes each run process the messages in the same order.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> messages;
  size_t bytes = 0;
  for (const auto& p : paths) {
    // Binary mode keeps line endings and other bytes as they are in the file. An empty file still
    // counts as a message.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    messages.push_back(ss.str());
    bytes += messages.back().size();
  }
  if (messages.empty()) {
    std::fprintf(stderr, "sanitize_bench: no .html files in %s\n", dir.c_str());
    return 1;
  }
  std::printf("corpus: %zu messages, %.2f MB, %d timed rounds after one warm-up round\n",
              messages.size(), static_cast<double>(bytes) / 1e6, rounds);
  PrintTiming("pipeline", TimeRounds(messages, rounds, Pipeline), messages.size());
  if (pipeline_only) return 0;
  PrintTiming("  four steps chained", TimeRounds(messages, rounds, Chained), messages.size());
  // Prepares the staged inputs as BM_Step does, outside the timed rounds.
  std::array<std::vector<std::string>, 4> inputs;
  for (const std::string& m : messages) {
    inputs[0].push_back(m);
    inputs[1].push_back(InlineStyleSheets(inputs[0].back()));
    inputs[2].push_back(NormalizeInlineStyles(inputs[1].back()));
    inputs[3].push_back(NormalizeURLs(inputs[2].back()));
  }
  static const char* const names[] = {"  InlineStyleSheets", "  NormalizeInlineStyles",
                                      "  NormalizeURLs", "  HTML (after the steps)"};
  static std::string (*const steps[])(std::string_view) = {InlineStyleSheets, NormalizeInlineStyles,
                                                           NormalizeURLs, HTML};
  for (int i = 0; i < 4; ++i) {
    // Here the throughput is based on the size of the step's own input, unlike BM_Step, which uses
    // the raw size. The time per message is the safer figure for comparing steps.
    PrintTiming(names[i], TimeRounds(inputs[i], rounds, steps[i]), messages.size());
  }
  // Runs the last step without the three before it, to compare with the row that takes their
  // output.
  PrintTiming("HTML alone (raw bodies)", TimeRounds(messages, rounds, HTML), messages.size());
  PrintTiming("parse alone",
              TimeRounds(messages, rounds,
                         [](std::string_view m) {
                           // TimeRounds expects a step that returns a string, so the outcome of
                           // the parse is turned into one. The parse result is destroyed before
                           // the lambda returns, so its release is timed too.
                           auto doc = varlo::html::Parse(m);
                           return std::string(doc ? "" : "x");
                         }),
              messages.size());
  return 0;
}

int WriteCorpus(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const Corpus& c = TheCorpus();
  // Holds pointers into the static corpus and into promos, so both must stay unchanged until the
  // files are written.
  std::vector<std::pair<std::string, const std::string*>> out;
  for (int k = 0; k < kKinds; ++k) {
    for (size_t i = 0; i < c.messages[k].size(); ++i) {
      out.emplace_back(std::string(kKindNames[k]) + "-" + N(i), &c.messages[k][i]);
    }
  }
  // A generator of its own, so these 40 messages can change without altering the benchmark corpus,
  // which does not include them.
  std::mt19937 rng(20261216);
  std::vector<std::string> promos;
  for (int i = 0; i < 40; ++i) promos.push_back(Promo(rng));
  // A second loop, because pointers taken while promos was still growing could be invalidated.
  for (size_t i = 0; i < promos.size(); ++i) out.emplace_back("promo-" + N(i), &promos[i]);
  for (const auto& [name, body] : out) {
    // Replaces a file of the same name and leaves other files in place. The numbers are not
    // padded, so newsletter-10 sorts before newsletter-2 when RunCorpus reads them back.
    std::ofstream f(std::filesystem::path(dir) / (name + ".html"), std::ios::binary);
    f << *body;
  }
  std::printf("wrote %zu messages to %s\n", out.size(), dir.c_str());
  return 0;
}

}  // namespace

// Every document parse goes through the tree builder; the bench links with
// --wrap for its entry point, so each one passes through this counter.
#define VARLO_BUILD_TREE "_ZN5varlo4html9BuildTreeESt17basic_string_viewIcSt11char_traitsIcEE"
// With the linker's --wrap option, the __real_ name leads to the actual tree builder and calls to
// its plain name go to the __wrap_ one. The option must give the same mangled name as the macro,
// so a change to the function's name, namespace or parameters has to be made in both.
varlo::base::Result<std::unique_ptr<varlo::html::Document>> RealBuildTree(
    std::string_view html) __asm__("__real_" VARLO_BUILD_TREE);
// The symbol name is attached in this separate declaration because it cannot be put on the
// function definition itself. The function stays outside the unnamed namespace so that the linker
// can see it.
varlo::base::Result<std::unique_ptr<varlo::html::Document>> CountedBuildTree(
    std::string_view html) __asm__("__wrap_" VARLO_BUILD_TREE);
varlo::base::Result<std::unique_ptr<varlo::html::Document>> CountedBuildTree(
    std::string_view html) {
  // A plain counter without locking, which suits parses made on a single thread.
  ++g_parses;
  return RealBuildTree(html);
}

int main(int argc, char** argv) {
  std::string corpus, write;
  int rounds = 5;
  bool pipeline_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--corpus=")) corpus = a.substr(9);
    if (a.starts_with("--write-corpus=")) write = a.substr(15);
    // The offsets passed to substr and added here equal the length of each prefix. Text that is
    // not a number reads as 0 and is raised to 1, which keeps the division by rounds valid.
    if (a.starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (a == "--pipeline-only") pipeline_only = true;
  }
  // Writing takes precedence when both directories are given. An empty value counts as not given,
  // and the run goes on to Google Benchmark.
  if (!write.empty()) return WriteCorpus(write);
  if (!corpus.empty()) return RunCorpus(corpus, rounds, pipeline_only);
  // Reached only without the two corpus modes, so --rounds and --pipeline-only have no effect on
  // these benchmarks.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
