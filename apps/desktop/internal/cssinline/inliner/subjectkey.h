// The subject key of a selector: the id, class or type name that every
// element matching the selector must carry, read from its last compound.
// Only elements with that name need to be tested.
//
// Names are compared in ASCII lower case, which never excludes a match:
// class and id selectors are case-insensitive in quirks mode, type selectors
// on HTML elements always.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>

namespace varlo::inliner {

struct SubjectKey {
  enum class Kind { kNone, kId, kClass, kType };
  Kind kind = Kind::kNone;
  std::string name;  // ASCII lower case

  bool operator==(const SubjectKey&) const = default;
};

// The key of a single (comma-free) selector; kNone when the selector has no
// such name or is written in a way this reading does not follow (escapes,
// comments, namespaces), so that it must be matched in full.
SubjectKey SubjectKeyOf(std::string_view selector);

// `s` with ASCII letters in lower case.
std::string LowerAscii(std::string_view s);

}  // namespace varlo::inliner
