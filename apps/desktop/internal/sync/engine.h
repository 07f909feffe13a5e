// The sync engine: one synchronisation step of one account against that
// account's provider, written into the local store.
//
// The engine is passive: it starts no tasks, keeps no timers and holds no
// per-account state between calls. The sync runner decides when a step runs,
// builds the provider, supplies a context (cancelled when the account is
// removed) and never runs two initial or delta syncs of one account at once.
// The engine reports back only through its callbacks, each set once before
// the first step; an absent callback is simply not called.
//
// Every provider and store error comes back unchanged unless an operation
// says otherwise.
//
// Where things live: engine.cpp (construction), reports.h (the callbacks),
// initial_sync.cpp, delta_sync.cpp, folders.cpp (folder reconciliation and
// window backfill), coverage.cpp, settled.cpp (settled actions, search
// copies, local deletion), store_messages.cpp (storing fetched messages),
// calendar.cpp (invitations), snooze_reconcile.cpp, draft_cleanup.cpp; the
// outbox: outbox.cpp, delivery.cpp (the steps of a send or upload, a helper
// of its own), send.cpp, drafts.cpp, meeting_reply.cpp, snoozes.cpp.
//
// Thread-safety: one engine is shared by every task of the program (sync
// passes, dispatches, coverage tasks, service calls), for the same or
// different accounts. It locks nothing but its two settled-action memories;
// the store's single write connection serialises the writes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/provider/provider.h"
#include "internal/repo/accounts.h"
#include "internal/repo/contacts.h"
#include "internal/repo/drafts.h"
#include "internal/repo/folders.h"
#include "internal/repo/meetings.h"
#include "internal/repo/messages.h"
#include "internal/repo/outbox.h"
#include "internal/repo/search.h"
#include "internal/repo/snoozes.h"
#include "internal/repo/sync_backlog.h"
#include "internal/repo/threads.h"
#include "internal/sync/delivery.h"
#include "internal/sync/parallel.h"
#include "internal/sync/reports.h"

namespace varlo::sync {

enum class folderRefreshState { kNotAttempted, kSucceeded, kFailed };

// Whether a pass refreshed the account's folder list, and how it went.
class FolderRefreshOutcome {
 public:
  bool Succeeded() const { return state_ == folderRefreshState::kSucceeded; }
  // The error of a failed refresh; none otherwise.
  std::optional<base::Error> Failure() const {
    if (state_ == folderRefreshState::kFailed) return err_;
    return std::nullopt;
  }
  folderRefreshState State() const { return state_; }

  void setSucceeded() {
    state_ = folderRefreshState::kSucceeded;
    err_.reset();
  }
  void setFailed(base::Error err) {
    state_ = folderRefreshState::kFailed;
    err_ = std::move(err);
  }

 private:
  folderRefreshState state_ = folderRefreshState::kNotAttempted;
  std::optional<base::Error> err_;
};

struct DeltaSyncResult {
  FolderRefreshOutcome FolderRefresh;
};

struct CoverageBackfillResult {
  int Folders = 0;  // folders whose coverage was unknown at the start
  int Whole = 0;
  int Since = 0;
  int Unknown = 0;
  int Failed = 0;  // folders whose window could not be listed

  bool operator==(const CoverageBackfillResult&) const = default;
};

// A thread returned to the inbox by a snooze wake-up.
struct WokenThread {
  std::string ThreadID;
  std::string Subject;
  std::string Participants;

  bool operator==(const WokenThread&) const = default;
};

// When recent actions of one family settled, per account and message, for
// an hour. Thread-safety: safe for concurrent use.
class settledActions {
 public:
  // Sets the entry of every id to `at`, first dropping entries more than an
  // hour older than `at`.
  void note(std::string_view account_id, const std::vector<std::string>& provider_ids,
            base::Time at);
  // Whether the message's action settled at or after `at`.
  bool since(std::string_view account_id, std::string_view provider_id, base::Time at);

