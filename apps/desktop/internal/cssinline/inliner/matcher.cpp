/*
 * Answers which elements a selector matches without always walking the document. The constructor
 * walks it once, lists the elements by lower-cased id, class and type, and works out what a query
 * from each element's parent would visit. Match looks up the selector's subject key, gives up at
 * once when no element carries it, and otherwise takes the cheaper of a full query and queries
 * from the candidates' parents. MatchEach applies the same filter and charges the same costs, but
 * runs a single shared query.
 */
#include "internal/cssinline/inliner/matcher.h"

#include <algorithm>

#include "internal/cssinline/inliner/subjectkey.h"
#include "internal/html/dom.h"
#include "internal/html/selector.h"

namespace varlo::inliner {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Comparing with the last entry is enough, because one element is indexed at a time: class="c C"
// adds twice to the same list, one right after the other.
void AddUnique(std::vector<html::Node*>& list, html::Node* n) {
  if (list.empty() || list.back() != n) list.push_back(n);
}

}  // namespace

SubjectMatcher::SubjectMatcher(const html::Node* root) : root_(root) {
  // Pre-order numbering, then subtree sizes and path costs from it, without
  // recursion.
  std::vector<const html::Node*> order;
  std::unordered_map<const html::Node*, size_t> index;
  order.push_back(root);
  index.emplace(root, 0);
  for (const html::Node* n = html::NextInTree(root, root); n != nullptr;
       n = html::NextInTree(n, root)) {
    index.emplace(n, order.size());
    order.push_back(n);
  }
  nodes_ = order.size();

  std::vector<size_t> subtree(order.size(), 1), children(order.size(), 0);
  // Going backwards, children come before their parents, so a subtree's size is complete when it
  // is added to the parent's.
  for (size_t i = order.size(); i-- > 1;) {
    const size_t p = index.at(order[i]->parent());
    subtree[p] += subtree[i];
    ++children[p];
  }
  // above[i]: children of the strict ancestors of node i, down to the root.
  std::vector<size_t> above(order.size(), 0);
  for (size_t i = 1; i < order.size(); ++i) {
    const size_t p = index.at(order[i]->parent());
    above[i] = above[p] + children[p];
  }

  for (size_t i = 1; i < order.size(); ++i) {
    html::Node* n = const_cast<html::Node*>(order[i]);
    if (!n->IsElement()) continue;
    const size_t p = index.at(n->parent());
    // Say the root has children A and B, and A has three leaves. A leaf costs 4 for A's subtree
    // plus 2 for the root's children; that 6 equals the whole document, so Match runs a full
    // query.
    local_cost_.emplace(n, subtree[p] + above[p]);
    AddUnique(types_[LowerAscii(n->name())], n);
    if (const std::string* id = n->GetAttribute("id")) AddUnique(ids_[LowerAscii(*id)], n);
    if (const std::string* cls = n->GetAttribute("class")) {
      std::string_view rest = *cls;
      while (!rest.empty()) {
        size_t b = 0;
        while (b < rest.size() && IsSpace(rest[b])) ++b;
        size_t e = b;
        while (e < rest.size() && !IsSpace(rest[e])) ++e;
        if (e > b) AddUnique(classes_[LowerAscii(rest.substr(b, e - b))], n);
        rest.remove_prefix(e);
      }
    }
  }
}

// Null means the selector has no key and could match any element; an empty list means nothing can
// match.
const std::vector<html::Node*>* SubjectMatcher::Candidates(const SubjectKey& key) const {
  static const std::vector<html::Node*> kNone;
  const std::unordered_map<std::string, std::vector<html::Node*>>* map = nullptr;
  switch (key.kind) {
    case SubjectKey::Kind::kNone:
      return nullptr;
    case SubjectKey::Kind::kId:
      map = &ids_;
      break;
    case SubjectKey::Kind::kClass:
      map = &classes_;
      break;
    case SubjectKey::Kind::kType:
      map = &types_;
      break;
  }
  auto it = map->find(key.name);
  return it == map->end() ? &kNone : &it->second;
}

size_t SubjectMatcher::LocalCost(const html::Node* el) const { return local_cost_.at(el); }

size_t SubjectMatcher::QueryCost(const std::vector<html::Node*>* candidates) const {
  if (candidates == nullptr) return nodes_;
  size_t local = 0;
  for (const html::Node* c : *candidates) {
    local += LocalCost(c);
    // Capped at the full walk. Candidates under one parent are each charged, though Match queries
    // that parent once for a run of them.
    if (local >= nodes_) return nodes_;
  }
  return local;
}

std::vector<html::Node*> SubjectMatcher::Match(std::string_view selector, size_t& visited) const {
  const std::vector<html::Node*>* candidates = Candidates(SubjectKeyOf(selector));
  if (candidates != nullptr && candidates->empty()) return {};
  auto compiled = html::Selector::Compile(selector);
  if (!compiled) return {};

  const size_t cost = QueryCost(candidates);
  visited += cost;
  if (candidates == nullptr || cost >= nodes_) return html::QueryAll(root_, *compiled);

  std::vector<html::Node*> out;
  const html::Node* parent = nullptr;
  std::vector<html::Node*> hits;
  for (html::Node* c : *candidates) {
    if (c->parent() != parent) {
      parent = c->parent();
      // This finds matches in the parent's whole subtree, so `c` is looked up among them below and
      // the others are left to their own turn.
      hits = html::QueryAll(parent, *compiled);
    }
    if (std::find(hits.begin(), hits.end(), c) != hits.end()) out.push_back(c);
  }
  return out;
}

std::vector<std::vector<html::Node*>> SubjectMatcher::MatchEach(
    std::span<const std::string_view> selectors, size_t& visited, size_t max_visited) const {
  std::vector<std::vector<html::Node*>> out(selectors.size());
  // Selectors whose subject no element carries are never compiled; the rest
  // share one query, whose answers go back to their places.
  std::vector<html::Selector> compiled;
  std::vector<size_t> place;
  for (size_t i = 0; i < selectors.size(); ++i) {
    const std::vector<html::Node*>* candidates = Candidates(SubjectKeyOf(selectors[i]));
    if (candidates != nullptr && candidates->empty()) continue;
    auto sel = html::Selector::Compile(selectors[i]);
    if (!sel) continue;
    visited += QueryCost(candidates);
    compiled.push_back(*std::move(sel));
    place.push_back(i);
  }
  if (visited > max_visited || compiled.empty()) return out;
  std::vector<std::vector<html::Node*>> hits = html::QueryAllEach(root_, compiled);
  // With ".missing", which no element carries, and "p", only p is compiled: place[0] is 1, so
  // hits[0] goes to out[1].
  for (size_t k = 0; k < place.size(); ++k) out[place[k]] = std::move(hits[k]);
  return out;
}

}  // namespace varlo::inliner
