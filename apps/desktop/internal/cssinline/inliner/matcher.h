// Finds the elements of a document that a selector matches, as
// html::QueryAll(document, selector) does, at a fraction of its cost for
// the selectors mail style sheets are made of.
//
// A full query walks the whole document. Most selectors of a mail style
// sheet name a class or id (their subject key, subjectkey.h) that few
// elements carry, often none. The matcher indexes the document's elements by
// id, class and type once; a selector whose key no element carries matches
// nothing, and one whose key few elements carry is answered by querying from
// the parent of each of those elements instead of from the document, which
// visits the parent's subtree and the children of its ancestors rather than
// every node. The matcher picks whichever way visits fewer nodes.
//
// Thread-safety: one matcher per document and task; the document must not
// change while the matcher is in use.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varlo::html {
class Node;
}  // namespace varlo::html

namespace varlo::inliner {

struct SubjectKey;

class SubjectMatcher {
 public:
  // Indexes the elements below `root`.
  explicit SubjectMatcher(const html::Node* root);

  // The elements below the root that `selector` (one complex selector)
  // matches, in document order, each once; none when it does not compile.
  // Adds the number of nodes the queries visited to `visited`.
  std::vector<html::Node*> Match(std::string_view selector, size_t& visited) const;

  // Match for every selector at once, in one walk over the document: entry i
  // holds what Match(selectors[i]) returns. `visited` grows by what the
  // one-by-one queries would visit, so bounds on the work stay as they were;
  // when that passes `max_visited` nothing is queried and every entry is
  // empty (the caller gives up anyway).
  std::vector<std::vector<html::Node*>> MatchEach(std::span<const std::string_view> selectors,
                                                  size_t& visited, size_t max_visited) const;

 private:
  const std::vector<html::Node*>* Candidates(const SubjectKey& key) const;
  // What Match would visit for a selector with these candidates.
  size_t QueryCost(const std::vector<html::Node*>* candidates) const;
  // Nodes a query from the parent of `el` visits.
  size_t LocalCost(const html::Node* el) const;

  const html::Node* root_;
  size_t nodes_ = 0;
  std::unordered_map<std::string, std::vector<html::Node*>> ids_, classes_, types_;
  // Per element: nodes in its parent's subtree, and children of the parent's
  // ancestors (what a query rooted at the parent visits besides the subtree).
  std::unordered_map<const html::Node*, size_t> local_cost_;
};

}  // namespace varlo::inliner