 private:
  std::mutex mu_;
  std::map<std::string, base::Time> at_;
};

// The four-step sanitising pipeline applied to every fetched HTML body.
// Called from several threads at once (a batch is prepared on every core).
using HTMLSanitizer = std::function<std::string(std::string_view html)>;

struct deltaRun;
struct preparedBody;

class Engine {
 public:
  // Every store is built on `db`, the read-write handle, which must outlive
  // the engine. `sanitize` is the display pipeline for fetched HTML; without
  // one, fetched HTML is never stored (only the plain text is), so nothing
  // unsanitised can reach the page.
  Engine(db::DB& db, HTMLSanitizer sanitize);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- callbacks: set once, before the first step ----
  void SetProgress(ProgressFunc fn) { report_.onProgress = std::move(fn); }
  void SetStage(StageFunc fn) { report_.onStage = std::move(fn); }
  void SetNewInbox(NewInboxFunc fn) { report_.onNewInbox = std::move(fn); }
  void SetActivity(BeginActivityFunc fn) { report_.onActivity = std::move(fn); }
  void SetDraftSynced(DraftSyncedFunc fn) { report_.onDraftSynced = std::move(fn); }
  // The clock of fetch starts, settled actions and queued rows (tests).
  void SetClock(base::Clock clock) { clock_ = std::move(clock); }
  // How many threads sanitise and extract the text of a fetched batch
  // (DefaultPrepareWorkers unless set; 1 prepares on the storing thread).
  void SetPrepareWorkers(int workers) { pool_ = std::make_unique<WorkerPool>(workers); }
  // The folder holding each draft's attachment files (<dir>/<draft id>/...);
  // attachment files are removed only inside it. Unset: none are removed.
  void SetDraftAttachmentsDir(std::string dir) { draftAttachmentsDir_ = std::move(dir); }
  // Called at every point of a send or draft upload where the program may
  // stop: right after a step is recorded, and right after a server call
  // returns and before its result is recorded ("send:..." and "save:...",
  // see send.cpp and drafts.cpp), with the row being carried out. Tests stop
  // the process there.
  using StepHook = outboxDelivery::StepHook;
  void SetStepHook(StepHook fn) { delivery_.setStepHook(std::move(fn)); }

  // ---- entry points ----

  // The first full fill of an account; also the fallback of an expired
  // token. Stores the token read before the fill only once every folder was
  // filled.
  base::Status InitialSync(const base::Context& ctx, const std::string& account_id,
                           provider::Provider& p);
  // Fetches the messages and stores them; "varlo-local:" ids are dropped.
  // Messages the provider cannot deliver are left to a later pass, and the
  // call ends with an error naming them once the others are stored.
  base::Status FetchAndStore(const base::Context& ctx, const std::string& account_id,
                             provider::Provider& p, const std::vector<std::string>& provider_ids);
  // A pass that refreshes folders exactly for Gmail accounts.
  base::Status DeltaSync(const base::Context& ctx, const std::string& account_id,
                         provider::Provider& p);
  // The result comes back beside the error too: a pass that failed may
  // still have refreshed (or failed to refresh) the folder list.
  std::pair<DeltaSyncResult, base::Status> DeltaSyncWithFolderRefresh(const base::Context& ctx,
                                                                      const std::string& account_id,
                                                                      provider::Provider& p,
                                                                      bool refresh_folders);
  // Computes coverage for every folder still "unknown". The result comes
  // back beside the error too.
  std::pair<CoverageBackfillResult, base::Status> BackfillFolderCoverage(
      const base::Context& ctx, const std::string& account_id, provider::Provider& p);
  // Deletes the Outlook search copies of the whole account.
  base::Result<int> RemoveGraphSearchCopies(const base::Context& ctx,
                                            const std::string& account_id);

  // ---- the outbox: outbox.cpp, send.cpp, drafts.cpp, meeting_reply.cpp ----

