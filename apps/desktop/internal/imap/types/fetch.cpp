/*
 * Derives addresses, media types and file names from parsed messages, and walks body structures,
 * numbering the parts by their position in the tree.
 */
#include "internal/imap/types/fetch.h"

#include "internal/base/text.h"

namespace varlo::imap {

std::string Address::Addr() const {
  if (Mailbox.empty() || Host.empty()) return "";
  return Mailbox + "@" + Host;
}

const BodyStructureDisposition* BodyStructureSinglePart::Disposition() const {
  if (!Extended || !Extended->Disposition) return nullptr;
  return &*Extended->Disposition;
}

std::string BodyStructureSinglePart::MediaType() const {
  return base::ToLowerAscii(Type) + "/" + base::ToLowerAscii(Subtype);
}

// A message without multiparts has its only part at {1}; the result of fn is dropped, as there is
// nothing below to skip.
void BodyStructureSinglePart::Walk(const BodyStructureWalkFunc& fn) const { fn({1}, *this); }

std::string BodyStructureSinglePart::Filename() const {
  if (const BodyStructureDisposition* d = Disposition()) {
    if (auto it = d->Params.find("filename"); it != d->Params.end() && !it->second.empty())
      return it->second;
  }
  if (auto it = Params.find("name"); it != Params.end()) return it->second;
  return "";
}

const BodyStructureDisposition* BodyStructureMultiPart::Disposition() const {
  if (!Extended || !Extended->Disposition) return nullptr;
  return &*Extended->Disposition;
}

std::string BodyStructureMultiPart::MediaType() const { return "multipart/" + base::ToLowerAscii(Subtype); }

void BodyStructureMultiPart::Walk(const BodyStructureWalkFunc& fn) const { WalkAt({}, fn); }

void BodyStructureMultiPart::WalkAt(const std::vector<int>& path,
                                    const BodyStructureWalkFunc& fn) const {
  // The multipart is reported before its children, and false prunes this subtree alone: the
  // caller's loop still goes on to the siblings.
  if (!fn(path, *this)) return;
  for (size_t i = 0; i < Children.size(); ++i) {
    std::vector<int> child_path = path;
    child_path.push_back(static_cast<int>(i + 1));
    // Calling Walk on a child would restart the numbering, at {} for a multipart or {1} for a
    // single part, so the path is handed down here instead.
    if (auto* mp = dynamic_cast<const BodyStructureMultiPart*>(Children[i].get())) {
      mp->WalkAt(child_path, fn);
    } else {
      fn(child_path, *Children[i]);
    }
  }
}

}  // namespace varlo::imap
