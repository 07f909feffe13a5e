// A cheap pre-check before matching a selector against a whole document: the
// id, class or type name that every element matching the selector must
// carry (read from the selector's last compound), and the set of such names
// a document has. A selector whose key the document lacks matches nothing,
// so the walk over the document is skipped.
//
// Names are compared in ASCII lower case, which never excludes a match:
// class and id selectors are case-insensitive in quirks mode, type selectors
// on HTML elements always.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace varlo::html {
class Node;
}  // namespace varlo::html

namespace varlo::inliner {

struct SubjectKey {
  enum class Kind { kNone, kId, kClass, kType };
  Kind kind = Kind::kNone;
  std::string name;  // ASCII lower case

  bool operator==(const SubjectKey&) const = default;
};

// The key of a single (comma-free) selector; kNone when the selector has no
// such name or is written in a way this reading does not follow (escapes,
// namespaces), so that it must be matched in full.
SubjectKey SubjectKeyOf(std::string_view selector);

class DocumentKeys {
 public:
  // Every id, class and type name of the elements below `root`.
  explicit DocumentKeys(const html::Node* root);

  // False only when no element below the root can match a selector with
  // this key.
  bool MayMatch(const SubjectKey& key) const;
  // The number of elements below the root.
  size_t elements() const { return elements_; }

 private:
  std::unordered_set<std::string> ids_, classes_, types_;
  size_t elements_ = 0;
};

}  // namespace varlo::inliner