  // Carries out up to 50 of the account's due rows, oldest first. Callers
  // hold the account's dispatch lock: reading due rows marks nothing. A row
  // that fails is kept with its retry time and the loop goes on; the call
  // fails only when the store does.
  base::Status DispatchOutbox(const base::Context& ctx, const std::string& account_id,
                              provider::Provider& p, const std::string& now);
  // Makes every delayed row of every account due; the accounts that had one.
  base::Result<std::vector<std::string>> CommitDelayedOutbox(const base::Context& ctx,
                                                             const std::string& now);
  // Queues a due "save_draft" row for every dirty, unblocked draft that has
  // neither an upload nor a send queued; the accounts queued for, once each.
  base::Result<std::vector<std::string>> EnqueueDirtyDraftPushes(const base::Context& ctx);
  // Writes the draft's mirror message; true when it was created or changed.
  // Failures are logged, not returned.
  bool WriteDraftMirror(const base::Context& ctx, const std::string& draft_id);
  // Deletes the local message standing for a draft and recomputes its
  // thread; an unknown id is no error.
  base::Status DeleteDraftMirror(const base::Context& ctx, const std::string& account_id,
                                 const std::string& mirror_provider_id);
  // Deletes local messages with their search rows and recomputes their
  // threads; unknown ids are skipped.
  base::Status DeleteLocalMessages(const base::Context& ctx, const std::string& account_id,
                                   const std::vector<std::string>& provider_ids);

  // ---- snoozes.cpp ----

  // Returns due snoozed threads to the inbox, unread, and queues the server's
  // side. Each thread's wake-up is one transaction. The threads woken before
  // a failure come back beside it.
  std::pair<std::vector<WokenThread>, base::Status> WakeDueSnoozes(const base::Context& ctx,
                                                                   const std::string& account_id,
                                                                   const std::string& now);

  // Notes a claimed outbox action that is being deleted rather than retried.
  void noteActionSettled(const repo::OutboxAction& action);
  bool readStateSettledSince(std::string_view account_id, std::string_view provider_id,
                             base::Time at);
  bool folderChangeSettledSince(std::string_view account_id, std::string_view provider_id,
                                base::Time at);

  // Deletes local messages with their search rows and recomputes the
  // threads that held them, all in one transaction; returns those threads.
  base::Result<std::vector<std::string>> deleteLocalMessages(
      const base::Context& ctx, const std::string& account_id,
      const std::vector<std::string>& provider_ids);

 private:
  friend struct deltaRun;

  base::Time now() const { return clock_(); }

  // initial_sync.cpp
  // `filled` is set once the fill got through every folder, even when some
  // messages could not be fetched.
  base::Status initialSync(const base::Context& ctx, const std::string& account_id,
                           provider::Provider& p, bool refresh_stored, bool* filled = nullptr);
  base::Status refreshStoredWindow(const base::Context& ctx, const std::string& account_id,
                                   provider::Provider& p,
                                   const std::map<std::string, std::string>& folder_map,
                                   const std::vector<std::string>& stored,
                                   std::vector<provider::FetchFailure>& failed);
  base::Status removeVanished(const base::Context& ctx, const std::string& account_id,
                              provider::Provider& p,
                              const std::map<std::string, std::string>& folder_map,
                              const std::map<std::string, std::vector<std::string>>& windows,
                              std::vector<provider::FetchFailure>& failed);

  // delta_sync.cpp
  // Ends every initial and delta pass: the account's status follows the
  // outcome ("auth-error" for an authentication failure, else "ok").
  base::Status endPass(const std::string& account_id, base::Status outcome);
  // After a corruption error: checks the full-text index and rebuilds it
  // when it fails the check.
  void checkAfterError(const base::Error& err);
  base::Status deltaSync(const base::Context& ctx, const std::string& account_id,
                         provider::Provider& p, bool refresh_folders, DeltaSyncResult& result);
  base::Status applyBacklog(const base::Context& ctx, deltaRun& run,
                            const std::vector<std::string>& created,
                            const std::vector<std::string>& updated,
                            const std::vector<std::string>& destroyed);
  // Fetches and stores one chunk; a chunk of created messages announces its
  // new inbox mail before it leaves the backlog.
  base::Status applyFullChunk(const base::Context& ctx, deltaRun& run,
                              const std::vector<std::string>& ids, bool created);
  base::Status applyStateChunk(const base::Context& ctx, deltaRun& run, provider::StateFetcher& sf,
                               const std::vector<std::string>& ids);
  base::Status finishChunk(const base::Context& ctx, deltaRun& run,
                           const std::vector<std::string>& ids, const std::set<std::string>& keep);
  void retryFolderSnapshotIfNeeded(const base::Context& ctx, deltaRun& run,
                                   const std::vector<std::vector<std::string>>& folder_lists);
  base::Status reconcileStates(const base::Context& ctx, const std::string& account_id,
                               const std::vector<provider::MessageState>& states,
                               const std::map<std::string, std::string>& folder_map,
                               base::Time fetch_start);
  base::Result<std::vector<NewMessage>> newInboxMessages(
      const base::Context& ctx, deltaRun& run, const std::vector<provider::Message>& messages,
      const std::vector<std::string>& ids);

