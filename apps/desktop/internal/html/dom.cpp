/*
 * Links, unlinks and walks the nodes of an HTML tree, and passes parsing on to the tree builder. A
 * Document draws its nodes from a NodePool, which never takes a slot back, and marks them with
 * their type and owner. A created node is detached until AppendChild or InsertBefore links it.
 * InsertBefore first calls Remove, so moving a node cannot leave it in two places. Walks such as
 * TextContent step with NextInTree, which follows links instead of recursing.
 */
#include "internal/html/dom.h"

#include <utility>

#include "internal/html/treebuilder.h"

namespace varlo::html {

// ---- Node -----------------------------------------------------------------

Node* Node::NextElementSibling() const {
  for (Node* c = next_; c; c = c->next_) {
    if (c->IsElement()) return c;
  }
  return nullptr;
}

Node* Node::PrevElementSibling() const {
  for (Node* c = prev_; c; c = c->prev_) {
    if (c->IsElement()) return c;
  }
  return nullptr;
}

const std::string* Node::GetAttribute(std::string_view name) const {
  for (const Attribute& a : attrs_) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

void Node::SetAttribute(std::string_view name, std::string_view value) {
  for (Attribute& a : attrs_) {
    if (a.name == name) {
      a.value.assign(value);
      return;
    }
  }
  attrs_.push_back(Attribute{std::string(name), std::string(value)});
}

bool Node::RemoveAttribute(std::string_view name) {
  for (auto it = attrs_.begin(); it != attrs_.end(); ++it) {
    if (it->name == name) {
      attrs_.erase(it);
      return true;
    }
  }
  return false;
}

std::string Node::TextContent() const {
  if (type_ == NodeType::kText || type_ == NodeType::kComment) return data_;
  std::string out;
  // Comments below this node are passed over; a comment's data is returned only when asked of the
  // comment itself.
  for (const Node* n = NextInTree(this, this); n; n = NextInTree(n, this)) {
    if (n->type_ == NodeType::kText) out += n->data_;
  }
  return out;
}

void Node::SetTextContent(std::string_view text) {
  if (type_ == NodeType::kText || type_ == NodeType::kComment) {
    data_.assign(text);
    return;
  }
  RemoveChildren();
  if (!text.empty()) AppendChild(doc_->CreateText(text));
}

void Node::AppendChild(Node* child) { InsertBefore(child, nullptr); }

void Node::InsertBefore(Node* child, Node* ref) {
  // A null child, the node itself or a ref under another parent leaves the tree unchanged, with no
  // error to the caller.
  if (child == nullptr || child == this || (ref != nullptr && ref->parent_ != this)) return;
  // The child is already in place. Going on would detach it and then link it to itself.
  if (child == ref) return;
  // This must come before the sibling links are read. With A, B, C and B moved before C, Remove
  // sets C's previous link to A, and B is then linked between the two again.
  child->Remove();
  child->parent_ = this;
  if (ref == nullptr) {
    child->prev_ = last_child_;
    child->next_ = nullptr;
    if (last_child_) {
      last_child_->next_ = child;
    } else {
      first_child_ = child;
    }
    last_child_ = child;
    return;
  }
  child->next_ = ref;
  child->prev_ = ref->prev_;
  if (ref->prev_) {
    ref->prev_->next_ = child;
  } else {
    first_child_ = child;
  }
  ref->prev_ = child;
}

void Node::Remove() {
  if (parent_ == nullptr) return;
  if (prev_) {
    prev_->next_ = next_;
  } else {
    parent_->first_child_ = next_;
  }
  if (next_) {
    next_->prev_ = prev_;
  } else {
    parent_->last_child_ = prev_;
  }
  parent_ = prev_ = next_ = nullptr;
}

void Node::RemoveChildren() {
  for (Node* c = first_child_; c;) {
    // Saved first, because the next line clears the link the loop follows.
    Node* next = c->next_;
    c->parent_ = c->prev_ = c->next_ = nullptr;
    c = next;
  }
  first_child_ = last_child_ = nullptr;
}

Node* NextInTreeSkipChildren(const Node* n, const Node* root) {
  // Testing for root before looking at siblings keeps the walk inside the subtree. From the x in a
  // b in a p with no later siblings, it climbs to b, then p, and returns p's next sibling, or
  // nullptr if p is the root.
  while (n != root) {
    if (n->next_sibling()) return n->next_sibling();
    n = n->parent();
    if (n == nullptr) return nullptr;
  }
  return nullptr;
}

Node* NextInTree(const Node* n, const Node* root) {
  if (n->first_child()) return n->first_child();
  return NextInTreeSkipChildren(n, root);
}

// ---- NodePool and Document ------------------------------------------------

Node* NodePool::New() {
  // used_ starts at kChunk, so the first call allocates. Growing chunks_ moves only the pointers
  // to the arrays, so nodes handed out earlier keep their addresses.
  if (used_ == kChunk) {
    chunks_.push_back(std::unique_ptr<Node[]>(new Node[kChunk]));
    used_ = 0;
  }
  return &chunks_.back()[used_++];
}

// Draws on pool_, which must stay declared before root_ so that it is constructed first.
Document::Document() : root_(NewNode(NodeType::kDocument)) {}

Node* Document::NewNode(NodeType type) {
  Node* n = pool_.New();
  n->type_ = type;
  n->doc_ = this;
  return n;
}

Node* Document::CreateElement(std::string_view name, Namespace ns) {
  Node* n = NewNode(NodeType::kElement);
  n->name_.assign(name);
  n->ns_ = ns;
  return n;
}

Node* Document::CreateText(std::string_view data) {
  Node* n = NewNode(NodeType::kText);
  n->data_.assign(data);
  return n;
}

Node* Document::CreateComment(std::string_view data) {
  Node* n = NewNode(NodeType::kComment);
  n->data_.assign(data);
  return n;
}

Node* Document::CreateDoctype(std::string_view name, std::string_view public_id,
                              std::string_view system_id) {
  Node* n = NewNode(NodeType::kDoctype);
  n->name_.assign(name);
  // A doctype has no attributes; its identifiers are kept in their place.
  if (!public_id.empty() || !system_id.empty()) {
    // Both are stored even if one is empty, so the public identifier is always at 0 and the system
    // one at 1, as the getters expect.
    n->attrs_.push_back(Attribute{"public", std::string(public_id)});
    n->attrs_.push_back(Attribute{"system", std::string(system_id)});
  }
  return n;
}

std::string_view Node::public_id() const {
  // The view points into the stored attribute and is valid only while that value is unchanged.
  return type_ == NodeType::kDoctype && attrs_.size() == 2 ? std::string_view(attrs_[0].value)
                                                           : std::string_view();
}

std::string_view Node::system_id() const {
  return type_ == NodeType::kDoctype && attrs_.size() == 2 ? std::string_view(attrs_[1].value)
                                                           : std::string_view();
}

// ---- Parsing ---------------------------------------------------------------

base::Result<std::unique_ptr<Document>> Parse(std::string_view html) { return BuildTree(html); }

base::Result<std::unique_ptr<Document>> ParseFragment(std::string_view html) {
  return BuildFragmentTree(html, "body");
}

}  // namespace varlo::html
