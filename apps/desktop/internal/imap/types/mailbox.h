// Records of the mailbox commands: LIST (with LIST-EXTENDED, SPECIAL-USE and
// LIST-STATUS), NAMESPACE, SELECT/EXAMINE and STATUS.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/imap/names.h"

namespace varlo::imap {

struct SelectOptions {
  bool ReadOnly = false;   // EXAMINE instead of SELECT
  bool CondStore = false;  // (CONDSTORE)
};

struct StatusOptions {
  bool NumMessages = false;
  bool NumRecent = false;  // refused by the client: a programming error
  bool UIDNext = false;
  bool UIDValidity = false;
  bool NumUnseen = false;
  bool NumDeleted = false;
  bool Size = false;
  bool AppendLimit = false;
  bool DeletedStorage = false;
  bool HighestModSeq = false;
};

struct StatusData {
  std::string Mailbox;  // decoded name from the answer
  std::optional<uint32_t> NumMessages;
  std::optional<uint32_t> NumRecent;  // never filled
  uint32_t UIDNext = 0;
  uint32_t UIDValidity = 0;
  std::optional<uint32_t> NumUnseen;
  std::optional<uint32_t> NumDeleted;
  std::optional<int64_t> Size;
  std::optional<uint32_t> AppendLimit;  // 4294967295 for NIL
  std::optional<int64_t> DeletedStorage;
  uint64_t HighestModSeq = 0;
};

struct ListOptions {
  bool SelectSubscribed = false;
  bool SelectRemote = false;
  bool SelectRecursiveMatch = false;
  bool SelectSpecialUse = false;
  bool ReturnSubscribed = false;
  bool ReturnChildren = false;
  std::optional<StatusOptions> ReturnStatus;
  bool ReturnSpecialUse = false;
};

struct ListDataChildInfo {
  bool Subscribed = false;
};

struct ListData {
  std::vector<MailboxAttr> Attrs;
  char32_t Delim = 0;  // 0: the server has no hierarchy delimiter
  std::string Mailbox;
  // The name as the server sent it; commands given Mailbox on the same
  // connection write this form when it is not the usual encoding.
  std::string MailboxWire;
  std::optional<ListDataChildInfo> ChildInfo;
  std::string OldName;
  std::optional<StatusData> Status;  // LIST-STATUS only
};

struct NamespaceDescriptor {
  std::string Prefix;  // as the server sent it (not decoded)
  char32_t Delim = 0;
};

struct NamespaceData {
  std::vector<NamespaceDescriptor> Personal;
  std::vector<NamespaceDescriptor> Other;
  std::vector<NamespaceDescriptor> Shared;
};

struct SelectData {
  std::vector<Flag> Flags;
  std::vector<Flag> PermanentFlags;
  uint32_t NumMessages = 0;
  uint32_t FirstUnseenSeqNum = 0;  // never filled by this client
  uint32_t NumRecent = 0;          // never filled by this client
  uint32_t UIDNext = 0;
  uint32_t UIDValidity = 0;
  std::optional<ListData> List;  // IMAP4rev2 servers send it while selecting
  uint64_t HighestModSeq = 0;
};

}  // namespace varlo::imap