  // folders.cpp
  base::Status reconcileFolders(const base::Context& ctx, const std::string& account_id,
                                provider::Provider& p);
  base::Result<std::map<std::string, std::string>> refreshFoldersAndBackfill(
      const base::Context& ctx, const std::string& account_id, provider::Provider& p);
  base::Result<bool> ensureServerArchive(const base::Context& ctx, const std::string& account_id,
                                         provider::Provider& p);
  base::Status ensureAndBackfillGmailArchive(const base::Context& ctx,
                                             const std::string& account_id);
  struct archiveContext {
    std::string archiveFolderID;       // "" for accounts without one
    std::set<std::string> mailboxIDs;  // local ids of the labelled folders
  };
  base::Result<archiveContext> gmailArchiveContext(const base::Context& ctx,
                                                   const std::string& account_id);
  base::Status backfillGmailSpecialFolders(const base::Context& ctx, const std::string& account_id,
                                           provider::Provider& p);
  base::Status backfillWindow(const base::Context& ctx, const std::string& account_id,
                              provider::Provider& p, const std::string& folder_provider_id);
  // Fills the window of every folder still marked as found.
  base::Status fillFoundFolders(const base::Context& ctx, const std::string& account_id,
                                provider::Provider& p);
  base::Status backfillDiscoveredFolderWindow(const base::Context& ctx,
                                              const std::string& account_id, provider::Provider& p,
                                              const std::string& folder_provider_id,
                                              const std::string& folder_id);
  // (window ids, ids not stored)
  base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>>
  listWindowMessagesToBackfill(const base::Context& ctx, const std::string& account_id,
                               provider::Provider& p, const std::string& folder_provider_id);
  base::Status fetchBackfillMessages(const base::Context& ctx, const std::string& account_id,
                                     provider::Provider& p, const std::vector<std::string>& ids);

  // coverage.cpp
  base::Result<repo::Coverage> recordWindowCoverage(const base::Context& ctx,
                                                    const std::string& account_id,
                                                    const std::string& folder_id,
                                                    provider::Provider& p,
                                                    const std::vector<std::string>& window);

  // settled.cpp
  base::Result<int> removeGraphSearchCopies(const base::Context& ctx, const std::string& account_id,
                                            const std::optional<std::vector<std::string>>& threads);
  base::Status removeGraphSearchCopiesAfterFetch(const base::Context& ctx,
                                                 const std::string& account_id,
                                                 const std::vector<std::string>& provider_ids);

