// Read state: mark read, mark unread (undoable, with a background refresh
// of the thread's messages), and mark a whole folder read.
//
// The refresh after mark unread stores whatever the server still says, and
// the user's change may not have reached the server yet; so every local
// read-state write records the state the user asked for (the read intent),
// and the refresh writes that intent back when it is done.
#include <map>

#include "internal/logging/logging.h"
#include "internal/service/actions/actions.h"

namespace varlo::service {

base::Status Actions::MarkRead(std::string_view thread_id) {
  TRY(setReadState(thread_id, repo::kOutboxMarkRead, true));
  return base::Ok();
}

base::Result<std::string> Actions::MarkUnread(std::string_view thread_id) {
  return setReadState(thread_id, repo::kOutboxMarkUnread, false);
}

base::Result<std::string> Actions::setReadState(std::string_view thread_id, std::string_view kind,
                                                bool read) {
  auto top = TRY(beginThread(thread_id));
  const base::Context& ctx = top.ctx();
  const model::Thread& thread = top.thread;
  undoRecord record;
  if (read) {
    TRY(commitThreadPending(ctx, thread));
  } else {
    record = TRY(beginUndoable(ctx, kind, thread));
  }
  auto ids = TRY(messages_.GetProviderIDsByThread(ctx, thread.ID));
  logging::Printf("thread action %s: thread=%s, %d messages", kind, thread.ID,
                  static_cast<int>(ids.size()));
  if (!read) TRY(enqueueUndoable(ctx, record, ids, "", std::nullopt));
  TRY(writeReadState(ctx, thread.ID, read));
  if (read) {
    TRY(enqueueAndDispatch(ctx, thread.AccountID, kind, "", ids, std::nullopt));
    return std::string();
  }
  if (!ids.empty()) {
    std::string account_id = thread.AccountID, local_id = thread.ID;
    runner_->RunTask(account_id, "Syncing message...",
                     [this, account_id, local_id, ids](const base::Context& task_ctx,
                                                       provider::Provider& p) -> base::Status {
                       logging::Printf("background message refresh: %d messages",
                                       static_cast<int>(ids.size()));
                       if (auto st = runner_->engine().FetchAndStore(task_ctx, account_id, p, ids); !st) {
                         logging::Error("background message refresh", st.error());
                         return st;
                       }
                       if (auto st = restoreReadState(task_ctx, local_id); !st) {
                         logging::Error("restore read state after refresh", st.error());
                         return st;
                       }
                       return base::Ok();
                     });
  }
  return finishUndoable(std::move(record));
}

base::Status Actions::writeReadState(const base::Context& ctx, const std::string& thread_id,
                                     bool read) {
  std::lock_guard lock(read_mu_);
  read_intent_[thread_id] = read;
  return writeLocalReadState(ctx, thread_id, read);
}

base::Status Actions::writeLocalReadState(const base::Context& ctx, const std::string& thread_id,
                                          bool read) {
  return read ? threads_.MarkRead(ctx, thread_id) : threads_.MarkUnread(ctx, thread_id);
}

base::Status Actions::restoreReadState(const base::Context& ctx, const std::string& thread_id) {
  std::lock_guard lock(read_mu_);
  auto it = read_intent_.find(thread_id);
  bool read = it != read_intent_.end() && it->second;
  logging::Printf("DEBUG(read-state) refresh restores thread=%s read=%v", thread_id, read);
  return writeLocalReadState(ctx, thread_id, read);
}

base::Status Actions::MarkAllRead(const MarkAllReadInput& input) {
  base::Context ctx = shellContext(ctx_);
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> by_account;
  repo::ThreadQuery query;
  query.FolderID = input.FolderID;
  query.AllInboxes = input.AllInboxes;
  query.UnreadOnly = true;
  query.Limit = static_cast<int64_t>(kActionBatchSize);
  while (true) {
    auto page = TRY(threads_.List(ctx, query));
    for (const auto& item : page) {
      auto [it, added] = by_account.try_emplace(item.AccountID);
      if (added) order.push_back(item.AccountID);
      it->second.push_back(item.ID);
    }
    if (page.size() < kActionBatchSize) break;
    query.After = TRY(repo::DecodeThreadCursor(page.back().Cursor));
  }
  std::vector<base::Error> errs;
  for (const auto& account : order) {
    if (auto st = markThreadsRead(ctx, account, by_account[account]); !st) {
      errs.push_back(st.error());
    }
  }
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return errs.front();
  return base::Join(std::move(errs));
}

base::Status Actions::markThreadsRead(const base::Context& base_ctx, const std::string& account_id,
                                      const std::vector<std::string>& thread_ids) {
  auto op = TRY(runner_->beginAccountOperationContext(base_ctx, account_id));
  const base::Context& ctx = op.ctx();
  TRY(commitPending(ctx, [&](const undoRecord& r) { return r.accountID == account_id; }));
  std::vector<std::string> ids;
  // The threads are written in runs of kActionBatchSize, each run one
  // transaction: a commit per thread would make a large folder wait on a
  // disk sync for every thread.
  for (size_t at = 0; at < thread_ids.size(); at += kActionBatchSize) {
    const size_t end = std::min(thread_ids.size(), at + kActionBatchSize);
    std::lock_guard lock(read_mu_);
    TRY(db::WithTx(ctx, *rw_, [&](db::Tx& tx) -> base::Status {
      repo::Messages messages(tx);
      repo::Threads threads(tx);
      for (size_t i = at; i < end; ++i) {
        auto of_thread = TRY(messages.GetProviderIDsByThread(ctx, thread_ids[i]));
        TRY(threads.MarkRead(ctx, thread_ids[i]));
        ids.insert(ids.end(), of_thread.begin(), of_thread.end());
      }
      return base::Ok();
    }));
    for (size_t i = at; i < end; ++i) read_intent_[thread_ids[i]] = true;
  }
  logging::Printf("thread action mark_all_read: account=%s, %d threads, %d messages", account_id,
                  static_cast<int>(thread_ids.size()), static_cast<int>(ids.size()));
  return enqueueRuns(ctx, account_id, repo::kOutboxMarkRead, "", ids, std::nullopt);
}

}  // namespace varlo::service
