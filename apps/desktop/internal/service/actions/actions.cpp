// The frame of the single-thread actions, the outbox helpers, archive,
// trash, move and the page's log lines.
#include "internal/service/actions/actions.h"

#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/db/rows.h"
#include "internal/logging/logging.h"
#include "internal/provider/provider.h"

namespace varlo::service {
namespace {

using json_internal::field;

template <class J>
void read(const J& j, MoveInput& v) {
  field(j, "thread_id", v.ThreadID);
  field(j, "folder_id", v.FolderID);
}

template <class J>
void read(const J& j, MarkAllReadInput& v) {
  field(j, "folder_id", v.FolderID);
  field(j, "all_inboxes", v.AllInboxes);
}

// The virtual Gmail archive is a local view: the server never hears of it.
bool isVirtualArchive(std::string_view provider_id) {
  return provider_id == provider::kGmailArchiveFolderID;
}

// Gives the folder to name in an outbox row's add field. The virtual archive is left out, so
// archiving in Gmail is sent as a removal of labels only.
std::string addable(const std::string& provider_id) {
  return isVirtualArchive(provider_id) ? "" : provider_id;
}

}  // namespace

VARLO_SERVICE_JSON_READ(MoveInput)
VARLO_SERVICE_JSON_READ(MarkAllReadInput)

std::string localFolderID(const std::map<std::string, std::string>& local_by_pid,
                          const std::string& provider_id) {
  // An empty id and an id without a local folder give the same empty answer, so callers need a
  // single test.
  if (provider_id.empty()) return "";
  auto it = local_by_pid.find(provider_id);
  return it == local_by_pid.end() ? "" : it->second;
}

// Only builds the row; storing it is up to the caller. `due` becomes the time of the next attempt.
// The removal list is passed on as an optional, which keeps "no list" apart from "an empty list".
repo::OutboxAction actionRow(const std::string& account_id, std::string_view kind,
                             const std::string& add_folder,
                             const std::vector<std::string>& message_ids,
                             const std::optional<std::vector<std::string>>& remove_folders,
                             const std::string& due) {
  repo::folderChangeActionPayload payload;
  payload.MessageProviderIDs = message_ids;
  payload.AddFolderProviderID = add_folder;
  payload.RemoveFolderProviderIDs = remove_folders;
  repo::OutboxAction row;
  row.AccountID = account_id;
  row.Kind = std::string(kind);
  row.Payload = payload.Encode();
  row.NextAttemptAt = due;
  return row;
}

// deferred_ is built from the member clock_ because the parameter has been moved from by then.
// This needs clock_ to be declared before deferred_ in the class.
Actions::Actions(db::DB& rw, CtxFn ctx, SyncRunner* runner, base::Clock clock)
    : rw_(&rw),
      threads_(rw),
      messages_(rw),
      folders_(rw),
      accounts_(rw),
      outbox_(rw),
      snoozes_(rw),
      runner_(runner),
      ctx_(std::move(ctx)),
      clock_(std::move(clock)),
      deferred_(clock_) {}

// Opens an action on one thread. The thread is read first, under the shell's context, because its
// account id is needed to start the account operation; the callers do the rest under the
// operation's context. They keep the result in a local until they return, as it holds both the
// operation and the thread they refer to.
base::Result<Actions::threadOp> Actions::beginThread(std::string_view thread_id) {
  base::Context base = shellContext(ctx_);
  auto thread = TRY(threads_.Get(base, thread_id));
  auto op = TRY(runner_->beginAccountOperationContext(base, thread.AccountID));
  return threadOp{std::move(thread), std::move(op)};
}

// Stores a row that is due at once but does not wake the runner; enqueueAndDispatch does both.
base::Status Actions::enqueue(const base::Context& ctx, const std::string& account_id,
                              std::string_view kind, const std::string& add_folder,
                              const std::vector<std::string>& message_ids,
                              const std::optional<std::vector<std::string>>& remove_folders) {
  TRY(outbox_.Enqueue(
      ctx, actionRow(account_id, kind, add_folder, message_ids, remove_folders, nowText())));
  return base::Ok();
}

base::Status Actions::enqueueAndDispatch(
    const base::Context& ctx, const std::string& account_id, std::string_view kind,
    const std::string& add_folder, const std::vector<std::string>& message_ids,
    const std::optional<std::vector<std::string>>& remove_folders) {
  // The row has to be stored before the runner is woken, or it might find nothing to do. A failed
  // insert returns without waking it.
  TRY(enqueue(ctx, account_id, kind, add_folder, message_ids, remove_folders));
  runner_->DispatchNow(account_id);
  return base::Ok();
}

// Splits a long id list into rows of at most kActionBatchSize messages. If that were 100, 250 ids
// would give runs of 100, 100 and 50. An empty list queues nothing. When a run fails the loop
// stops, and the runs before it stay queued and dispatched.
base::Status Actions::enqueueRuns(const base::Context& ctx, const std::string& account_id,
                                  std::string_view kind, const std::string& add_folder,
                                  const std::vector<std::string>& message_ids,
                                  const std::optional<std::vector<std::string>>& remove_folders) {
  for (size_t at = 0; at < message_ids.size(); at += kActionBatchSize) {
    size_t end = std::min(message_ids.size(), at + kActionBatchSize);
    std::vector<std::string> run(message_ids.begin() + at, message_ids.begin() + end);
    TRY(enqueueAndDispatch(ctx, account_id, kind, add_folder, run, remove_folders));
  }
  return base::Ok();
}

// Runs the body once between a "started" line and a "completed" or "failed" one. The log gets only
// the classified form of an error, while the caller gets the error itself.
base::Result<std::string> Actions::logThreadAction(
    std::string_view kind, std::string_view thread_id,
    const std::function<base::Result<std::string>()>& body) {
  logging::Printf("thread action %s started: thread=%s", kind, thread_id);
  auto token = body();
  if (!token) {
    logging::Printf("thread action %s failed: thread=%s %s", kind, thread_id,
                    logging::classifyError(token.error()));
    return token.error();
  }
  logging::Printf("thread action %s completed: thread=%s", kind, thread_id);
  return token;
}

base::Result<std::string> Actions::Archive(std::string_view thread_id,
                                           std::string_view viewed_folder_id) {
  return logThreadAction("archive", thread_id, [&] {
    return archiveOrTrash(thread_id, viewed_folder_id, repo::kOutboxArchive);
  });
}

base::Result<std::string> Actions::Trash(std::string_view thread_id,
                                         std::string_view viewed_folder_id) {
  return logThreadAction("trash", thread_id, [&] {
    return archiveOrTrash(thread_id, viewed_folder_id, repo::kOutboxTrash);
  });
}

base::Result<std::string> Actions::Move(const MoveInput& input) {
  return logThreadAction("move", input.ThreadID, [&] { return move(input); });
}

// The page sends its lines a batch at a time, one a line; each gets the
// prefix, so no text of the page's stands in the log as a line of its own.
void Actions::DebugLog(std::string_view text) {
  // "a\nb" gives two log lines. A text that ends in a line break gives one more with nothing after
  // the prefix, as does an empty text.
  for (;;) {
    size_t end = text.find('\n');
    logging::Printf("DEBUG(read-state) frontend: %s", text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

void Actions::LogMove(std::string_view phase, std::string_view kind, std::string_view thread_id) {
  logging::Printf("frontend move %s: kind=%s thread=%s", phase, kind, thread_id);
}

// The kind doubles as the role of the target folder ("archive", "trash").
base::Result<std::string> Actions::archiveOrTrash(std::string_view thread_id,
                                                  std::string_view viewed_folder_id,
                                                  std::string_view kind) {
  auto top = TRY(beginThread(thread_id));
  const base::Context& ctx = top.ctx();
  const model::Thread& thread = top.thread;
  // Taken before the first change, since the code below reads from it which messages were unread
  // before the action.
  auto record = TRY(beginUndoable(ctx, kind, thread));
  auto account = TRY(accounts_.Get(ctx, thread.AccountID));

  auto inbox_pid = TRY(folders_.ProviderIDByRole(ctx, thread.AccountID, "inbox"));
  auto archive_pid = TRY(folders_.ProviderIDByRole(ctx, thread.AccountID, "archive"));
  auto target_pid = TRY(folders_.ProviderIDByRole(ctx, thread.AccountID, kind));
  auto local_by_pid = TRY(folders_.ResolveIDs(ctx, thread.AccountID));
  auto local = [&](const std::string& pid) { return localFolderID(local_by_pid, pid); };
  std::string inbox_id = local(inbox_pid), archive_id = local(archive_pid),
              target_id = local(target_pid);
  std::string viewed_id(viewed_folder_id), viewed_pid;
  // The page names the viewed folder by its local id, but the outbox needs the provider's, so the
  // map is searched backwards. An unknown folder leaves viewed_pid empty.
  for (const auto& [pid, id] : local_by_pid) {
    if (id == viewed_id) viewed_pid = pid;
  }
  // The inbox is taken away in any case and the target must stay, so the viewed folder counts only
  // if it is neither. Archiving from a label "Work" removes inbox and Work; archiving from the
  // inbox removes just the inbox.
  const bool drop_viewed = !viewed_id.empty() && viewed_id != inbox_id && viewed_id != target_id;

  auto message_ids = TRY(messages_.GetProviderIDsByThread(ctx, thread.ID));
  std::vector<std::string> removal;
  if (!inbox_pid.empty()) removal.push_back(inbox_pid);
  // Server and local removals can differ here. For a thread trashed from Gmail's virtual archive,
  // drop_viewed is true and the local tag goes, but the row sent to the server lists only the
  // inbox for removal.
  if (drop_viewed && !viewed_pid.empty() && viewed_pid != inbox_pid &&
      !isVirtualArchive(viewed_pid)) {
    removal.push_back(viewed_pid);
  }
  // Queued ahead of the local changes, so a failure here returns with the thread's local folders
  // untouched.
  TRY(enqueueUndoable(ctx, record, message_ids, addable(target_pid), removal));

  // Archiving also marks the thread read; trashing leaves the read state alone. Only messages
  // recorded as unread go into the server action, and with none there is neither a row nor a local
  // write.
  if (kind == repo::kOutboxArchive) {
    std::vector<std::string> unread;
    for (const auto& id : message_ids) {
      auto it = record.messages.find(id);
      if (it != record.messages.end() && it->second.Unread) unread.push_back(id);
    }
    if (!unread.empty()) {
      TRY(enqueueUndoableRead(ctx, record, unread));
      TRY(writeReadState(ctx, thread.ID, true));
    }
  }

  // The target tag is put on and the inbox tag taken off. The calls below pass an empty target to
  // take a tag off without adding one.
  TRY(messages_.RetagThread(ctx, thread.ID, target_id, inbox_id));
  if (drop_viewed) TRY(messages_.RetagThread(ctx, thread.ID, "", viewed_id));
  if (account.Kind == "gmail" && !archive_id.empty()) {
    // Gmail's archive holds only mail without a label; a trashed message
    // leaves it altogether.
    if (target_id == archive_id) {
      // This has to follow the retagging above. A message that still carries "Work" after losing
      // the inbox tag must also lose the archive tag it was just given.
      TRY(messages_.DropArchiveFromLabelled(ctx, thread.ID, archive_id));
    } else {
      TRY(messages_.RetagThread(ctx, thread.ID, "", archive_id));
    }
  }
  // Comes after the last tag change, so that the thread is recomputed from its final folders.
  TRY(threads_.Recompute(ctx, thread.ID));
  TRY(snoozes_.Delete(ctx, thread.AccountID, thread.ProviderID));
  return finishUndoable(std::move(record));
}

// Looks only among the folders of the given account, so a folder id of another account ends in
// ErrNoRows and a move cannot cross accounts.
base::Result<std::string> Actions::folderProviderID(const base::Context& ctx,
                                                    const std::string& account_id,
                                                    const std::string& folder_id) {
  auto folders = TRY(folders_.ListPlainByAccount(ctx, account_id));
  for (const auto& f : folders) {
    if (f.ID == folder_id) return f.ProviderID;
  }
  return db::ErrNoRows;
}

base::Result<std::string> Actions::move(const MoveInput& input) {
  auto top = TRY(beginThread(input.ThreadID));
  const base::Context& ctx = top.ctx();
  // The kind is recorded as a move, and the record is taken before applyMove changes the thread.
  auto record = TRY(beginUndoable(ctx, repo::kOutboxMove, top.thread));
  auto target_pid = TRY(folderProviderID(ctx, top.thread.AccountID, input.FolderID));
  return applyMove(ctx, record, input.FolderID, target_pid, top.thread);
}

// Moves the whole thread out of each folder that its messages are in, except the target; archiving
// drops just the inbox and the viewed folder. For one message in inbox and Work and another in
// Sent, a move to Work leaves inbox and Sent.
base::Result<std::string> Actions::applyMove(const base::Context& ctx, undoRecord& record,
                                             const std::string& target_id,
                                             const std::string& target_provider_id,
                                             const model::Thread& thread) {
  auto messages = TRY(messages_.ListByThread(ctx, thread.ID));
  auto local_by_pid = TRY(folders_.ResolveIDs(ctx, thread.AccountID));
  std::map<std::string, std::string> pid_by_local;
  for (const auto& [pid, id] : local_by_pid) pid_by_local[id] = pid;

  std::vector<std::string> message_ids;
  // A set, because several messages of the thread usually share a folder and each should be
  // removed once.
  std::set<std::string> leave;
  for (const auto& m : messages) {
    message_ids.push_back(m.ProviderID);
    for (const auto& f : m.FolderIDs) {
      if (f != target_id) leave.insert(f);
    }
  }
  std::vector<std::string> removal;
  for (const auto& f : leave) {
    auto it = pid_by_local.find(f);
    // Skips what the server cannot be told about: folders without a provider id and the virtual
    // archive. They remain in `leave`, so the local move below still takes their tags off.
    if (it == pid_by_local.end() || it->second.empty() || isVirtualArchive(it->second)) continue;
    removal.push_back(it->second);
  }
  // As in archiveOrTrash, queued first, so that a failure leaves the local folders as they were.
  TRY(enqueueUndoable(ctx, record, message_ids, addable(target_provider_id), removal));
  TRY(messages_.MoveThreadToFolder(ctx, thread.ID, target_id,
                                   std::vector<std::string>(leave.begin(), leave.end())));
  TRY(threads_.Recompute(ctx, thread.ID));
  // A snooze is found by account and provider thread id, not by the local id used in the calls
  // above.
  TRY(snoozes_.Delete(ctx, thread.AccountID, thread.ProviderID));
  return finishUndoable(std::move(record));
}

}  // namespace varlo::service
