/*
 * Keeps the saved-search mark of UIDSet in step with its contents: whatever is added, even an
 * empty set, clears the mark, so the set no longer prints as "$".
 */
#include "internal/imap/numset.h"

namespace varlo::imap {

void UIDSet::AddNum(std::initializer_list<UID> uids) {
  search_res_ = false;
  set_.AddNum(uids);
}

void UIDSet::AddNum(UID uid) {
  search_res_ = false;
  set_.AddNum(uid);
}

void UIDSet::AddRange(UID start, UID stop) {
  search_res_ = false;
  set_.AddRange(start, stop);
}

void UIDSet::AddSet(const UIDSet& other) {
  search_res_ = false;
  set_.AddSet(other.set_);
}

bool UIDSet::Dynamic() const { return search_res_ || set_.Dynamic(); }

std::string UIDSet::String() const { return search_res_ ? "$" : set_.String(); }

const UIDSet& SearchRes() {
  // Allocated once and not destroyed, so the reference stays valid through program exit.
  static const UIDSet* marker = [] {
    auto* s = new UIDSet();
    s->search_res_ = true;
    return s;
  }();
  return *marker;
}

UIDSet UIDSetNum(std::initializer_list<UID> uids) {
  UIDSet s;
  s.AddNum(uids);
  return s;
}

}  // namespace varlo::imap
