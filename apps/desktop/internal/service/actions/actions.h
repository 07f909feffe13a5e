// Actions: the write side of the mailbox. Every action the user or an agent
// takes on a thread changes the local store before the call returns and
// reaches the server only through outbox rows, which the sync runner
// dispatches and the sync engine carries out. The one server call made
// inline is creating the account's Snoozed folder.
//
// Archive, trash, move, mark unread, snooze and unsnooze are undoable: their
// rows are written already due at the end of the undo window, an undo record
// keeps a snapshot of the thread, and the call returns the main row's id as
// the undo token (undo_records.h). A later action on the same thread (or an
// account-wide one on the same account) first commits the earlier action's
// rows, so that nothing is undone after a later action built on it.
//
// Where things live: actions.cpp (the frame, the outbox helpers, archive,
// trash, move, the log methods), read_state.cpp, snooze.cpp (snooze,
// unsnooze, empty spam), undo_records.cpp.
//
// Store, gate and runner errors come back unchanged unless a method says
// otherwise.
//
// Thread-safety: every method may be called from several threads at once;
// no lock is held across a whole action. `read_mu_` serialises the local
// read-state writes with the read intent. The runner's background tasks
// (the refresh after mark unread) call back into the service: close the
// runner before destroying it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/model/thread.h"
#include "internal/repo/accounts.h"
#include "internal/repo/folders.h"
#include "internal/repo/messages.h"
#include "internal/repo/outbox.h"
#include "internal/repo/snoozes.h"
#include "internal/repo/threads.h"
#include "internal/service/actions/remote_actions.h"
#include "internal/service/actions/undo_records.h"
#include "internal/service/common/bound_json.h"
#include "internal/service/common/ctx.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {

// JSON: "thread_id", "folder_id" (local ids).
struct MoveInput {
  std::string ThreadID;
  std::string FolderID;
};
VARLO_SERVICE_JSON_READ_DECL(MoveInput);

// JSON: "folder_id", "all_inboxes"; with all_inboxes the folder is unused.
struct MarkAllReadInput {
  std::string FolderID;
  bool AllInboxes = false;
};
VARLO_SERVICE_JSON_READ_DECL(MarkAllReadInput);

// The local id of a folder from the account's provider id -> local id map;
// "" for an empty or unknown provider id.
std::string localFolderID(const std::map<std::string, std::string>& local_by_pid,
                          const std::string& provider_id);

// An outbox row of a folder or read-state kind, due at `due`, with its
// payload (a null removal list stays null).
repo::OutboxAction actionRow(const std::string& account_id, std::string_view kind,
                             const std::string& add_folder,
                             const std::vector<std::string>& message_ids,
                             const std::optional<std::vector<std::string>>& remove_folders,
                             const std::string& due);

// Outbox rows carry at most this many message ids; bigger sets are split.
inline constexpr size_t kActionBatchSize = 500;

// The wake time of a snooze as it is stored: RFC 3339 in any zone becomes
// UTC with whole seconds, because snooze rows are compared as text with the
// runner's UTC "now". Fails with the time parser's error.
base::Result<std::string> snoozeWakeTime(std::string_view wake_at);

class Actions {
 public:
  // `rw` is the read-write handle; the runner (and its engine) the
  // program's. `clock` gives the "now" of early commits and undo decisions
  // and must be the runner's clock.
  Actions(db::DB& rw, CtxFn ctx, SyncRunner* runner, base::Clock clock = base::SystemClock());

  // ---- folder actions (actions.cpp) ----
  base::Result<std::string> Archive(std::string_view thread_id, std::string_view viewed_folder_id);
  base::Result<std::string> Trash(std::string_view thread_id, std::string_view viewed_folder_id);
  base::Result<std::string> Move(const MoveInput& input);
  // Log lines on behalf of the page (DebugLog takes several, one a line);
  // never fail.
  void DebugLog(std::string_view text);
  void LogMove(std::string_view phase, std::string_view kind, std::string_view thread_id);

  // ---- read state (read_state.cpp) ----
  base::Status MarkRead(std::string_view thread_id);
  base::Result<std::string> MarkUnread(std::string_view thread_id);
  base::Status MarkAllRead(const MarkAllReadInput& input);

  // ---- snooze and spam (snooze.cpp) ----
  // `wake_at` is RFC 3339 in any zone; it is stored in UTC.
  base::Result<std::string> Snooze(std::string_view thread_id, std::string_view wake_at);
  base::Result<std::string> Unsnooze(std::string_view thread_id);
  base::Status EmptySpam(std::string_view folder_id);

  // ---- undo (undo_records.cpp) ----
  // True when the action was taken back; false without error when it came
  // too late (no record, or its rows are no longer delayed).
  base::Result<bool> Undo(std::string_view token);

