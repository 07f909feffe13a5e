// The Backend through which the method handlers reach the rest of the
// program, the interfaces it holds and the lookups every handler shares.
//
// The Backend holds interfaces only; newAgentBackend (backend.h) fills them
// with the services and stores.
//
// Thread-safety: the Backend is shared by every connection task; what it
// points to must be safe for concurrent calls. The functions here keep no
// state.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentapi/protocol.h"
#include "internal/agentserver/gate.h"
#include "internal/agentserver/limit.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/model/account.h"
#include "internal/model/address.h"
#include "internal/model/draft.h"
#include "internal/model/folder.h"
#include "internal/repo/agent_activities.h"
#include "internal/repo/agent_drafts.h"
#include "internal/repo/threads.h"
#include "internal/service/actions/actions.h"
#include "internal/service/compose/compose.h"
#include "internal/service/reading/search.h"
#include "internal/service/reading/threads.h"

namespace varlo::agentserver {

class AccountLister {
 public:
  virtual ~AccountLister() = default;
  virtual base::Result<std::vector<model::Account>> List() = 0;
};

class FolderLister {
 public:
  virtual ~FolderLister() = default;
  virtual base::Result<std::vector<model::Folder>> Folders(const std::string& account_id) = 0;
};

class AccessLevels {
 public:
  virtual ~AccessLevels() = default;
  // Account id to its stored level text.
  virtual base::Result<std::map<std::string, std::string>> AgentAccessLevels() = 0;
};

class ThreadReader {
 public:
  virtual ~ThreadReader() = default;
  // Asks the provider for the message and stores its body.
  virtual base::Status FetchMessageBody(const std::string& message_id) = 0;
  // db::ErrNoRows for an unknown thread.
  virtual base::Result<service::ThreadDetail> Get(const std::string& thread_id) = 0;
  virtual base::Result<std::vector<repo::ThreadListItem>> List(
      const service::ThreadListInput& input) = 0;
};

// One account's server search: the hits' local threads, newest first.
struct ServerSearchInput {
  std::string AccountID;
  std::string Query;
  std::string FolderID;  // "" for the provider's default scope
  bool AllInboxes = false;
  std::string Field;  // "", "body", "from", "to" or "subject"
  std::string Person;
  int64_t Limit = 0;
};

class MailSearcher {
 public:
  virtual ~MailSearcher() = default;
  virtual base::Result<std::vector<repo::ThreadListItem>> Local(
      const service::SearchInput& input) = 0;
  virtual base::Result<std::vector<repo::ThreadListItem>> Server(
      const ServerSearchInput& input) = 0;
};

class AttachmentDownloader {
 public:
  virtual ~AttachmentDownloader() = default;
  // The path of the attachment's file in the data directory's cache,
  // fetched from the provider when it is not on disk yet.
  virtual base::Result<std::string> Download(const std::string& attachment_id) = 0;
};

// The mailbox actions as the window takes them; the undo tokens they return
// are of no use to agents.
class Triager {
 public:
  virtual ~Triager() = default;
  virtual base::Result<std::string> Archive(std::string_view thread_id,
                                            std::string_view viewed_folder_id) = 0;
  virtual base::Status MarkRead(std::string_view thread_id) = 0;
  virtual base::Result<std::string> MarkUnread(std::string_view thread_id) = 0;
  virtual base::Result<std::string> Move(const service::MoveInput& input) = 0;
  virtual base::Result<std::string> Snooze(std::string_view thread_id,
                                           std::string_view wake_at) = 0;
  virtual base::Result<std::string> Trash(std::string_view thread_id,
                                          std::string_view viewed_folder_id) = 0;
  virtual base::Result<std::string> Unsnooze(std::string_view thread_id) = 0;
};

class ContactSuggester {
 public:
  virtual ~ContactSuggester() = default;
  virtual base::Result<std::vector<model::Address>> Suggest(const std::string& account_id,
                                                            const std::string& query,
                                                            int limit) = 0;
};

// Finds the account of an item; the store's no-row condition when there is
// no such item.
class Lookup {
 public:
  virtual ~Lookup() = default;
  virtual base::Result<std::string> AttachmentAccount(const std::string& attachment_id) = 0;
  virtual base::Result<std::string> FolderAccount(const std::string& folder_id) = 0;
};

// What the program knows of a draft an agent made.
struct DraftState {
  std::string State;  // "gone", "draft", "queued" or "retrying"
  std::string AccountID;
  std::string LastError;  // set with "retrying"
  int Recipients = 0;     // to, cc and bcc addresses
  std::string Subject;
};

class DraftProbe {
 public:
  virtual ~DraftProbe() = default;
  virtual base::Result<agentserver::DraftState> DraftState(const std::string& draft_id) = 0;
  // The message's thread id and account id.
  virtual base::Result<std::pair<std::string, std::string>> MessageThread(
      const std::string& message_id) = 0;
};

// The compose service as agents use it: the user's own drafts and sends,
// through the same operations the composer calls.
class Composer {
 public:
  virtual ~Composer() = default;
  virtual base::Result<model::Draft> StartDraft(const service::NewDraftInput& in) = 0;
  virtual base::Result<model::Draft> StartReply(const service::ReplyInput& in) = 0;
  virtual base::Result<model::Draft> StartForward(const service::ForwardInput& in) = 0;
  virtual base::Result<model::Draft> SaveDraft(const service::SaveDraftInput& in) = 0;
  virtual base::Result<model::DraftAttachment> AddAttachment(
      const service::AddAttachmentInput& in) = 0;
  virtual base::Status PushDraft(std::string_view draft_id) = 0;
  virtual base::Status Discard(std::string_view draft_id) = 0;
  virtual base::Status SendNow(std::string_view draft_id) = 0;
  virtual base::Result<std::vector<service::OutboxItem>> ListOutbox() = 0;
};

// Where an agent's draft stands: "draft", "queued", "retrying", "sent" or
// "discarded". "last_error" is written only when not empty.
struct SendResult {
  std::string DraftID;
  std::string Account;  // the account's e-mail address
  std::string Status;
  std::string LastError;

