// A scriptable in-memory provider for tests of the code above the contract
// (sync engine, outbox, services).
//
// The fake keeps a small mailbox model: folders (with roles), messages with
// their folders (labels), read and flag state, attachment contents, drafts,
// and a change log behind an integer state token ("s<N>"), so ChangedSince
// answers exactly what changed since a token. Every operation of the
// contract and of the four optional capabilities works against that model:
// actions move and mark messages, SaveDraft and SendMessage file their
// message into the drafts and sent folders, searches match text.
//
// On top of the model, per operation (named as in the contract, e.g.
// "ChangedSince"):
//   - every call is recorded (Calls, CallsOf, CallCount);
//   - FailNext / FailAlways inject an error;
//   - Script<T> queues answers that take the place of the model's;
//   - OnCall runs a hook first (outside the fake's lock, so it may block or
//     change the mailbox); an error it returns fails the call.
// A cancelled context fails every operation with the context's error after
// the call is recorded.
//
// Which optional capabilities the object offers is chosen when it is made
// (NewFakeProvider), so code that tests for a capability with dynamic_cast
// sees exactly that set.
//
// Thread-safety: all methods may be called concurrently.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/provider/provider.h"

namespace varlo::providertest {

enum Capability : unsigned {
  kStateFetcher = 1,
  kArchiveEnsurer = 2,
  kArrivalDater = 4,
  kFolderDeltaCacheInvalidator = 8,
  kNoCapabilities = 0,
  kAllCapabilities = 15,
};

// One recorded call. Args holds the text arguments in order (ids, tokens,
// names); the structured argument, when the operation has one, is in the
// matching field.
struct Call {
  std::string Op;
  std::vector<std::string> Args;
  std::optional<provider::Action> Action;
  std::optional<provider::Window> Window;
  std::optional<provider::EnvelopeQuery> Query;
  std::optional<provider::OutgoingMessage> Message;
};

class FakeProvider : public provider::Provider {
 public:
  // A provider offering no optional capability.
  explicit FakeProvider(std::string account_email = "me@example.com");
  ~FakeProvider() override;

  // ---- The mailbox model ----

  // Adds a folder, or replaces the one with the same provider id.
  void AddFolder(provider::Folder folder);
  void RemoveFolder(std::string_view folder_id);
  std::vector<provider::Folder> Folders() const;

  // Adds a message (logged as created) or replaces it (logged as updated).
  // `arrival` is what ArrivalDate answers; zero means the message's Date.
  void PutMessage(provider::Message message, base::Time arrival = {});
  // Each logs the message as updated; unknown ids are ignored.
  void SetUnread(std::string_view message_id, bool unread);
  void SetFlagged(std::string_view message_id, bool flagged);
  void SetFolders(std::string_view message_id, std::vector<std::string> folder_ids);
  // Logs the message as destroyed.
  void RemoveMessage(std::string_view message_id);
  std::optional<provider::Message> GetMessage(std::string_view message_id) const;
  // Ids of every message, in id order.
  std::vector<std::string> MessageIDs() const;

  // The bytes DownloadAttachment answers for a part of a message.
  void PutAttachmentContent(std::string_view message_id, std::string_view part_id,
                            std::string content);

  // Marks a message as the one holding server draft `draft_id`.
  void PutDraft(std::string_view draft_id, std::string_view message_id);
  // Draft id → message id of every draft.
  std::map<std::string, std::string> Drafts() const;

  // Every message SendMessage accepted, in order.
  std::vector<provider::OutgoingMessage> Sent() const;

  // The clock that dates the messages SaveDraft and SendMessage file.
  void SetClock(base::Clock clock);

  // What the state fetcher says of a message reaching a new folder: true
  // (the default) as a labels server, false as IMAP, where an id names the
  // message in its one folder.
  void SetUpdatesAddFolders(bool adds) { updates_add_folders_ = adds; }
  bool UpdatesAddFolders() const { return updates_add_folders_; }

  // Makes every state token handed out so far unusable (ChangedSince then
  // answers ErrSyncTokenExpired), as a server does after a long absence.
  void ExpireStateTokens();

  // The whole mailbox model (folders, messages, drafts, sent mail, the
  // change log and the id counter) as text, and back: a test that kills a
  // process keeps the server's side in a file. Calls, failures, hooks and
  // scripted answers are not part of it. LoadState replaces the model.
  std::string SaveState() const;
  void LoadState(std::string_view state);

  // ---- Calls ----

  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(std::string_view op) const;
  size_t CallCount(std::string_view op) const;
  void ClearCalls();

  // ---- Scripting ----

  // The next `times` calls of `op` fail with `err`.
  void FailNext(std::string_view op, base::Error err, int times = 1);
  // Every call of `op` fails with `err` until ClearFailures.
  void FailAlways(std::string_view op, base::Error err);
  void ClearFailures();

  // Runs before each call of `op` (after recording it); an error fails it.
  void OnCall(std::string_view op, std::function<base::Status(const Call&)> hook);

  // Queues an answer for the next call of `op`, used instead of the model.
  // T is the operation's result type (provider::Changes for "ChangedSince",
  // std::vector<std::string> for "ListWindow", bool for "EnsureArchive",
  // void for operations without a value, ...). An error answer
  // is given as base::Error.
  template <class T>
  void Script(std::string_view op, base::Result<T> answer) {
    std::lock_guard lock(mu_);
    scripted_[std::string(op)].push_back(std::any(std::move(answer)));
  }

