/*
 * Writes a node's descendants as indented text, one entry per node in document order, by walking
 * the tree with an explicit stack. The root itself is not printed.
 */
#include "internal/html/htmltest/dump.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/html/foreign.h"

namespace varlo::html::htmltest {

std::string DumpTree(const Node* root) {
  std::string out;
  struct Item {
    const Node* node;
    int depth;
  };
  // Pending nodes live on the heap, so a very deep tree cannot exhaust the call stack.
  std::vector<Item> todo;
  auto push_children = [&](const Node* n, int depth) {
    std::vector<const Node*> kids;
    for (const Node* c = n->first_child(); c; c = c->next_sibling()) kids.push_back(c);
    // Pushed last to first, so that the first child is popped first and its whole subtree is
    // written before its next sibling.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back({*it, depth});
  };
  auto indent = [&](int depth) {
    out += "| ";
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  push_children(root, 0);
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    const Node* n = it.node;
    indent(it.depth);
    switch (n->type()) {
      case NodeType::kElement: {
        out += '<';
        if (n->ns() == Namespace::kSvg) out += "svg ";
        if (n->ns() == Namespace::kMathMl) out += "math ";
        out += n->name();
        out += ">\n";
        std::vector<std::pair<std::string, std::string>> attrs;
        for (const Attribute& a : n->attributes()) {
          std::string name = a.name;
          if (n->ns() != Namespace::kHtml && IsNamespacedForeignAttribute(name)) {
            size_t colon = name.find(':');
            // "xlink:href" becomes "xlink href"; the bare "xmlns" has no colon and becomes "xmlns
            // xmlns".
            name = colon == std::string::npos
                       ? "xmlns " + name
                       : name.substr(0, colon) + " " + name.substr(colon + 1);
          }
          attrs.emplace_back(name, a.value);
        }
        // Sorting has to follow the renaming, since a space and a colon compare differently with
        // other characters.
        std::sort(attrs.begin(), attrs.end());
        for (const auto& [name, value] : attrs) {
          indent(it.depth + 1);
          out += name + "=\"" + value + "\"\n";
        }
        // Template children go two levels deeper, because the "content" line takes up the level
        // between.
        if (n->IsHtml("template")) {
          indent(it.depth + 1);
          out += "content\n";
          push_children(n, it.depth + 2);
        } else {
          push_children(n, it.depth + 1);
        }
        break;
      }
      case NodeType::kText:
        out += "\"" + n->data() + "\"\n";
        break;
      case NodeType::kComment:
        out += "<!-- " + n->data() + " -->\n";
        break;
      case NodeType::kDoctype:
        out += "<!DOCTYPE " + n->name();
        if (!n->public_id().empty() || !n->system_id().empty()) {
          out += " \"" + std::string(n->public_id()) + "\" \"" + std::string(n->system_id()) + "\"";
        }
        out += ">\n";
        break;
      case NodeType::kDocument:
        break;
    }
  }
  return out;
}

}  // namespace varlo::html::htmltest
