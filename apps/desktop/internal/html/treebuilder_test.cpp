/*
 * Checks the tree builder against the html5lib tree construction cases and against hand-written
 * inputs for its limits and for doctypes. The conformance half reads each .dat file into TreeTest
 * records, builds each input as a document or a fragment, and compares a text dump of the tree
 * with the expected dump. The other tests call the builder directly and look at the error, the
 * doctype node, the quirks flag or the serialized result.
 */
#include "internal/html/treebuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/html/htmltest/dump.h"
#include "internal/html/htmltest/suite.h"
#include "internal/html/serialize.h"

namespace varlo::html {
namespace {

struct TreeTest {
  std::string file;
  // Position in the file, from 0. Together with the file name it forms the id used in
  // kKnownFailures, such as "name.dat:3".
  int index = 0;
  std::string data;
  std::string context;  // empty: a whole document
  bool script_on = false;
  std::string want;
};

// Walks the file line by line, with `section` naming the part that the current line belongs to.
// Lines under a heading with no branch of its own, such as #errors, are dropped. A test is stored
// only when the next #data or the end of the file is reached.
std::vector<TreeTest> ReadTreeTests(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<TreeTest> tests;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    // When the last line has no newline, nl is text.size(), so pos lands past the end and the loop
    // stops. A final newline adds no empty line.
    pos = nl + 1;
  }
  TreeTest cur;
  std::string section;
  // An empty section means that no test has begun, as at the first #data or in an empty file, so
  // nothing is stored.
  auto finish = [&] {
    if (section.empty()) return;
    // Every data line was stored with a newline, but the last one is not part of the input: the
    // lines "a" and "" are held as "a\n\n" and become "a\n".
    if (!cur.data.empty() && cur.data.back() == '\n') cur.data.pop_back();
    // The blank line between two tests lands in `want`. Trailing newlines are cut down to one, so
    // "x\n\n" becomes "x\n"; blank lines inside the dump stay.
    while (!cur.want.empty() && cur.want.back() == '\n' && cur.want.size() >= 2 &&
           cur.want[cur.want.size() - 2] == '\n')
      cur.want.pop_back();
    cur.file = file.filename().string();
    // Counts script-on tests too, although they are skipped later, so ids follow the order in the
    // file.
    cur.index = static_cast<int>(tests.size());
    tests.push_back(cur);
    cur = TreeTest{};
    section.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // #data starts a test only at the top or after a #document section. Anywhere else it is an
    // ordinary line, so an input may itself contain "#data".
    if (l == "#data" && (section.empty() || section == "#document")) {
      finish();
      section = "#data";
      continue;
    }
    if (l == "#errors" || l == "#new-errors" || l == "#document-fragment" || l == "#document" ||
        l == "#script-off" || l == "#script-on") {
      if (l == "#script-on") cur.script_on = true;
      section = l;
      continue;
    }
    if (section == "#data") {
      cur.data += l + "\n";
    } else if (section == "#document-fragment") {
      cur.context = l;
    } else if (section == "#document") {
      // A text node's data may span lines, blank ones included.
      cur.want += l + "\n";
    }
  }
  finish();
  return tests;
}

// A context of "svg path" becomes the element "path" in the SVG namespace, and "math mi" becomes
// "mi" in MathML; a bare name is an HTML element.
std::string RunTreeTest(const TreeTest& t) {
  base::Result<std::unique_ptr<Document>> doc;
  if (t.context.empty()) {
    doc = BuildTree(t.data);
  } else if (t.context.starts_with("svg ")) {
    doc = BuildFragmentTree(t.data, t.context.substr(4), Namespace::kSvg);
  } else if (t.context.starts_with("math ")) {
    doc = BuildFragmentTree(t.data, t.context.substr(5), Namespace::kMathMl);
  } else {
    doc = BuildFragmentTree(t.data, t.context);
  }
  // A build error is returned as text, so it shows up as a mismatch with the expected dump.
  if (!doc) return "error: " + doc.error().text();
  return htmltest::DumpTree((*doc)->root());
}

// Tests this parser does not pass, with why (none at the moment).
const std::set<std::string> kKnownFailures = {};

TEST(TreeBuilderTest, Html5libTreeConstruction) {
  std::vector<std::filesystem::path> files = htmltest::Html5libFiles("tree-construction", ".dat");
  // Without this, a suite that was not found would pass with zero tests run.
  ASSERT_FALSE(files.empty());
  int total = 0;
  int passed = 0;
  int fragments = 0;
  std::vector<std::string> failures;
  for (const auto& f : files) {
    for (const TreeTest& t : ReadTreeTests(f)) {
      // The builder parses with scripting off, so these expectations do not apply; they are left
      // out of the total as well.
      if (t.script_on) continue;
      ++total;
      if (!t.context.empty()) ++fragments;
      std::string got = RunTreeTest(t);
      if (got == t.want) {
        ++passed;
        continue;
      }
      std::string id = t.file + ":" + std::to_string(t.index);
      // Recorded before the known-failure check, because the loop at the end looks here to see
      // which listed tests still fail.
      failures.push_back(id);
      if (kKnownFailures.contains(id)) continue;
      ADD_FAILURE() << t.file << " #" << t.index << (t.context.empty() ? "" : " in " + t.context)
                    << "\n"
                    << t.data << "\n--- want\n"
                    << t.want << "--- got\n"
                    << got;
    }
  }
  std::printf("html5lib tree construction: %d of %d passed (%d fragment tests)\n", passed, total,
              fragments);
  // A known failure that passes now comes off the list.
  for (const std::string& id : kKnownFailures) {
    EXPECT_NE(std::find(failures.begin(), failures.end(), id), failures.end()) << id << " passes";
  }
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(TreeBuilderTest, LimitsGiveAClearError) {
  std::string many_attributes = "<p";
  // Runs to kMaxAttributes inclusive, which gives 1025 attributes, one over the limit. The names
  // differ because HTML drops a repeated attribute.
  for (size_t i = 0; i <= kMaxAttributes; ++i) many_attributes += " a" + std::to_string(i);
  many_attributes += ">";
  std::string distinct_bs;
  for (int i = 0; i < 2000; ++i) distinct_bs += "<b a=" + std::to_string(i) + ">";
  // The html and body elements count as open too, so 1024 divs make 1026. The slash in "<div/>"
  // does not close an HTML div, so those nest as well.
  const std::string hostile[] = {
      Repeat("<div>", kMaxOpenElements),
      Repeat("<span>", 100000) + "x",
      Repeat("<div/>", 100000),
      Repeat("<b>", 100000),
      "<button>" + Repeat("<span>", 50000) + Repeat("</p>", 50000),
      // End tags that are ignored do not hide the depth.
      "<div><table><td>" + Repeat("<span><div>", 30000) + Repeat("</div></div>", 100),
      many_attributes,
      // Every paragraph re-opens the 2,000 distinct b elements before it.
      "<p>" + distinct_bs + Repeat("<p>x", 2000),
      // Foreign content counts as well.
      "<svg>" + Repeat("<g>", 5000),
  };
  for (const std::string& in : hostile) {
    auto doc = BuildTree(in);
    ASSERT_FALSE(doc.has_value()) << in.substr(0, 40);
    EXPECT_TRUE(base::Is(doc.error(), ErrTooComplex)) << doc.error().text();
    EXPECT_FALSE(BuildFragmentTree(in, "div").has_value()) << in.substr(0, 40);
  }
  // The number is written out here, so a change to kMaxOpenElements must change this text too.
  EXPECT_EQ(BuildTree(Repeat("<div>", 2000)).error().text(),
            "more than 1024 elements open: html: document nesting too deep");

  // Large, sloppy but ordinary mail passes: unclosed paragraphs, cells,
  // rows and list items, font tags never closed, nested layout tables, and
  // nesting just under the limit.
  const std::string benign[] = {
      Repeat("<p>text <font color=red>x", 5000),
      "<table>" + Repeat("<tr><td><p>a<td><div>b</div><td>c", 3000) + "</table>",
      "<ul>" + Repeat("<li><a href=x>item</a>", 5000) + "</ul>",
      Repeat("<table><tr><td>", 40) + Repeat("<div><p>x</p></div>", 5000),
      Repeat("<div>", kMaxOpenElements - 3) + "x",
      Repeat("<b><i>x</b></i>", 20000),
  };
  for (const std::string& in : benign) {
    auto doc = BuildTree(in);
    // The streamed operands are evaluated only on failure, so error() is not called on a result
    // that holds a document.
    EXPECT_TRUE(doc.has_value()) << in.substr(0, 40) << ": " << doc.error().text();
  }
}

TEST(TreeBuilderTest, DoctypeKeepsIdentifiersAndSetsQuirks) {
  struct Case {
    std::string_view in;
    bool quirks;
    std::string_view name, public_id, system_id;
  };
  // The 4.01 Transitional identifier means quirks only because its system identifier is missing.
  // XHTML 1.0 Transitional gives limited quirks, which quirks_mode() reports as false.
  const Case cases[] = {
      {"<!DOCTYPE html>", false, "html", "", ""},
      {"<!doctype HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
       "\"http://www.w3.org/TR/html4/strict.dtd\">",
       false, "html", "-//W3C//DTD HTML 4.01//EN", "http://www.w3.org/TR/html4/strict.dtd"},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">", true, "html",
       "-//W3C//DTD HTML 4.01 Transitional//EN", ""},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" 'x'>", false, "html",
       "-//W3C//DTD XHTML 1.0 Transitional//EN", "x"},
      {"<!DOCTYPE html SYSTEM \"about:legacy-compat\">", false, "html", "", "about:legacy-compat"},
      {"<!DOCTYPE html PUBLIC>", true, "html", "", ""},
      {"<!DOCTYPE svg>", true, "svg", "", ""},
      {"<!DOCTYPE html SYSTEM 'x' junk>", false, "html", "", "x"},
      {"<p>no doctype", true, "", "", ""},
  };
  for (const Case& c : cases) {
    auto doc = BuildTree(c.in);
    ASSERT_TRUE(doc.has_value()) << c.in;
    EXPECT_EQ((*doc)->quirks_mode(), c.quirks) << c.in;
    // A doctype comes before the html element under the document node; an empty name in the case
    // means none is expected.
    const Node* dt = (*doc)->root()->first_child();
    if (c.name.empty()) {
      EXPECT_NE(dt->type(), NodeType::kDoctype);
      continue;
    }
    ASSERT_EQ(dt->type(), NodeType::kDoctype) << c.in;
    EXPECT_EQ(dt->name(), c.name) << c.in;
    EXPECT_EQ(dt->public_id(), c.public_id) << c.in;
    EXPECT_EQ(dt->system_id(), c.system_id) << c.in;
  }
  // Quirks mode keeps a p open around a table; no-quirks closes it.
  EXPECT_EQ(Serialize((*BuildTree("<p><table>"))->root()),
            "<html><head></head><body><p><table></table></p></body></html>");
  EXPECT_EQ(Serialize((*BuildTree("<!DOCTYPE html><p><table>"))->root()),
            "<!DOCTYPE html><html><head></head><body><p></p><table></table></body></html>");
}

}  // namespace
}  // namespace varlo::html
