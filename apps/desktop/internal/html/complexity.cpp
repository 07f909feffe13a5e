/*
 * Estimates the scanning a tree builder would do on an input, without building a tree.
 * WithinParseBudget reads tokens and hands start and end tags to a StackModel, which tracks the
 * open elements and charges a scan by the number of entries it would visit. Attribute comparisons
 * are charged apart from that, by lowering the budget. Reading stops at the first token that takes
 * the sum over the budget. Inside the model, Push and Pop alone change the stack, and they keep
 * its name, special and boundary indexes in step with it.
 */
#include "internal/html/complexity.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"
#include "internal/html/serialize.h"
#include "internal/html/tokenizer.h"

namespace varlo::html {

namespace {

// Start tags whose handling scans the stack of open elements or the list of
// active formatting elements (closing a p, Noah's ark, list items, table
// and select handling, resetting the insertion mode).
bool ScansOnStart(std::string_view n) {
  // A tag that is not listed, such as span, costs nothing itself, but it is still pushed and so
  // lengthens later scans.
  return base::IsOneOf(
      n, {"address",  "article", "aside",     "blockquote", "center",     "details",  "dialog",
          "dir",      "div",     "dl",        "fieldset",   "figcaption", "figure",   "footer",
          "header",   "hgroup",  "main",      "menu",       "nav",        "ol",       "p",
          "search",   "section", "summary",   "ul",         "h1",         "h2",       "h3",
          "h4",       "h5",      "h6",        "pre",        "listing",    "form",     "li",
          "dd",       "dt",      "plaintext", "button",     "a",          "b",        "big",
          "code",     "em",      "font",      "i",          "s",          "small",    "strike",
          "strong",   "tt",      "u",         "nobr",       "applet",     "marquee",  "object",
          "table",    "hr",      "image",     "textarea",   "xmp",        "iframe",   "noembed",
          "noscript", "select",  "optgroup",  "option",     "rb",         "rtc",      "rp",
          "rt",       "math",    "svg",       "caption",    "col",        "colgroup", "tbody",
          "td",       "tfoot",   "th",        "thead",      "tr",         "body",     "html",
          "frameset", "head",    "frame",     "template"});
}

// Elements of the "special" category: "any other end tag" stops at them.
bool IsSpecial(std::string_view n) {
  return base::IsOneOf(n, {"address",
                           "applet",
                           "article",
                           "aside",
                           "blockquote",
                           "body",
                           "button",
                           "caption",
                           "center",
                           "colgroup",
                           "dd",
                           "details",
                           "dir",
                           "div",
                           "dl",
                           "dt",
                           "fieldset",
                           "figcaption",
                           "figure",
                           "footer",
                           "form",
                           "frameset",
                           "h1",
                           "h2",
                           "h3",
                           "h4",
                           "h5",
                           "h6",
                           "head",
                           "header",
                           "hgroup",
                           "html",
                           "iframe",
                           "li",
                           "listing",
                           "main",
                           "marquee",
                           "menu",
                           "nav",
                           "noembed",
                           "noframes",
                           "noscript",
                           "object",
                           "ol",
                           "p",
                           "plaintext",
                           "pre",
                           "script",
                           "search",
                           "section",
                           "select",
                           "style",
                           "summary",
                           "table",
                           "tbody",
                           "td",
                           "template",
                           "textarea",
                           "tfoot",
                           "th",
                           "thead",
                           "title",
                           "tr",
                           "ul",
                           "xmp",
                           "svg",
                           "math",
                           "foreignobject",
                           "desc",
                           "mi",
                           "mo",
                           "mn",
                           "ms",
                           "mtext",
                           "annotation-xml"});
}

// Scope boundaries: scope checks and most scans stop there.
bool IsBoundary(std::string_view n) {
  // Every name here is also in IsSpecial, so the topmost special element is never below the
  // topmost boundary. Keep it so when adding a name.
  return base::IsOneOf(n, {"applet",        "caption",       "html",     "table",  "td",  "th",
                           "marquee",       "object",        "template", "button", "svg", "math",
                           "foreignobject", "desc",          "mi",       "mo",     "mn",  "ms",
                           "mtext",         "annotation-xml"});
}

// Start tags that end a p in scope. All of them are in ScansOnStart too, so the search for the p
// is already charged. li, dd and dt are left out, which can only leave the model deeper.
bool ClosesP(std::string_view n) {
  return base::IsOneOf(
      n,
      {"address", "article", "aside",    "blockquote", "center", "details",  "dialog",  "dir",
       "div",     "dl",      "fieldset", "figcaption", "figure", "footer",   "header",  "hgroup",
       "main",    "menu",    "nav",      "ol",         "p",      "search",   "section", "summary",
       "ul",      "h1",      "h2",       "h3",         "h4",     "h5",       "h6",      "pre",
       "listing", "form",    "hr",       "table",      "xmp",    "plaintext"});
}

// A model of the open-element stack that errs towards deeper: it pops only
// where the tree builder surely pops at least as far, so its depth bounds
// the real one (up to the few elements the builder implies, such as tbody).
class StackModel {
 public:
  uint64_t cost() const { return cost_; }

