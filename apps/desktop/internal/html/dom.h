// A mutable HTML document tree, parsed by the WHATWG algorithm (treebuilder.h).
//
// Usage:
//   auto doc = html::Parse(text);                 // Result<std::unique_ptr<Document>>
//   if (!doc) return text;                        // ErrTooComplex, ErrParse
//   for (Node* el : html::QueryAll((*doc)->root(), "td.x")) {   // selector.h
//     if (const std::string* v = el->GetAttribute("style")) ...
//     el->SetAttribute("style", "color: red;");
//   }
//   std::string out = html::Serialize((*doc)->root());          // serialize.h
//
// A Document owns every node it ever made; nodes are never freed one by one,
// so a Node* stays valid (possibly detached) until its Document is destroyed.
// Walk trees with NextInTree (pre-order, iterative): trees built through the
// API may be nested 100,000 levels deep and nothing here recurses on them.
//
// Thread-safety: a Document and its nodes are plain data; use one from one
// task at a time. Distinct documents are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varlo::html {

// The input passes one of the tree builder's limits (treebuilder.h): more
// than 1,024 elements open at once, more than 1,024 attributes on one
// element, or far more nodes than input bytes (thousands of unclosed
// formatting elements re-opened in every paragraph). The error wraps it with
// the limit that was hit.
inline const base::Error ErrTooComplex = base::Error::New("html: document nesting too deep");
// No tree results. Kept for callers that tell failures apart; the tree
// builder itself fails only with ErrTooComplex.
inline const base::Error ErrParse = base::Error::New("html: parse failed");

enum class NodeType : uint8_t { kDocument, kElement, kText, kComment, kDoctype };
enum class Namespace : uint8_t { kHtml, kSvg, kMathMl };

// An attribute as the serializer writes it: foreign attributes keep their
// prefix in the name ("xlink:href").
struct Attribute {
  std::string name;
  std::string value;
};

class Document;

class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeType type() const { return type_; }
  bool IsElement() const { return type_ == NodeType::kElement; }
  // True for an HTML-namespace element named `name` (lower case).
  bool IsHtml(std::string_view name) const {
    return type_ == NodeType::kElement && ns_ == Namespace::kHtml && name_ == name;
  }
  Namespace ns() const { return ns_; }
  // Element: its local name, lower case for HTML elements (SVG keeps the
  // camel case the parser restores, "foreignObject"). Doctype: its name.
  const std::string& name() const { return name_; }
  // Text and comment nodes: their character data.
  const std::string& data() const { return data_; }

  Document* document() const { return doc_; }
  Node* parent() const { return parent_; }
  Node* first_child() const { return first_child_; }
  Node* last_child() const { return last_child_; }
  Node* next_sibling() const { return next_; }
  Node* NextElementSibling() const;
  Node* PrevElementSibling() const;

  // Doctype: its public and system identifiers ("" when absent).
  std::string_view public_id() const;
  std::string_view system_id() const;

  // Attributes in source order, first occurrence of each name only.
  const std::vector<Attribute>& attributes() const { return attrs_; }
  // The value, or nullptr when absent. Names compare exactly (HTML attribute
  // names are stored lower case).
  const std::string* GetAttribute(std::string_view name) const;
  // Replaces the value in place, or appends the attribute as the last one.
  void SetAttribute(std::string_view name, std::string_view value);
  // Returns whether the attribute was there.
  bool RemoveAttribute(std::string_view name);

  // The concatenated data of every descendant text node, in tree order.
  std::string TextContent() const;
  // Replaces all children by one text node (none when `text` is empty).
  void SetTextContent(std::string_view text);

  // Tree edits. `child` must belong to the same document and must not be
  // this node or one of its ancestors; it is first detached from where it is.
  void AppendChild(Node* child);
  // Inserts `child` before `ref`, a child of this node (nullptr appends).
  void InsertBefore(Node* child, Node* ref);
  // Detaches this node (with its subtree) from its parent.
  void Remove();
  // Detaches every child.
  void RemoveChildren();

 private:
  friend class Document;
  friend class NodePool;
  friend class TreeBuilder;
  Node() = default;

  NodeType type_ = NodeType::kText;
  Namespace ns_ = Namespace::kHtml;
  // Tree builder state: on the stack of open elements, in the list of
  // active formatting elements.
  bool open_ = false;
  bool formatting_ = false;
  Document* doc_ = nullptr;
  Node* parent_ = nullptr;
  Node* first_child_ = nullptr;
  Node* last_child_ = nullptr;
  Node* prev_ = nullptr;
  Node* next_ = nullptr;
  std::string name_;
  std::string data_;
  std::vector<Attribute> attrs_;
};

// The next node after `n` in pre-order, staying inside the subtree of `root`
// (nullptr when done). NextInTree(root, root) is root's first child.
Node* NextInTree(const Node* n, const Node* root);
// Like NextInTree but skips the subtree of `n`.
Node* NextInTreeSkipChildren(const Node* n, const Node* root);

// The node store of a document: chunks of nodes allocated together.
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  Node* New();

 private:
  static constexpr size_t kChunk = 512;
  std::vector<std::unique_ptr<Node[]>> chunks_;
  size_t used_ = kChunk;
};

class Document {
 public:
  Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document node: its children are the doctype, comments and the html
  // element (for a fragment: the parsed nodes themselves).
  Node* root() { return root_; }
  const Node* root() const { return root_; }
  bool quirks_mode() const { return quirks_; }
  bool is_fragment() const { return fragment_; }

  // New detached nodes owned by this document.
  Node* CreateElement(std::string_view name, Namespace ns = Namespace::kHtml);
  Node* CreateText(std::string_view data);
  Node* CreateComment(std::string_view data);
  Node* CreateDoctype(std::string_view name, std::string_view public_id = {},
                      std::string_view system_id = {});

 private:
  friend class TreeBuilder;
  Node* NewNode(NodeType type);

  NodePool pool_;
  Node* root_;
  bool quirks_ = false;
  bool fragment_ = false;
};

// Parses a whole document. Fails with ErrTooComplex for input past the tree
// builder's limits.
base::Result<std::unique_ptr<Document>> Parse(std::string_view html);

// Parses `html` as the content of a body element (as setting innerHTML of
// a body does); the parsed nodes become children of the document node.
base::Result<std::unique_ptr<Document>> ParseFragment(std::string_view html);

}  // namespace varlo::html
