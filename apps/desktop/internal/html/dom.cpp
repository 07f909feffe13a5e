#include "internal/html/dom.h"

#include <gumbo.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/html/complexity.h"

namespace varlo::html {

// ---- Node -----------------------------------------------------------------

Node* Node::FirstElementChild() const {
  for (Node* c = first_child_; c; c = c->next_) {
    if (c->IsElement()) return c;
  }
  return nullptr;
}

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
  if (child == nullptr || child == this || (ref != nullptr && ref->parent_ != this)) return;
  if (child == ref) return;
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
    Node* next = c->next_;
    c->parent_ = c->prev_ = c->next_ = nullptr;
    c = next;
  }
  first_child_ = last_child_ = nullptr;
}

Node* NextInTreeSkipChildren(const Node* n, const Node* root) {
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
  if (used_ == kChunk) {
    chunks_.push_back(std::unique_ptr<Node[]>(new Node[kChunk]));
    used_ = 0;
  }
  return &chunks_.back()[used_++];
}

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
    n->attrs_.push_back(Attribute{"public", std::string(public_id)});
    n->attrs_.push_back(Attribute{"system", std::string(system_id)});
  }
  return n;
}

std::string_view Node::public_id() const {
  return type_ == NodeType::kDoctype && attrs_.size() == 2 ? std::string_view(attrs_[0].value)
                                                           : std::string_view();
}

std::string_view Node::system_id() const {
  return type_ == NodeType::kDoctype && attrs_.size() == 2 ? std::string_view(attrs_[1].value)
                                                           : std::string_view();
}

// ---- Parsing ---------------------------------------------------------------

namespace {

// Debian's gumbo 0.10.1 is built with its assertions on, and some hostile
// input trips them ("<table><caption><svg><select><foreignObject><table>
// <table>"), which would abort the whole program on one message. While a
// parse runs on this thread, a failed assertion jumps back to it instead;
// the parse then fails and its memory goes with its BlockList.
thread_local std::jmp_buf* t_parse_jump = nullptr;

constexpr size_t kParseMemoryBase = size_t{16} << 20;
constexpr size_t kParseMemoryPerByte = 64;

// Values of the jump back into ParseGuarded.
constexpr int kJumpAssert = 1;
constexpr int kJumpTooLarge = 2;

// Has no objects with destructors, so the jump skips nothing but C frames.
// On a jump returns nullptr with *jumped set to the jump's value.
GumboOutput* ParseGuarded(const GumboOptions* options, std::string_view html, int* jumped) {
  std::jmp_buf jump;
  std::jmp_buf* saved = t_parse_jump;
  *jumped = 0;
  if (int why = setjmp(jump); why != 0) {
    t_parse_jump = saved;
    *jumped = why;
    return nullptr;
  }
  t_parse_jump = &jump;
  GumboOutput* out = gumbo_parse_with_options(options, html.data(), html.size());
  t_parse_jump = saved;
  return out;
}

}  // namespace

}  // namespace varlo::html

// Replaces the C library's handler for failed assertions in this program.
// Outside a parse it behaves as glibc's does: message, then abort.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept {
  if (varlo::html::t_parse_jump != nullptr) {
    std::longjmp(*varlo::html::t_parse_jump, varlo::html::kJumpAssert);
  }
  std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
               file, line, function ? function : "?", assertion);
  std::abort();
}

namespace varlo::html {

namespace {

// Gumbo frees its tree recursively, which overflows the stack on deeply
// nested input. Its blocks are kept on a list instead and released in one
// loop once the tree has been copied; gumbo's own frees unlink them early.
class BlockList {
 public:
  BlockList() = default;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  ~BlockList() {
    for (Header* h = head_.next; h != &head_;) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
  }

  // Cumulative bytes gumbo may allocate before the parse is abandoned.
  void set_limit(size_t limit) { limit_ = limit; }

  static void* GumboAllocate(void* userdata, size_t size) {
    auto* list = static_cast<BlockList*>(userdata);
    list->allocated_ += size;
    if (list->allocated_ > list->limit_ && t_parse_jump != nullptr) {
      std::longjmp(*t_parse_jump, kJumpTooLarge);
    }
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (h == nullptr) return nullptr;
    h->prev = &list->head_;
    h->next = list->head_.next;
    list->head_.next->prev = h;
    list->head_.next = h;
    return h + 1;
  }

  static void GumboFree(void*, void* ptr) {
    if (ptr == nullptr) return;
    Header* h = static_cast<Header*>(ptr) - 1;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    std::free(h);
  }