  // The scan is charged before any pop, at the depth the tag finds. The pops then run before the
  // push, so the new element lands at the depth that is left.
  void Start(std::string_view name, bool self_closing) {
    if (ScansOnStart(name)) cost_ += Reach();
    if (ClosesP(name) && InScope("p")) PopTo(Last("p"));
    // With html, body, table, tr, td open, tr is at 3, so a new td cuts the stack to 4 entries and
    // leaves the row on top. A tr below the innermost table belongs to an outer one and stays.
    // With no table open, LastTable() is kNone, the largest size_t, so the comparison fails and
    // nothing is popped.
    if ((name == "td" || name == "th") && Last("tr") != kNone && Last("tr") > LastTable()) {
      PopTo(Last("tr") + 1);
    }
    // Unlike a cell, a new row removes the old tr as well, hence no + 1.
    if (name == "tr" && Last("tr") != kNone && Last("tr") > LastTable()) PopTo(Last("tr"));
    if (name == "option" && Top() == "option") Pop();
    // A void element has no end tag, so pushing it would deepen the model for good. It may still
    // have been charged and have closed a p above.
    if (IsVoidElement(name)) return;
    // Self-closing tags close only in foreign content.
    if (self_closing && foreign_ > 0) return;
    Push(name);
  }

  // An end tag that matches the top is popped at no cost, so well nested input is charged for its
  // start tags only. Any other end tag pays for a scan, even when no such element is open.
  void End(std::string_view name) {
    if (!stack_.empty() && stack_.back() == name) {
      Pop();
      return;
    }
    cost_ += Reach();
    size_t at = Last(name);
    if (at == kNone) return;
    bool table_part =
        base::IsOneOf(name, {"table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption"});
    if (table_part) {
      // A table part is found only within the innermost table: a td end tag inside a nested table
      // does not close the outer cell. The equal case is the end tag of the table itself.
      if (LastTable() == kNone || LastTable() <= at) PopTo(at);
      return;
    }
    // Scope boundaries stop special elements' end tags; any special element
    // stops the others'.
    size_t guard = IsSpecial(name) ? LastOf(boundaries_) : LastOf(specials_);
    // With html, body, b, div open, an end tag for b finds b at 2 but the special div at 3, so
    // nothing is popped. Equality means the element is its own guard, as when a button is closed,
    // and must still pop.
    if (guard == kNone || guard <= at) PopTo(at);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  static size_t LastOf(const std::vector<size_t>& v) { return v.empty() ? kNone : v.back(); }
  size_t Last(std::string_view name) const {
    auto it = positions_.find(std::string(name));
    return it == positions_.end() || it->second.empty() ? kNone : it->second.back();
  }
  size_t LastTable() const { return Last("table"); }
  std::string_view Top() const { return stack_.empty() ? std::string_view() : stack_.back(); }

  // How far a scan from the top goes before a boundary stops it.
  uint64_t Reach() const {
    // The boundary itself is counted: with 10 entries and the last boundary at 7, the reach is 3.
    // With no boundary it is the whole stack.
    size_t b = LastOf(boundaries_);
    return stack_.size() - (b == kNone ? 0 : b);
  }

  bool InScope(std::string_view name) const {
    size_t at = Last(name);
    if (at == kNone) return false;
    size_t b = LastOf(boundaries_);
    return b == kNone || b < at;
  }

  // The index is taken before the push, so it is the new element's own position. The position
  // lists therefore stay in ascending order, and their last entry is the topmost match.
  void Push(std::string_view name) {
    size_t at = stack_.size();
    stack_.emplace_back(name);
    positions_[stack_.back()].push_back(at);
    if (IsSpecial(name)) specials_.push_back(at);
    if (IsBoundary(name)) boundaries_.push_back(at);
    if (name == "svg" || name == "math") ++foreign_;
  }

  // Needs a non-empty stack, or the index would wrap. The popped element is the topmost of its
  // name, so its position is the last one in each list that holds it.
  void Pop() {
    size_t at = stack_.size() - 1;
    // This refers into the stack, so the entry may be removed only after the last use of the name.
    const std::string& name = stack_.back();
    positions_[name].pop_back();
    if (!specials_.empty() && specials_.back() == at) specials_.pop_back();
    if (!boundaries_.empty() && boundaries_.back() == at) boundaries_.pop_back();
    if (name == "svg" || name == "math") --foreign_;
    stack_.pop_back();
  }

  // Pops until the stack holds `size` elements.
  void PopTo(size_t size) {
    while (stack_.size() > size) Pop();
  }

  std::vector<std::string> stack_;
  // Positions of the open elements by name, which saves searching the stack itself. A list that
  // runs empty stays in the map, so Last checks for that too.
  std::unordered_map<std::string, std::vector<size_t>> positions_;
  std::vector<size_t> specials_;
  std::vector<size_t> boundaries_;
  // Number of open svg and math elements.
  int foreign_ = 0;
  // Scan steps charged so far; pops give nothing back.
  uint64_t cost_ = 0;
};

}  // namespace

// An input shorter than 4096 bytes passes whatever the budget, even 0.
bool WithinParseBudget(std::string_view html, uint64_t budget) {
  // Few tags cannot add up to much: skip the model for small inputs.
  if (html.size() < 4096) return true;
  StackModel model;
  Tokenizer t(html);
  while (t.Next()) {
    switch (t.type()) {
      case TokenType::kStartTag:
      case TokenType::kSelfClosingTag: {
        // The builder compares each attribute name with the earlier ones
        // (a string comparison, weighed as four scan steps).
        uint64_t n = t.attributes().size();
        model.Start(t.name(), t.type() == TokenType::kSelfClosingTag);
        if (n > 1) {
          // There are n * (n - 1) / 2 pairs of names at four steps each: 10 attributes make 45
          // pairs and cost 180.
          uint64_t pairs = 2 * n * (n - 1);
          // This test also keeps the subtraction below from wrapping around, since pairs cannot
          // exceed the budget once it passes.
          if (model.cost() + pairs > budget) return false;
          budget -= pairs;
        }
        break;
      }
      case TokenType::kEndTag:
        model.End(t.name());
        break;
      default:
        break;
    }
    // The budget has already been lowered by the attribute costs, so this one comparison covers
    // both kinds of work.
    if (model.cost() > budget) return false;
  }
  return true;
}

}  // namespace varlo::html
