// What a FETCH asks for (FetchOptions and its items, with BINARY, CONDSTORE
// and Gmail's X-GM-* items) and the structured answers it can carry: the
// envelope, addresses and body structures, with the small operations over
// them (address forms, media types, file names, the depth-first walk).
//
// Thread-safety: plain values. A body structure is immutable once the
// reader has built it and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace varlo::imap {

// "" (the whole part), "HEADER", "MIME" or "TEXT"; written as it stands.
using PartSpecifier = std::string;

inline constexpr const char* kPartSpecifierNone = "";
inline constexpr const char* kPartSpecifierHeader = "HEADER";
inline constexpr const char* kPartSpecifierMIME = "MIME";
inline constexpr const char* kPartSpecifierText = "TEXT";

// A byte range of a section. Answers carry only the origin (Size 0).
struct SectionPartial {
  int64_t Offset = 0;
  int64_t Size = 0;
  bool operator==(const SectionPartial&) const = default;
};

struct FetchItemBodyStructure {
  bool Extended = false;  // BODYSTRUCTURE rather than BODY
};

// One BODY[...] item; the same shape serves the request and the answer (an
// answer's HEADER.FIELDS comes back as Specifier "HEADER" with the list).
struct FetchItemBodySection {
  PartSpecifier Specifier;
  std::vector<int> Part;  // 1-based, outermost first; empty: the message
  std::vector<std::string> HeaderFields;
  std::vector<std::string> HeaderFieldsNot;  // ignored when HeaderFields is set
  std::optional<SectionPartial> Partial;
  bool Peek = false;
};

struct FetchItemBinarySection {
  std::vector<int> Part;
  std::optional<SectionPartial> Partial;
  bool Peek = false;
};

struct FetchItemBinarySectionSize {
  std::vector<int> Part;
};

struct FetchOptions {
  std::optional<FetchItemBodyStructure> BodyStructure;
  bool Envelope = false;
  bool Flags = false;
  bool InternalDate = false;
  bool RFC822Size = false;
  bool UID = false;
  std::vector<FetchItemBodySection> BodySection;
  std::vector<FetchItemBinarySection> BinarySection;
  std::vector<FetchItemBinarySectionSize> BinarySectionSize;
  bool ModSeq = false;
  bool GmailMsgID = false;
  bool GmailThrID = false;
  bool GmailLabels = false;
  uint64_t ChangedSince = 0;  // 0: no CHANGEDSINCE modifier
};

struct Address {
  std::string Name;     // encoded words decoded
  std::string Mailbox;  // local part (or the group name of a group start)
  std::string Host;

  // "mailbox@host" when both parts are set, else "".
  std::string Addr() const;
  bool IsGroupStart() const { return Host.empty() && !Mailbox.empty(); }
  bool IsGroupEnd() const { return Host.empty() && Mailbox.empty(); }
  bool operator==(const Address&) const = default;
};

struct Envelope {
  base::ZonedTime Date;  // zero when absent or unparseable
  std::string Subject;
  std::vector<Address> From, Sender, ReplyTo, To, Cc, Bcc;
  std::vector<std::string> InReplyTo;  // identifiers without angle brackets
  std::string MessageID;               // "" when absent or malformed
};

struct BodyStructureDisposition {
  std::string Value;
  std::map<std::string, std::string> Params;  // keys lower case
};

class BodyStructure;
// Called with a part's path and the part; false on a multipart skips its
// children.
using BodyStructureWalkFunc =
    std::function<bool(const std::vector<int>& path, const BodyStructure& part)>;

// A body structure node: BodyStructureSinglePart or BodyStructureMultiPart
// (no other kinds exist).
class BodyStructure {
 public:
  virtual ~BodyStructure() = default;
  // The disposition of the extension data, or null without one.
  virtual const BodyStructureDisposition* Disposition() const = 0;
  // Lower-case "type/subtype".
  virtual std::string MediaType() const = 0;
  // Depth-first over the parts; a message/rfc822 part is not entered.
  virtual void Walk(const BodyStructureWalkFunc& fn) const = 0;

 private:
  friend class BodyStructureSinglePart;
  friend class BodyStructureMultiPart;
  BodyStructure() = default;
};

struct BodyStructureMessageRFC822 {
  imap::Envelope Envelope;
  std::shared_ptr<const imap::BodyStructure> BodyStructure;
  int64_t NumLines = 0;
};

struct BodyStructureText {
  int64_t NumLines = 0;
};

struct BodyStructureSinglePartExt {
  std::optional<BodyStructureDisposition> Disposition;
  std::vector<std::string> Language;
  std::string Location;
};

class BodyStructureSinglePart final : public BodyStructure {
 public:
  std::string Type;
  std::string Subtype;
  std::map<std::string, std::string> Params;  // keys lower case
  std::string ID;
  std::string Description;
  std::string Encoding = "7bit";
  uint32_t Size = 0;
  std::optional<BodyStructureMessageRFC822> MessageRFC822;
  std::optional<BodyStructureText> Text;
  std::optional<BodyStructureSinglePartExt> Extended;

  const BodyStructureDisposition* Disposition() const override;
  std::string MediaType() const override;
  void Walk(const BodyStructureWalkFunc& fn) const override;
  // The disposition's non-empty "filename", else the type's "name", else "".
  std::string Filename() const;
};

struct BodyStructureMultiPartExt {
  std::map<std::string, std::string> Params;
  std::optional<BodyStructureDisposition> Disposition;
  std::vector<std::string> Language;
  std::string Location;
};

class BodyStructureMultiPart final : public BodyStructure {
 public:
  std::vector<std::shared_ptr<const BodyStructure>> Children;
  std::string Subtype;
  std::optional<BodyStructureMultiPartExt> Extended;

  const BodyStructureDisposition* Disposition() const override;
  std::string MediaType() const override;
  void Walk(const BodyStructureWalkFunc& fn) const override;

 private:
  void WalkAt(const std::vector<int>& path, const BodyStructureWalkFunc& fn) const;
};

}  // namespace varlo::imap