  // store_messages.cpp
  struct storeBatch;
  // What storing a batch reads before it writes: the account, its archive
  // folders, which messages are stored and which local states are protected.
  base::Result<storeBatch> prepareStoreBatch(const base::Context& ctx,
                                             const std::string& account_id,
                                             const std::vector<std::string>& ids,
                                             const std::map<std::string, std::string>& folder_map,
                                             base::Time fetch_start);
  // Writes the message row with its folders and protected read state; the
  // local message id.
  base::Result<std::string> storeMessageRow(const base::Context& ctx, repo::Messages& messages,
                                            const storeBatch& b, const provider::Message& r,
                                            const std::string& thread_id, bool has_attachments);
  base::Status reconcileMessages(const base::Context& ctx, const std::string& account_id,
                                 const std::vector<provider::Message>& records,
                                 const std::map<std::string, std::string>& folder_map,
                                 base::Time fetch_start);
  // Fetched records with what was prepared for them and when they were
  // fetched.
  struct preparedSet {
    const std::vector<provider::Message>* records;
    const std::vector<preparedBody>* ready;
    base::Time fetchStart;
  };
  // Stores prepared sets in one transaction, in their order.
  base::Status writeMessages(const base::Context& ctx, const std::string& account_id,
                             std::span<const preparedSet> sets,
                             const std::map<std::string, std::string>& folder_map);
  // A long fill stores batch after batch through these two: while one
  // batch is written, the next (already fetched) is prepared on the other
  // cores, so the storing thread does only the writes; one batch in
  // preparation, one being written.
  struct preparingBatch;
  std::unique_ptr<preparingBatch> startPreparing(const base::Context& ctx,
                                                 std::vector<provider::Message> records,
                                                 base::Time fetch_start);
  // Writes prepared batches together, in one transaction.
  base::Status writePrepared(const base::Context& ctx, const std::string& account_id,
                             std::span<const std::unique_ptr<preparingBatch>> batches,
                             const std::map<std::string, std::string>& folder_map);
  // The provider's partial fetch where it offers one, else its whole fetch.
  // The failures are logged under `pass`.
  static base::Result<provider::PartialFetch> fetchPartial(const base::Context& ctx,
                                                           provider::Provider& p,
                                                           const std::vector<std::string>& ids,
                                                           std::string_view pass);
  // The error a pass ends with when it could not fetch `failed`.
  static base::Error fetchFailuresError(std::string_view pass,
                                        const std::vector<provider::FetchFailure>& failed);
  // Fetches and stores `ids` in batches of `batch`, in their order, the
  // next batch fetched and prepared while one is written; fetched batches
  // are written together once they hold kStoreBatch messages. `stored`
  // after each batch is written, with the number of ids done so far. The
  // ids the provider could not deliver are added to `failed`.
  using batchStoredFunc =
      std::function<base::Status(size_t done, const std::vector<std::string>& batch_ids)>;
  base::Status fetchAndStoreBatches(const base::Context& ctx, const std::string& account_id,
                                    provider::Provider& p,
                                    const std::map<std::string, std::string>& folder_map,
                                    const std::vector<std::string>& ids, size_t batch,
                                    const batchStoredFunc& stored,
                                    std::vector<provider::FetchFailure>& failed);

  // calendar.cpp
  // Writes through `meetings`, the caller's transaction.
  base::Status reconcileCalendar(const base::Context& ctx, repo::Meetings& meetings,
                                 const std::string& account_id, const std::string& message_id,
                                 const std::string& account_email,
                                 const std::optional<provider::CalendarPart>& part);

  // snooze_reconcile.cpp
  base::Status reconcileSnoozeState(const base::Context& ctx, const std::string& account_id,
                                    const std::vector<provider::Message>& messages,
                                    const std::set<std::string>& created_ids);

  // draft_cleanup.cpp
  base::Status cleanupDraftsForDestroyed(const base::Context& ctx, const std::string& account_id,
                                         const std::vector<std::string>& destroyed);
  // Removes a draft's attachment files, only those inside its own folder of
  // draftAttachmentsDir_, and then that folder when it is empty.
  void removeDraftAttachmentFiles(const std::string& draft_id,
                                  const std::vector<model::DraftAttachment>& attachments);