 private:
  // 16 bytes, so the blocks keep malloc's alignment.
  struct Header {
    Header* prev;
    Header* next;
  };
  Header head_{&head_, &head_};
  size_t allocated_ = 0;
  size_t limit_ = static_cast<size_t>(-1);
};

std::string_view Piece(const GumboStringPiece& p) { return {p.data, p.length}; }

void LowerAscii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

bool StartsWithDoctype(std::string_view s, size_t i) {
  static constexpr std::string_view kDoctype = "<!doctype";
  if (s.size() - i < kDoctype.size()) return false;
  for (size_t k = 0; k < kDoctype.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kDoctype[k]) return false;
  }
  return true;
}

}  // namespace

struct Builder {
  static std::string ElementName(const GumboElement& e) {
    GumboStringPiece piece = e.original_tag;
    if (piece.length > 0) gumbo_tag_from_original_text(&piece);
    if (e.tag_namespace == GUMBO_NAMESPACE_SVG && piece.length > 0) {
      if (const char* svg = gumbo_normalize_svg_tagname(&piece)) return svg;
    }
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    std::string name(Piece(piece));
    LowerAscii(name);
    return name;
  }

  static std::string AttributeName(const GumboAttribute& a) {
    switch (a.attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK:
        return std::string("xlink:") + a.name;
      case GUMBO_ATTR_NAMESPACE_XML:
        return std::string("xml:") + a.name;
      case GUMBO_ATTR_NAMESPACE_XMLNS:
        return std::strcmp(a.name, "xmlns") == 0 ? std::string("xmlns")
                                                 : std::string("xmlns:") + a.name;
      default:
        return a.name;
    }
  }

  static Node* Convert(Document& doc, const GumboNode* g) {
    switch (g->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = g->v.element;
        Namespace ns = e.tag_namespace == GUMBO_NAMESPACE_SVG      ? Namespace::kSvg
                       : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? Namespace::kMathMl
                                                                   : Namespace::kHtml;
        Node* n = doc.NewNode(NodeType::kElement);
        n->ns_ = ns;
        n->name_ = ElementName(e);
        // Gumbo has already dropped repeated attribute names.
        n->attrs_.reserve(e.attributes.length);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          n->attrs_.push_back(Attribute{AttributeName(*a), a->value});
        }
        return n;
      }
      case GUMBO_NODE_COMMENT:
        return doc.CreateComment(g->v.text.text);
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        return doc.CreateText(g->v.text.text);
      case GUMBO_NODE_DOCUMENT:
        break;
    }
    return nullptr;
  }

  // Copies the children of `from` under `to`, iteratively.
  static void CopyChildren(Document& doc, const GumboVector& children, Node* to) {
    struct Item {
      const GumboVector* list;
      unsigned next;
      Node* parent;
    };
    std::vector<Item> stack;
    stack.push_back({&children, 0, to});
    while (!stack.empty()) {
      Item& top = stack.back();
      if (top.next == top.list->length) {
        stack.pop_back();
        continue;
      }
      const auto* g = static_cast<const GumboNode*>(top.list->data[top.next++]);
      Node* parent = top.parent;
      Node* n = Convert(doc, g);
      if (n == nullptr) continue;
      parent->AppendChild(n);
      if ((g->type == GUMBO_NODE_ELEMENT || g->type == GUMBO_NODE_TEMPLATE) &&
          g->v.element.children.length > 0) {
        stack.push_back({&g->v.element.children, 0, n});
      }
    }
  }

  // Gumbo keeps the doctype as fields of the document, not as a child; put
  // it back where it stood among the top-level comments.
  static void AddDoctype(Document& doc, const GumboDocument& gd, std::string_view src) {
    size_t at = std::string_view::npos;
    size_t ci = 0;
    for (size_t i = src.find('<'); i != std::string_view::npos; i = src.find('<', i + 1)) {
      // Skip candidates inside top-level comments (they precede the doctype).
      while (ci < gd.children.length) {
        const auto* c = static_cast<const GumboNode*>(gd.children.data[ci]);
        if (c->type != GUMBO_NODE_COMMENT) break;
        size_t end = c->v.text.start_pos.offset + c->v.text.original_text.length;
        if (end > i) break;
        ++ci;
      }
      if (ci < gd.children.length) {
        const auto* c = static_cast<const GumboNode*>(gd.children.data[ci]);
        if (c->type == GUMBO_NODE_COMMENT && c->v.text.start_pos.offset <= i) continue;
      }
      if (StartsWithDoctype(src, i)) {
        at = i;
        break;
      }
    }
    Node* dt = doc.CreateDoctype(gd.name ? gd.name : "");
    Node* ref = nullptr;
    for (Node* c = doc.root()->first_child(); c; c = c->next_sibling()) {
      if (c->type() != NodeType::kComment) {
        ref = c;
        break;
      }
    }
    // `ref` is the first non-comment; comments before it that start after
    // the doctype's position follow it.
    if (at != std::string_view::npos) {
      size_t idx = 0;
      for (Node* c = doc.root()->first_child(); c && c != ref; c = c->next_sibling(), ++idx) {
        const auto* g = static_cast<const GumboNode*>(gd.children.data[idx]);
        if (g->v.text.start_pos.offset > at) {
          ref = c;
          break;
        }
      }
    }
    doc.root()->InsertBefore(dt, ref);
  }

  static base::Result<std::unique_ptr<Document>> Run(std::string_view html, GumboTag context,
                                                     bool fragment) {
    if (!WithinParseBudget(html)) return ErrTooComplex;
    BlockList blocks;
    // The tree builder re-opens every unclosed formatting element (b, font,
    // ...) after each block, so a few kilobytes can make millions of nodes;
    // ordinary mail needs about seven bytes of gumbo's memory per input byte.
    blocks.set_limit(kParseMemoryBase + kParseMemoryPerByte * html.size());
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &BlockList::GumboAllocate;
    options.deallocator = &BlockList::GumboFree;
    options.userdata = &blocks;
    options.max_errors = 0;
    options.fragment_context = context;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    int jumped = 0;
    GumboOutput* out = ParseGuarded(&options, html, &jumped);
    if (jumped == kJumpTooLarge) return ErrTooComplex;
    if (out == nullptr || out->document == nullptr) return ErrParse;
    auto doc = std::make_unique<Document>();
    doc->fragment_ = fragment;
    const GumboDocument& gd = out->document->v.document;
    if (fragment) {
      // The fragment's nodes are the children of the html root gumbo makes.
      if (out->root != nullptr && out->root->type == GUMBO_NODE_ELEMENT) {
        CopyChildren(*doc, out->root->v.element.children, doc->root());
      }
      return doc;
    }
    doc->quirks_ = gd.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS;
    CopyChildren(*doc, gd.children, doc->root());
    if (gd.has_doctype) AddDoctype(*doc, gd, html);
    return doc;
  }
};