  // ---- The contract ----

  std::string AccountEmail() override;
  base::Status ApplyAction(const base::Context& ctx, const provider::Action& action) override;
  base::Result<provider::Changes> ChangedSince(const base::Context& ctx,
                                               std::string_view state) override;
  base::Result<provider::Folder> CreateFolder(const base::Context& ctx,
                                              std::string_view name) override;
  base::Result<std::string> CurrentState(const base::Context& ctx) override;
  base::Status DeleteDraft(const base::Context& ctx, std::string_view draft_id) override;
  base::Result<provider::DownloadedAttachment> DownloadAttachment(
      const base::Context& ctx, std::string_view message_id, std::string_view part_id) override;
  base::Result<std::string> DraftIDForMessage(const base::Context& ctx,
                                              std::string_view message_id) override;
  base::Result<std::vector<provider::Message>> FetchMessages(
      const base::Context& ctx, const std::vector<std::string>& message_ids) override;
  base::Result<std::vector<provider::Folder>> ListFolders(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> ListThread(const base::Context& ctx,
                                                    std::string_view thread_id) override;
  base::Result<std::vector<std::string>> ListWindow(const base::Context& ctx,
                                                    const provider::Window& window) override;
  base::Result<provider::DraftResult> SaveDraft(const base::Context& ctx,
                                                const provider::OutgoingMessage& message) override;
  base::Result<provider::EnvelopeSearch> SearchEnvelopes(const base::Context& ctx,
                                                         const provider::EnvelopeQuery& query,
                                                         provider::EnvelopeCursor cursor) override;
  base::Result<std::vector<std::string>> SearchServer(const base::Context& ctx,
                                                      std::string_view query,
                                                      const model::SearchField& field,
                                                      std::string_view folder_id,
                                                      int limit) override;
  base::Status SendMessage(const base::Context& ctx,
                           const provider::OutgoingMessage& message) override;
  base::Result<std::vector<std::string>> FindByMessageID(const base::Context& ctx,
                                                         std::string_view message_id,
                                                         std::string_view folder_role) override;

  // The optional operations; reachable through the contract's capability
  // classes only on objects made with that capability.
  base::Result<std::vector<provider::MessageState>> FetchStatesImpl(
      const base::Context& ctx, const std::vector<std::string>& message_ids);
  base::Result<bool> EnsureArchiveImpl(const base::Context& ctx);
  base::Result<base::Time> ArrivalDateImpl(const base::Context& ctx, std::string_view message_id);
  void InvalidateFolderDeltaCacheImpl();

 private:
  struct Stored {
    provider::Message message;
    base::Time arrival{};
  };
  enum class ChangeKind { kCreated, kUpdated, kDestroyed };
  struct Change {
    int64_t version;
    ChangeKind kind;
    std::string id;
  };

  // Records the call, then applies the context, injected failures and the
  // hook. An error ends the operation with it.
  base::Status Enter(const base::Context& ctx, Call call);

  template <class T>
  std::optional<base::Result<T>> TakeScripted(std::string_view op) {
    std::lock_guard lock(mu_);
    auto it = scripted_.find(std::string(op));
    if (it == scripted_.end() || it->second.empty()) return std::nullopt;
    std::any answer = std::move(it->second.front());
    it->second.pop_front();
    if (auto* typed = std::any_cast<base::Result<T>>(&answer)) return std::move(*typed);
    ScriptTypeMismatch(op);
  }
  [[noreturn]] static void ScriptTypeMismatch(std::string_view op);

  // Callers hold mu_.
  void LogChange(ChangeKind kind, const std::string& id);
  std::string StateToken() const;
  const provider::Folder* FolderWithRole(std::string_view role) const;
  std::string NextID(std::string_view prefix);
  void PutMessageLocked(provider::Message message, base::Time arrival);
  void RemoveMessageLocked(std::string id);
  provider::Message FromOutgoing(const provider::OutgoingMessage& out, std::string id,
                                 std::string folder_id);
  std::vector<const Stored*> Matching(std::string_view query, const model::SearchField& field,
                                      const std::vector<std::string>& folder_ids,
                                      base::Time before) const;

  const std::string email_;
  mutable std::mutex mu_;
  std::atomic<bool> updates_add_folders_{true};
  base::Clock clock_ = base::SystemClock();
  std::map<std::string, provider::Folder> folders_;  // by provider id
  std::vector<std::string> folder_order_;
  std::map<std::string, Stored> messages_;
  std::map<std::string, std::map<std::string, std::string>> attachment_content_;
  std::map<std::string, std::string> drafts_;  // draft id → message id
  std::vector<provider::OutgoingMessage> sent_;
  std::vector<Change> log_;
  int64_t version_ = 1;
  int64_t expired_through_ = 0;
  int64_t next_id_ = 1;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<base::Error>> fail_next_;
  std::map<std::string, base::Error> fail_always_;
  std::map<std::string, std::function<base::Status(const Call&)>> hooks_;
  std::map<std::string, std::deque<std::any>> scripted_;
};

// A fake offering exactly the capabilities in the `capabilities` mask.
std::shared_ptr<FakeProvider> NewFakeProvider(std::string account_email = "me@example.com",
                                              unsigned capabilities = kAllCapabilities);

}  // namespace varlo::providertest
