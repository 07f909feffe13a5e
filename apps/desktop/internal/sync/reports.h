// What the engine reports back to the sync runner: progress and stages of a
// pass, new inbox mail, activity entries and drafts the server now holds.
// Each report goes to its callback, set once before the first step; an
// absent callback is simply not called.
//
// Thread-safety: the callbacks are set before any step and then only read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sync/delivery.h"

namespace varlo::sync {

// One new unread inbox message found by a delta sync.
struct NewMessage {
  std::string Sender;
  std::string Subject;

  bool operator==(const NewMessage&) const = default;
};

using ProgressFunc = std::function<void(const std::string& account_id)>;
using StageFunc = std::function<void(const std::string& account_id, const std::string& stage)>;
using NewInboxFunc =
    std::function<void(const std::string& account_id, const std::vector<NewMessage>& messages)>;
using DraftSyncedFunc = std::function<void(const std::string& account_id)>;

struct engineReports {
  ProgressFunc onProgress;
  StageFunc onStage;
  NewInboxFunc onNewInbox;
  BeginActivityFunc onActivity;
  DraftSyncedFunc onDraftSynced;

  void progress(const std::string& account_id) const {
    if (onProgress) onProgress(account_id);
  }
  void stage(const std::string& account_id, const std::string& text) const {
    if (onStage) onStage(account_id, text);
  }
  // Whether anyone listens for new inbox mail (finding it costs a query).
  bool wantsNewInbox() const { return static_cast<bool>(onNewInbox); }
  void newInbox(const std::string& account_id, const std::vector<NewMessage>& messages) const {
    if (onNewInbox && !messages.empty()) onNewInbox(account_id, messages);
  }
  void draftSynced(const std::string& account_id) const {
    if (onDraftSynced) onDraftSynced(account_id);
  }
  // The closing function of a new activity entry; one that does nothing
  // when no activity callback is set.
  ActivityDoneFunc activity(const std::string& label) const {
    if (onActivity) {
      if (ActivityDoneFunc done = onActivity(label)) return done;
    }
    return [](const base::Status&) {};
  }
};

}  // namespace varlo::sync