base::Result<std::unique_ptr<Document>> Parse(std::string_view html) {
  return Builder::Run(html, GUMBO_TAG_LAST, false);
}

base::Result<std::unique_ptr<Document>> ParseFragment(std::string_view html) {
  // Gumbo 0.10.1 asserts (and so aborts the process) on some input in its
  // fragment mode, e.g. "<svg><head><title><table><table></body>" in a td
  // context. The body context is parsed in document mode instead, after an
  // explicit doctype and body start tag, which puts the tree builder where
  // fragment parsing in a body would start: in body, no quirks.
  static constexpr std::string_view kPrefix = "<!DOCTYPE html><html><body>";
  std::string text;
  text.reserve(kPrefix.size() + html.size());
  text += kPrefix;
  text += html;
  auto parsed = Builder::Run(text, GUMBO_TAG_LAST, false);
  if (!parsed) return parsed.error();
  Document& full = **parsed;
  Node* html_el = nullptr;
  for (Node* c = full.root()->first_child(); c; c = c->next_sibling()) {
    if (c->IsHtml("html")) html_el = c;
  }
  Node* body = nullptr;
  if (html_el) {
    for (Node* c = html_el->first_child(); c; c = c->next_sibling()) {
      if (c->IsHtml("body")) body = c;
    }
  }
  if (body == nullptr) return ErrParse;
  // The new document takes the nodes over: they live in the old one's pool,
  // so the old document becomes the new one, emptied of everything else.
  // Comments after </body> or </html> land on the html element or the
  // document; a fragment keeps them after the body's content.
  std::vector<Node*> nodes;
  for (Node* c = body->first_child(); c; c = c->next_sibling()) nodes.push_back(c);
  for (Node* c = body->next_sibling(); c; c = c->next_sibling()) nodes.push_back(c);
  for (Node* c = html_el->next_sibling(); c; c = c->next_sibling()) nodes.push_back(c);
  full.root()->RemoveChildren();
  for (Node* n : nodes) full.root()->AppendChild(n);
  full.fragment_ = true;
  full.quirks_ = false;
  return parsed;
}

}  // namespace varlo::html
