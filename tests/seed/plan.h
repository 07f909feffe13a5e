// What a seeded profile holds, decided before anything is written: the
// accounts of every kind with their folders, and the threads of each
// account (kind of mail, size, dates, folder, snooze). Expanding a planned
// thread gives its messages as the provider records sync would store.
//
// Everything is a function of the options' seed and reference time, so a
// seed names the same mail every time; the store's own row ids (threads,
// messages, attachments) are random and are the only difference between
// two runs.
//
// Thread-safety: a Plan is immutable once made; ExpandThread may run on
// several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/account.h"
#include "internal/provider/provider.h"
#include "tests/seed/corpus.h"

namespace varlo::seed {

enum class ThreadKind {
  kConversation,      // plain text with quoted replies
  kHTMLConversation,  // HTML replies quoting the way Outlook and Gmail do
  kNewsletter,
  kNotification,
  kInvitation,  // text/calendar METHOD:REQUEST
  kPhotos,      // cid inline pictures and attached files
  kLocalized,   // other languages, in their usual charsets
  kForward,
  kHostile,
  kCount,
};

const char* KindName(ThreadKind kind);

struct FolderSpec {
  std::string ID;  // local id
  std::string ProviderID;
  std::string Name;
  std::string ParentProviderID;
  std::string Role;
  bool Hidden = false;  // in the account's hidden list
};

struct AccountSpec {
  model::Account Account;
  std::optional<model::IMAPSettings> IMAP;
  Person Me;
  std::vector<FolderSpec> Folders;
  // Provider ids of the folders mail is filed in.
  std::string Inbox, Sent, Drafts, Archive, Trash, Spam, Snoozed;
  std::vector<std::string> Custom;
  std::string Signature;  // plain text

  const FolderSpec* FolderByProviderID(std::string_view provider_id) const;
};

struct ThreadPlan {
  int Account = 0;
  int Index = 0;             // within the account
  int64_t FirstOrdinal = 0;  // the account's message number of its first message
  ThreadKind Kind = ThreadKind::kConversation;
  int Size = 1;
  base::Time Start{};
  std::string Folder;  // provider id of the folder the others' mail is in
  std::string WakeAt;  // RFC 3339 when snoozed
  uint64_t Key = 0;    // seeds everything drawn for the thread
  int Variant = 0;     // hostile mail: which one, counted over the whole plan
};

struct Options {
  int64_t Messages = 1000;
  uint64_t Seed = 1;
  base::Time Now{};
};

struct Plan {
  Options Opts;
  std::vector<AccountSpec> Accounts;
  std::vector<ThreadPlan> Threads;
};

Plan MakePlan(const Options& opts);

// One message ready for the store.
struct SeededMessage {
  provider::Message Record;
  // Bytes of each attachment part by provider part id, for the local cache.
  std::vector<std::pair<std::string, std::string>> Files;
  bool FromMe = false;
};

// Writes the thread's messages as raw mail and reads them back with the
// IMAP provider's parser; then sets what the server knows (ids, folders,
// read and star state). Errors: the writer's and the parser's.
base::Result<std::vector<SeededMessage>> ExpandThread(const Plan& plan, const ThreadPlan& t);

// Ids a kind of account gives a message, a thread and a server draft.
std::string MessageProviderID(const AccountSpec& a, const std::string& folder, int64_t ordinal,
                              uint64_t key);
std::string ThreadProviderID(const AccountSpec& a, const std::string& first_message_provider_id,
                             const std::string& root_rfc_id);
std::string DraftProviderID(const AccountSpec& a, int64_t ordinal, uint64_t key);

}  // namespace varlo::seed