  agentapi::Json ToJSON() const;
};

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Tells the page that the account's threads changed ("sync:updated").
  virtual void NotifyChanged(const std::string& account_id) = 0;
};

// The writing side of the agent activity log (activity.h).
class ActivityRecorder {
 public:
  virtual ~ActivityRecorder() = default;
  // The new row's id, or 0 when it could not be stored.
  virtual int64_t Record(const repo::AgentActivity& a) = 0;
  virtual void SetResult(int64_t id, const std::string& result) = 0;
};

struct Backend {
  std::shared_ptr<AccountLister> Accounts;
  std::shared_ptr<FolderLister> Folders;
  std::shared_ptr<AccessLevels> Access;
  std::shared_ptr<ThreadReader> Threads;
  std::shared_ptr<MailSearcher> Search;
  std::shared_ptr<ContactSuggester> Contacts;
  std::shared_ptr<AttachmentDownloader> Attachments;
  std::shared_ptr<agentserver::Lookup> Lookup;
  std::shared_ptr<agentserver::Limiter> Limiter;
  std::shared_ptr<DraftProbe> Probe;
  std::shared_ptr<Composer> Compose;
  // The draft ledger, on the read-write handle.
  std::shared_ptr<repo::AgentDrafts> Ledger;
  std::shared_ptr<Triager> Triage;
  std::shared_ptr<ChangeNotifier> Notify;
  std::shared_ptr<ActivityRecorder> Activity;
  base::Clock Clock;  // empty: the current time
  SleepFunc Sleep;    // empty: sleepContext

  base::Time now() const { return Clock ? Clock() : base::Now(); }
  base::Status sleep(const base::Context& ctx, std::chrono::nanoseconds d) const {
    return Sleep ? Sleep(ctx, d) : sleepContext(ctx, d);
  }

  // The account and its level check (see the functions below).
  base::Result<model::Account> checkAccess(std::string_view level, model::Account account) const;
  base::Result<model::Account> accountWithAccess(std::string_view email,
                                                 std::string_view level) const;
  base::Result<model::Account> accountByIDWithAccess(std::string_view account_id,
                                                     std::string_view level) const;

  // The ledger row of a draft an agent created (draft_handlers.cpp):
  // "invalid_input" for a blank id, "not_found" when the draft exists
  // nowhere, "access_denied" for a draft no agent created.
  base::Result<repo::AgentDraft> ownedDraft(const std::string& draft_id) const;
  // The effective status of a ledger row with the store's view it used;
  // the result's Account is left for the caller. "sent" is answered only
  // from the ledger, where the engine records a send together with the
  // draft's removal: a queued draft that is merely gone was not sent.
  base::Result<std::pair<SendResult, agentserver::DraftState>> currentStatus(
      const repo::AgentDraft& row) const;

  // Adds an activity row (activity.cpp); 0 when there is no recorder or
  // storing failed.
  int64_t record(std::string_view agent, std::string_view account_id, std::string_view kind,
                 std::string_view summary, std::string_view thread_id, std::string_view draft_id,
                 std::string_view result) const;
  void setActivityResult(int64_t id, std::string_view result) const;
};

// The first account, in the lister's order, whose e-mail equals the trimmed
// text in any letter case. "invalid_input" for a blank text, "not_found"
// when no account matches; a lister failure comes back unchanged.
base::Result<model::Account> resolveAccount(AccountLister& accounts, std::string_view email);

// "not_found" with the filled message when `err` is, anywhere in its chain,
// the database's no-row condition; otherwise `err` unchanged.
template <class... Args>
base::Error notFoundAs(const base::Error& err, std::string_view format, const Args&... args);

// Decodes a method's parameters into `target`: absent or null parameters
// leave it at its defaults; otherwise they must be an object whose every
// key is one of T::kParamKeys and whose values convert through T's
// from_json. Failures: "invalid_input", "The command's options could not be
// read: %v".
template <class T>
base::Status decodeParams(const std::optional<agentapi::Json>& raw, T& target);

// ---- implementation of the templates ----

bool isNoRows(const base::Error& err);
base::Error invalidParams(std::string_view why);

template <class... Args>
base::Error notFoundAs(const base::Error& err, std::string_view format, const Args&... args) {
  if (isNoRows(err)) return agentapi::Errorf(agentapi::kCodeNotFound, format, args...);
  return err;
}

template <class T>
base::Status decodeParams(const std::optional<agentapi::Json>& raw, T& target) {
  if (!raw || raw->is_null()) return base::Ok();
  if (!raw->is_object()) return invalidParams("they are not a JSON object");
  for (const auto& [key, value] : raw->items()) {
    bool known = false;
    for (std::string_view k : T::kParamKeys) known = known || k == key;
    if (!known) return invalidParams(base::Sprintf("unknown option %q", key));
  }
  try {
    from_json(*raw, target);
  } catch (const std::exception& e) {
    return invalidParams(base::json_internal::ConversionError(e).text());
  }
  return base::Ok();
}

}  // namespace varlo::agentserver
