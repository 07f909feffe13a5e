#include "internal/cssinline/inliner/stylesheets.h"

#include <re2/re2.h>

#include <charconv>
#include <exception>

#include "internal/base/text.h"
#include "internal/cssinline/inliner/inliner.h"
#include "internal/cssinline/inliner/styletext.h"
#include "internal/cssinline/parser/parser.h"
#include "internal/html/dom.h"
#include "internal/html/serialize.h"

namespace varlo::inliner {
namespace {

const RE2& StyleElementPresent() {
  static const RE2 re(R"((?i)<style[\s/>])");
  return re;
}

const RE2& WidthCondition() {
  static const RE2 re(R"(^\(\s*(min|max)-width\s*:\s*([0-9]*\.?[0-9]+)\s*(px|em|rem)?\s*\)$)");
  return re;
}

using base::EqualFoldAscii;
constexpr auto IsSpace = base::IsAsciiSpace;
constexpr auto Trim = base::TrimAsciiSpace;
constexpr char LowerAscii(char c) { return base::ToLowerAscii(c); }

// The query's words joined by single spaces, lower-cased, with "and(" made
// "and (".
std::string NormalizeQuery(std::string_view query) {
  std::string out;
  size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && IsSpace(query[i])) ++i;
    if (i == query.size()) break;
    if (!out.empty()) out += ' ';
    while (i < query.size() && !IsSpace(query[i])) out += LowerAscii(query[i++]);
  }
  std::string fixed;
  fixed.reserve(out.size());
  for (size_t k = 0; k < out.size(); ++k) {
    fixed += out[k];
    if (out.compare(k, 4, "and(") == 0) {
      fixed += "nd (";
      k += 3;
    }
  }
  return fixed;
}

// Splits at " and " (white space is already single spaces, so this is the
// split at "\s+and\s+").
std::vector<std::string_view> SplitAnd(std::string_view q) {
  static constexpr std::string_view kSep = " and ";
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = q.find(kSep); at != std::string_view::npos; at = q.find(kSep, start)) {
    parts.push_back(q.substr(start, at - start));
    start = at + kSep.size();
  }
  parts.push_back(q.substr(start));
  return parts;
}

}  // namespace

bool mediaWidthHolds(std::string_view condition) {
  std::string kind, number, unit;
  if (!RE2::FullMatch(Trim(condition), WidthCondition(), &kind, &number, &unit)) return false;
  double px = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), px);
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  if (unit == "em" || unit == "rem") px *= kPxPerEm;
  return kind == "min" ? px <= kDesktopWidthPx : px >= kDesktopWidthPx;
}

bool mediaQueryMatches(std::string_view query) {
  const std::string q = NormalizeQuery(query);
  if (q.empty()) return false;
  std::vector<std::string_view> parts = SplitAnd(q);
  std::string_view first = parts[0];
  if (first.starts_with("only ")) first.remove_prefix(5);
  size_t from = 0;
  if (!first.starts_with("(")) {
    if (first != "screen" && first != "all") return false;
    from = 1;
  }
  for (size_t i = from; i < parts.size(); ++i) {
    if (!mediaWidthHolds(parts[i])) return false;
  }
  return true;
}

bool mediaMatchesDesktop(std::string_view prelude) {
  size_t start = 0;
  while (true) {
    size_t comma = prelude.find(',', start);
    if (mediaQueryMatches(prelude.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start))) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::pair<std::vector<css::Rule>, bool> flattenDesktopMedia(std::vector<css::Rule> rules) {
  std::vector<css::Rule> out;
  out.reserve(rules.size());
  bool flattened = false;
  for (css::Rule& rule : rules) {
    if (rule.Kind == css::RuleKind::AtRule && EqualFoldAscii(rule.Name, "@media") &&
        mediaMatchesDesktop(rule.Prelude)) {
      auto [inner, unused] = flattenDesktopMedia(std::move(rule.Rules));
      for (css::Rule& r : inner) out.push_back(std::move(r));
      flattened = true;
    } else {
      out.push_back(std::move(rule));
    }
  }
  return {std::move(out), flattened};
}

void terminateInlineDeclarations(html::Document& doc) {
  html::Node* root = doc.root();
  for (html::Node* n = html::NextInTree(root, root); n != nullptr; n = html::NextInTree(n, root)) {
    if (!n->IsElement()) continue;
    const std::string* style = n->GetAttribute("style");
    if (style == nullptr) continue;
    std::string_view trimmed = Trim(*style);
    if (trimmed.empty() || trimmed.ends_with(';')) continue;
    n->SetAttribute("style", std::string(trimmed) + ";");
  }
}

namespace {

// Sets each rule's nesting level to the one parsing the printed rules would
// give (flattening lifts rules out of their media block). Rule blocks nest
// at most parser::kMaxEmbedLevel deep.
void Relevel(std::vector<css::Rule>& rules, int level) {
  for (css::Rule& r : rules) {
    r.EmbedLevel = level;
    Relevel(r.Rules, level + 1);
  }
}

// applyDesktopMediaQueries. With `parsed`, every sheet goes there instead,
// flattened or not, as the inliner would parse it from the element's new
// text, and the text is left alone: the inliner removes style elements, so
// printing a flattened sheet only to parse it again would double the work.
void ApplyDesktopMediaQueries(html::Document& doc, ParsedSheets* parsed) {
  html::Node* root = doc.root();
  for (html::Node* n = html::NextInTree(root, root); n != nullptr; n = html::NextInTree(n, root)) {
    if (!n->IsElement() || n->name() != "style") continue;
    auto sheet = parser::Parse(n->TextContent());
    if (!sheet) continue;
    auto [rules, flattened] = flattenDesktopMedia(std::move(sheet->Rules));
    sheet->Rules = std::move(rules);
    if (parsed != nullptr) {
      if (flattened) Relevel(sheet->Rules, 0);
      parsed->emplace(n, *std::move(sheet));
      continue;
    }
    if (!flattened) continue;
    std::string text;
    AppendStyleText(text, sheet->String());
    n->SetTextContent(text);
  }
}

}  // namespace

void applyDesktopMediaQueries(html::Document& doc) { ApplyDesktopMediaQueries(doc, nullptr); }

std::pair<std::string, bool> prepareForInliner(std::string_view html) {
  auto doc = html::Parse(html);
  if (!doc) return {std::string(html), false};
  terminateInlineDeclarations(**doc);
  applyDesktopMediaQueries(**doc);
  return {html::Serialize((*doc)->root()), true};
}

bool HasStyleElement(std::string_view html) {
  return !html.empty() && RE2::PartialMatch(html, StyleElementPresent());
}

// Preparing and inlining share one parsed document: serialising the prepared
// document and parsing it again would give the same tree, at twice the cost.
bool InlineStyleSheetsIn(html::Document& doc) {
  try {
    terminateInlineDeclarations(doc);
    ParsedSheets sheets;
    ApplyDesktopMediaQueries(doc, &sheets);
    return InlineDocument(doc, &sheets).has_value();
  } catch (...) {
    return false;
  }
}

std::string InlineStyleSheets(std::string_view html) {
  if (!HasStyleElement(html)) return std::string(html);
  try {
    auto doc = html::Parse(html);
    if (!doc || !InlineStyleSheetsIn(**doc)) return std::string(html);
    return html::Serialize((*doc)->root());
  } catch (...) {
    return std::string(html);
  }
}

}  // namespace varlo::inliner
