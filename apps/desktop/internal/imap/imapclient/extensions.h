// ID (RFC 2971), access control lists (RFC 4314: MYRIGHTS, GETACL, SETACL),
// METADATA (RFC 5464: GETMETADATA, SETMETADATA) and QUOTA (RFC 9208:
// GETQUOTA, GETQUOTAROOT, SETQUOTA).
//
// ID, MYRIGHTS and ACL answers go to the oldest pending command of their
// kind; METADATA and QUOTA answers are matched by mailbox or root name, so
// several may be pending at once. An answer that matches nothing is dropped.
//
// Thread-safety: any thread may start these; the reader thread fills the
// data, which the caller reads after Wait.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/imap/imapclient/client.h"
#include "internal/imap/types/capset.h"

namespace varlo::imapclient {

// Empty fields are absent.
struct IDData {
  std::string Name, Version, OS, OSVersion, Vendor, SupportURL, Address, Date, Command, Arguments,
      Environment;
};

class IDCommand final : public Command {
 public:
  base::Status Wait(IDData* data);

 private:
  friend class Client;
  IDData data_;
};

using Right = char;

// Rights of RFC 4314 in the order given.
class RightSet {
 public:
  RightSet() = default;
  RightSet(std::string rights) : rights_(std::move(rights)) {}  // NOLINT
  const std::string& String() const { return rights_; }
  // These rights, then those of `other` not among them.
  RightSet Add(const RightSet& other) const;
  // These rights without those of `other`.
  RightSet Remove(const RightSet& other) const;
  // The same rights, whatever the order and repetition.
  bool Equal(const RightSet& other) const;

 private:
  std::string rights_;
};

struct MyRightsData {
  std::string Mailbox;
  RightSet Rights;
};

class MyRightsCommand final : public Command {
 public:
  base::Status Wait(MyRightsData* data);

 private:
  friend class Client;
  MyRightsData data_;
};

struct GetACLData {
  std::string Mailbox;
  std::map<RightsIdentifier, RightSet> Rights;
};

class GetACLCommand final : public Command {
 public:
  base::Status Wait(GetACLData* data);

 private:
  friend class Client;
  GetACLData data_;
};

enum class GetMetadataDepth : int { kZero = 0, kOne = 1, kInfinity = -1 };
// "0", "1", "infinity".
std::string String(GetMetadataDepth depth);

struct GetMetadataOptions {
  std::optional<uint32_t> MaxSize;
  GetMetadataDepth Depth = GetMetadataDepth::kZero;
};

struct GetMetadataData {
  std::string Mailbox;
  std::map<std::string, std::optional<std::string>> Entries;  // nullopt: NIL
};

class GetMetadataCommand final : public Command {
 public:
  base::Status Wait(GetMetadataData* data);

 private:
  friend class Client;
  std::string mailbox_;
  GetMetadataData data_;
};

struct QuotaResourceData {
  int64_t Usage = 0;
  int64_t Limit = 0;
};

struct QuotaData {
  std::string Root;
  std::map<imap::QuotaResourceType, QuotaResourceData> Resources;
};

class GetQuotaCommand final : public Command {
 public:
  // No data and no error when the server named no such root.
  base::Status Wait(std::optional<QuotaData>* data);

 private:
  friend class Client;
  std::string root_;
  std::optional<QuotaData> data_;
};

class GetQuotaRootCommand final : public Command {
 public:
  base::Status Wait(std::vector<QuotaData>* data);

 private:
  friend class Client;
  std::string mailbox_;
  std::vector<std::string> roots_;
  std::vector<QuotaData> data_;
};

}  // namespace varlo::imapclient