  // outbox.cpp: a handler's outcome is true for dropped, false for done, an
  // error for failed (kept for a retry).
  base::Status dispatchOutbox(const base::Context& ctx, const std::string& account_id,
                              provider::Provider& p, const std::string& now);
  base::Result<bool> dispatchOne(const base::Context& ctx, provider::Provider& p,
                                 const repo::OutboxAction& row);
  base::Result<bool> dispatchAction(const base::Context& ctx, provider::Provider& p,
                                    const repo::OutboxAction& row);
  // send.cpp
  // The draft a send or save action names; nullopt when the action is spent
  // (its payload is unreadable, or the draft was sent or discarded since).
  base::Result<std::optional<model::Draft>> draftForAction(const base::Context& ctx,
                                                           const repo::OutboxAction& row);
  base::Result<bool> dispatchSend(const base::Context& ctx, provider::Provider& p,
                                  const repo::OutboxAction& row);
  // Removes the server draft a message was sent from, when the server still
  // holds it as a draft; gone already is success.
  base::Status removeSentDraft(const base::Context& ctx, provider::Provider& p,
                               const model::Draft& draft);
  base::Result<std::pair<provider::OutgoingMessage, std::vector<model::DraftAttachment>>>
  outgoingFromDraft(const base::Context& ctx, const model::Draft& draft);
  // drafts.cpp
  base::Result<bool> dispatchSaveDraft(const base::Context& ctx, provider::Provider& p,
                                       const repo::OutboxAction& row);
  // Records the server draft now holding the draft's content, uploaded from
  // the draft as of `pushed_at`. Uncancelled: the upload has happened.
  // Removes the server copy an upload made for a draft discarded meanwhile.
  base::Status dropCopyOfGoneDraft(const base::Context& ctx, provider::Provider& p,
                                   const std::string& provider_draft_id);
  base::Result<bool> recordPushedDraft(const base::Context& ctx, const model::Draft& draft,
                                 const provider::DraftResult& saved, std::string_view pushed_at);
  // The end of an upload whose new copy is recorded: the copy it replaced
  // is removed unless it is the draft's current one.
  base::Result<bool> finishUpload(const base::Context& ctx, provider::Provider& p,
                                  const repo::OutboxAction& row, const model::Draft& draft);
  // A row marked sending whose upload may have reached the server: adopts
  // the copy found under its Message-ID. nullopt when none was found.
  base::Result<std::optional<bool>> resumeUpload(const base::Context& ctx, provider::Provider& p,
                                                 const repo::OutboxAction& row,
                                                 const model::Draft& draft);
  // Deletes the server drafts that a spent upload row may have left: the
  // copies under its Message-ID and the draft it replaced.
  base::Status removeUploadCopies(const base::Context& ctx, provider::Provider& p,
                                  const repo::OutboxAction& row);
  base::Result<bool> dispatchDiscardDraft(const base::Context& ctx, provider::Provider& p,
                                          const repo::OutboxAction& row);
  base::Status deleteDraftMirror(const base::Context& ctx, const std::string& account_id,
                                 const std::string& mirror_provider_id);
  // meeting_reply.cpp
  base::Result<bool> dispatchMeetingReply(const base::Context& ctx, provider::Provider& p,
                                          const repo::OutboxAction& row);

  db::DB& db_;
  repo::Accounts accounts_;
  repo::Folders folders_;
  repo::Threads threads_;
  repo::Messages messages_;
  repo::Drafts drafts_;
  repo::Search search_;
  repo::Contacts contacts_;
  repo::Meetings meetings_;
  repo::Snoozes snoozes_;
  repo::Outbox outbox_;
  repo::SyncBacklog backlog_;
  // The callbacks (reports.h).
  engineReports report_;
  settledActions readStateSettled_;
  settledActions folderChangeSettled_;
  HTMLSanitizer sanitize_;
  // Prepares fetched batches; its threads live as long as the engine.
  std::unique_ptr<WorkerPool> pool_;
  base::Clock clock_ = base::SystemClock();
  // The durable steps of sends, uploads and meeting replies.
  outboxDelivery delivery_;
  std::string draftAttachmentsDir_;
};

// The four steps every fetched HTML body passes before it is stored: style
// sheets inlined, inline styles and link addresses normalised, then the
// display policy.
std::string SanitizeFetchedHTML(std::string_view html);

// A ready engine on the read-write handle, storing fetched HTML through
// SanitizeFetchedHTML.
std::unique_ptr<Engine> New(db::DB& db);
// The same with another pipeline (tests).
std::unique_ptr<Engine> New(db::DB& db, HTMLSanitizer sanitize);

}  // namespace varlo::sync
