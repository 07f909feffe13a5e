#include <array>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/html/dom.h"
#include "internal/service/compose/compose.h"

namespace varlo::service {

namespace {

// Elements after which a line ends. Cells ("td") and rules ("hr") are not
// among them: cells of one row run together, the row ends the line.
constexpr std::array<std::string_view, 15> htmlBlockElements = {
    "p",  "div", "blockquote", "li", "tr", "h1", "h2",  "h3",
    "h4", "h5",  "h6",         "ul", "ol", "table", "pre"};

bool isBlock(const html::Node* n) {
  if (!n->IsElement() || n->ns() != html::Namespace::kHtml) return false;
  for (auto name : htmlBlockElements) {
    if (n->name() == name) return true;
  }
  return false;
}

bool isSkipped(const html::Node* n) {
  return n->IsHtml("head") || n->IsHtml("style") || n->IsHtml("script");
}

// Runs of three or more line feeds become two: at most one empty line.
std::string collapseBlankLines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t run = 0;
  for (char c : in) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) out += c;
  }
  return out;
}

}  // namespace

std::string htmlToText(std::string_view input) {
  auto doc = html::Parse(input);
  if (!doc) return "";
  const html::Node* root = (*doc)->root();
  std::string text;
  // Depth-first in document order without recursion: the parser allows
  // nesting far deeper than a thread's stack would.
  const html::Node* n = root->first_child();
  while (n != nullptr) {
    bool descend = false;
    if (n->type() == html::NodeType::kText) {
      text += n->data();
    } else if (n->IsHtml("br")) {
      text += '\n';
    } else if (n->IsElement() && !isSkipped(n)) {
      descend = n->first_child() != nullptr;
      if (!descend && isBlock(n)) text += '\n';
    }
    if (descend) {
      n = n->first_child();
      continue;
    }
    // Leave finished nodes, ending the line after each block left.
    while (n != nullptr && n->next_sibling() == nullptr) {
      n = n->parent();
      if (n == root) n = nullptr;
      if (n != nullptr && isBlock(n)) text += '\n';
    }
    if (n != nullptr) n = n->next_sibling();
  }
  return std::string(base::TrimUnicodeSpace(collapseBlankLines(text)));
}

}  // namespace varlo::service
