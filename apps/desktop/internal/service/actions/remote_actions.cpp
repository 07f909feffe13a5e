// Deferred actions on server-search rows: the record store, the run of one
// action, the mapping from action names to thread actions, and the undo.
#include "internal/service/actions/remote_actions.h"

#include "internal/base/format.h"
#include "internal/idgen/idgen.h"
#include "internal/logging/logging.h"
#include "internal/repo/outbox.h"
#include "internal/service/actions/actions.h"

namespace varlo::service {
namespace {

int64_t unixNanos(base::Time t) { return t.time_since_epoch().count(); }

}  // namespace

deferredAction::deferredAction(std::string k) : kind(std::move(k)) {
  std::tie(done, fire_) = base::Context::WithCancel(base::Context::Background());
}

void deferredAction::finish(base::Time now) {
  finishedAt.store(unixNanos(now));
  fire_();
}

std::pair<std::string, std::shared_ptr<deferredAction>> deferredActions::begin(std::string kind) {
  const int64_t horizon = unixNanos(clock_() - kKeepFinished);
  auto action = std::make_shared<deferredAction>(std::move(kind));
  std::string token = idgen::New(idgen::kRemoteAction);
  std::lock_guard lock(mu_);
  std::erase_if(records_, [&](const auto& entry) {
    int64_t finished = entry.second->finishedAt.load();
    return finished != 0 && finished < horizon;
  });
  records_[token] = action;
  return {std::move(token), std::move(action)};
}

std::shared_ptr<deferredAction> deferredActions::get(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = records_.find(token);
  return it == records_.end() ? nullptr : it->second;
}

void Actions::runDeferred(deferredAction& action, const SaveStep& save, const ActStep& act) {
  auto thread_id = save();
  std::lock_guard lock(action.mu);
  if (thread_id) action.threadID = *thread_id;
  if (!thread_id) {
    action.err = thread_id.error();
    logging::Printf("remote action %s failed: stage=save %s", action.kind,
                    logging::classifyError(thread_id.error()));
  } else if (action.cancelled) {
    logging::Printf("remote action %s cancelled: undone before the save landed", action.kind);
  } else {
    auto token = act(action.threadID);
    if (token) {
      action.undoToken = *token;
      action.ran = true;
      logging::Printf("remote action %s completed", action.kind);
    } else {
      action.err = token.error();
      logging::Printf("remote action %s failed: stage=action %s", action.kind,
                      logging::classifyError(token.error()));
    }
  }
  action.finish(clock_());
}

base::Result<std::string> Actions::actOnThread(const std::string& thread_id,
                                               const deferredArgs& args) {
  const std::string& name = args.action;
  if (name == "archive") return Archive(thread_id, args.viewedFolderID);
  if (name == "trash") return Trash(thread_id, args.viewedFolderID);
  if (name == "move") return Move({thread_id, args.folderID});
  // Snooze itself checks the wake time and stores it in UTC.
  if (name == "snooze") return Snooze(thread_id, args.wakeAt);
  if (name == "mark_read") {
    TRY(setReadState(thread_id, repo::kOutboxMarkRead, true));
    return std::string();
  }
  if (name == "mark_unread") return setReadState(thread_id, repo::kOutboxMarkUnread, false);
  return base::Errorf("remote action: unknown action %q", name);
}

base::Result<bool> Actions::undoDeferred(std::string_view token) {
  auto action = deferred_.get(std::string(token));
  if (!action) {
    logging::Print("undo too late: reason=no_record");
    return false;
  }
  std::unique_lock lock(action->mu);
  if (action->done.Done()) {
    std::string inner = action->undoToken;
    bool ran = std::exchange(action->ran, false);
    lock.unlock();
    if (ran && !inner.empty()) return Undo(inner);
    logging::Printf("undo too late: kind=%s reason=nothing_to_undo", action->kind);
    return false;
  }
  bool already = std::exchange(action->cancelled, true);
  lock.unlock();
  if (already) return false;
  logging::Printf("undo completed: kind=%s stage=before_save", action->kind);
  return true;
}

}  // namespace varlo::service
