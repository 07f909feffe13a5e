// Undo records: what an undoable thread action (archive, trash, move, mark
// unread, snooze, unsnooze) keeps in memory so that Undo can take it back
// while its outbox rows still wait out the undo window.
//
// A record holds a snapshot of the thread as it was before the action (each
// message's folders and unread flag, the snooze row) and the ids of the
// delayed rows the action wrote. The first row's id is the undo token.
// Records do not survive the process; the delayed rows do, and the runner
// commits them at shutdown and at the next start.
//
// Thread-safety: undoRecords guards its map with its own mutex, held only for
// the map work (the predicate of takeMatching runs under it). Because both
// Undo and an early commit remove the record before acting on its rows, a
// token is undone at most once and never after it was committed.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/repo/messages.h"
#include "internal/repo/snoozes.h"

namespace varlo::service {

struct undoRecord {
  std::string kind;  // the action's outbox kind
  std::string accountID;
  std::string threadID;          // local id when the action began
  std::string threadProviderID;  // survives re-threading, with the account
  std::string actionID;          // main delayed row; the undo token
  std::string readActionID;      // the "mark_read" row an archive adds, or ""
  std::string dueAt;             // the undo deadline written into the rows
  base::Time createdAt;
  std::map<std::string, repo::MessageState> messages;  // by message provider id
  repo::Snooze snooze;
  bool snoozed = false;

  std::vector<std::string> outboxIDs() const {
    if (readActionID.empty()) return {actionID};
    return {actionID, readActionID};
  }
};

// Records by token. A record leaves when taken, or when it is older than
// kUndoRecordTTL at the moment another record is stored.
class undoRecords {
 public:
  static constexpr std::chrono::seconds kUndoRecordTTL{60};

  void put(undoRecord record, base::Time now);
  std::optional<undoRecord> take(const std::string& token);
  std::vector<undoRecord> takeMatching(const std::function<bool(const undoRecord&)>& pred);

 private:
  std::mutex mu_;
  std::map<std::string, undoRecord> records_;
};

}  // namespace varlo::service