  // ---- deferred actions on server-search rows (remote_actions.cpp) ----
  deferredActions& deferred() { return deferred_; }
  // Takes the thread local and gives its local id.
  using SaveStep = std::function<base::Result<std::string>()>;
  // Runs the action on the local thread and gives its undo token.
  using ActStep = std::function<base::Result<std::string>(const std::string& thread_id)>;
  // Runs save without a lock, then, under the record's mutex, act unless an
  // undo came first; records the outcome and ends `done` on every way out.
  void runDeferred(deferredAction& action, const SaveStep& save, const ActStep& act);
  // The thread action named by args.action on the local thread; "" as token
  // for "mark_read". Fails with "remote action: unknown action %q".
  base::Result<std::string> actOnThread(const std::string& thread_id, const deferredArgs& args);
  // Undo of an "ra_" token: true at once while the thread is still being
  // taken local; afterwards the undo of the action's own token.
  base::Result<bool> undoDeferred(std::string_view token);

  // The body of MarkRead (token "") and MarkUnread.
  base::Result<std::string> setReadState(std::string_view thread_id, std::string_view kind,
                                         bool read);

 private:
  // A loaded thread and the gate count held for its account.
  struct threadOp {
    model::Thread thread;
    AccountOperation op;
    const base::Context& ctx() const { return op.ctx(); }
  };
  base::Result<threadOp> beginThread(std::string_view thread_id);

  // Outbox rows (actions.cpp).
  base::Status enqueue(const base::Context& ctx, const std::string& account_id,
                       std::string_view kind, const std::string& add_folder,
                       const std::vector<std::string>& message_ids,
                       const std::optional<std::vector<std::string>>& remove_folders);
  base::Status enqueueAndDispatch(const base::Context& ctx, const std::string& account_id,
                                  std::string_view kind, const std::string& add_folder,
                                  const std::vector<std::string>& message_ids,
                                  const std::optional<std::vector<std::string>>& remove_folders);
  // One immediate, dispatched row per run of at most kActionBatchSize ids,
  // in order; the first failure ends it (earlier runs stay queued).
  base::Status enqueueRuns(const base::Context& ctx, const std::string& account_id,
                           std::string_view kind, const std::string& add_folder,
                           const std::vector<std::string>& message_ids,
                           const std::optional<std::vector<std::string>>& remove_folders);
  base::Result<std::string> logThreadAction(std::string_view kind, std::string_view thread_id,
                                            const std::function<base::Result<std::string>()>& body);
  base::Result<std::string> archiveOrTrash(std::string_view thread_id,
                                           std::string_view viewed_folder_id,
                                           std::string_view kind);
  base::Result<std::string> move(const MoveInput& input);
  base::Result<std::string> folderProviderID(const base::Context& ctx,
                                             const std::string& account_id,
                                             const std::string& folder_id);
  base::Result<std::string> applyMove(const base::Context& ctx, undoRecord& record,
                                      const std::string& target_id,
                                      const std::string& target_provider_id,
                                      const model::Thread& thread);

  // Read state (read_state.cpp).
  base::Status writeReadState(const base::Context& ctx, const std::string& thread_id, bool read);
  base::Status writeLocalReadState(const base::Context& ctx, const std::string& thread_id,
                                   bool read);
  base::Status restoreReadState(const base::Context& ctx, const std::string& thread_id);
  base::Status markThreadsRead(const base::Context& ctx, const std::string& account_id,
                               const std::vector<std::string>& thread_ids);

  // Snooze and spam (snooze.cpp).
  base::Result<std::pair<std::string, std::string>> ensureSnoozeFolder(
      const base::Context& ctx, const std::string& account_id);
  base::Result<bool> threadInFolder(const base::Context& ctx, const std::string& thread_id,
                                    const std::string& folder_id);
  base::Status trashSpam(const base::Context& ctx, const std::vector<std::string>& ids,
                         const model::Folder& spam);
  base::Result<std::string> snooze(std::string_view thread_id, const std::string& wake_at);
  base::Result<std::string> unsnooze(std::string_view thread_id);

  // Undo records (undo_records.cpp).
  base::Result<undoRecord> beginUndoable(const base::Context& ctx, std::string_view kind,
                                         const model::Thread& thread);
  base::Status enqueueUndoable(const base::Context& ctx, undoRecord& record,
                               const std::vector<std::string>& message_ids,
                               const std::string& add_folder,
                               const std::optional<std::vector<std::string>>& remove_folders);
  base::Status enqueueUndoableRead(const base::Context& ctx, undoRecord& record,
                                   const std::vector<std::string>& message_ids);
  base::Result<std::string> enqueueDelayed(
      const base::Context& ctx, const undoRecord& record, std::string_view kind,
      const std::vector<std::string>& message_ids, const std::string& add_folder,
      const std::optional<std::vector<std::string>>& remove_folders);
  std::string finishUndoable(undoRecord record);
  base::Status commitPending(const base::Context& ctx,
                             const std::function<bool(const undoRecord&)>& pred);
  base::Status commitThreadPending(const base::Context& ctx, const model::Thread& thread);

  std::string nowText() const { return base::FormatRFC3339(clock_()); }

  db::DB* rw_;
  repo::Threads threads_;
  repo::Messages messages_;
  repo::Folders folders_;
  repo::Accounts accounts_;
  repo::Outbox outbox_;
  repo::Snoozes snoozes_;
  SyncRunner* runner_;
  CtxFn ctx_;
  base::Clock clock_;

  std::mutex read_mu_;
  std::map<std::string, bool> read_intent_;  // local thread id -> read

  undoRecords undo_;
  deferredActions deferred_;
};

}  // namespace varlo::service
